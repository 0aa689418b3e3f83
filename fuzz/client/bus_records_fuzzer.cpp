// The record decoders on dictionaries, arrays and errors from the input: nothing throws, and a
// decoded record encodes and decodes to itself.
#include <cstdlib>

#include "variant_tree.h"

namespace {

using namespace platform::client;

// Record keys, so the fuzzer reaches the typed fields.
const char *const kKeys[] = {
    "lumoMACAddress", "btAdvAddress", "deviceType",       "UUID",           "UCID",           "chipID",
    "boardID",        "bootMode",     "prodMode",         "secureMode",     "securityDomain", "firmwareVersion",
    "hsiMajor",       "hsiMinor",     "hardwareVersion",  "additionalInfo", "length",         "apFirmwareVersion",
    "target",         "moduleId",     "modemInitVersion", "sleepDuration",  "txDuration",     "receivedPacketsCount"};

// A dictionary at `level`, its values one level down.
BusDictionary recordLike(fuzzing::Input &in, unsigned level) {
    BusDictionary out;
    // buildVariant needs a depth to report into, but nothing here reads it: the record checks
    // don't depend on how deep a value nests.
    unsigned deepest = 0;
    const unsigned count = in.byte() % 8;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        const uint8_t pick = in.byte();
        // Bytes below 200 choose a known key by remainder, so 30 gives 30 % 24 = 6, "boardID"; 200
        // and up take the key from the input, reaching names the decoders may not know.
        std::string key = pick < 200 ? kKeys[pick % (sizeof kKeys / sizeof *kKeys)] : in.text();
        // The level test ends this function's own recursion: started at 1, it goes no deeper than
        // 4. buildVariant may still nest further, up to its own limit.
        sdbus::Variant value = (in.byte() % 4 == 0 && level < 4) ? sdbus::Variant(recordLike(in, level + 1))
                                                                 : fuzzing::buildVariant(in, level + 1, deepest);
        // A repeated key keeps its last value, so the result can hold fewer than `count` entries.
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

template <class T>
void roundTrip(const T &record, BusDictionary (*encode)(const T &), T (*decode)(const BusDictionary &)) {
    // The record has already been through a decoder, so whatever that dropped from the raw
    // dictionary doesn't count as a difference here.
    if (!(decode(encode(record)) == record)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::Input in(data, size);
    const BusDictionary dictionary = recordLike(in, 1);
    roundTrip(decodeRemoteDevice(dictionary), &encodeRemoteDevice, &decodeRemoteDevice);
    roundTrip(decodeChipInfo(dictionary), &encodeChipInfo, &decodeChipInfo);
    roundTrip(decodeHelloResponse(dictionary), &encodeHelloResponse, &decodeHelloResponse);
    roundTrip(decodePowerStats(dictionary), &encodePowerStats, &decodePowerStats);

    BusArray devices{sdbus::Variant(dictionary)};
    unsigned deepest = 0;
    // The second element can be any kind, not just a dictionary, yet the decoded list must still
    // have one record per element.
    devices.push_back(fuzzing::buildVariant(in, 1, deepest));
    if (decodeRemoteDevices(devices).size() != devices.size()) {
        std::abort();
    }

    std::string domain = in.text();
    const BusError bus{domain, in.scalar<int64_t>(), dictionary};
    std::string failure;
    // A refusal is accepted; only an error that decodes must survive re-encoding, judged by domain
    // and code alone.
    if (auto error = decodeError(bus, failure)) {
        auto again = decodeError(encodeError(*error), failure);
        if (!again || again->domain != error->domain || again->code != error->code) {
            std::abort();
        }
    }
    // The list holds zero to two copies of the same error, so the empty list is tried too.
    const auto reply = decodeReply(in.byte() & 1, BusErrors(in.byte() % 3, bus));
    if (reply.first && reply.second && reply.second->domain == kCodecErrorDomain) {
        std::abort(); // a refused reply is never a success
    }
    return 0;
}
