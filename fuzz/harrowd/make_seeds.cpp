// Writes the seed corpora of the harrowd fuzz targets from the encoder:
//   make_harrowd_seeds fuzz/harrowd/corpus fuzz/platform/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/archive.h"
#include "platform/frame.h"
#include "platform/plugin.h"

using namespace platform;
using namespace platform::archive;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

namespace {

// Sample archives are encoded once and then wrapped in the layout each fuzz target reads: a
// leading control byte, a length frame, both or several frames in a row. The results go to four
// corpus folders, three under the first argument and one under the second. File names are fixed,
// so another run overwrites the earlier seeds. A change to how a target reads its first byte has
// to be matched here, or the seeds will exercise other paths than their names say.
void write(const std::filesystem::path &path, const Data &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Data prefixed(uint8_t first, const Data &rest) {
    Data out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The length counts the payload alone, not itself, so an empty payload still gives a frame that
// consists of just its length.
Data framed(const Data &payload) {
    const auto length = frame::encodeLength(static_cast<uint32_t>(payload.size()));
    Data out(length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <harrowd corpus folder> <platform corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    WLMessageRequest request("quenta.Tamsel", Dictionary{{"key", "val"}, {"n", Value(3).withNumberWidth(2)}});
    request.setDeviceEnvironment("NonUI");
    const WLMessageResponse response("quenta.Tamsel", 123, Dictionary{{"key", "val"}});
    Value deep = 1;
    // Runs 31 times, which puts 31 arrays around the number: 32 nested values in all, counting the
    // number itself.
    for (int i = 1; i < 32; ++i) {
        deep = Array{deep};
    }
    const std::pair<const char *, TopLevel> archives[] = {
        {"empty", TopLevel{}},
        {"payload",
         {{"WLArchiverKey", Value(Dictionary{{"Command", "ping"}, {"Retries", Value(3).withNumberWidth(2)}})}}},
        {"kinds",
         {{"root",
           Value(Array{Value(), Value(false), Value(true), Value(-1).withNumberWidth(1), Value(2.5).withNumberWidth(4),
                       Value("é"), Value(Data{0, 1, 2}), Value(Array{}), Value(Dictionary{})})}}},
        {"request", {{"root", request}}},
        {"response", {{"root", response}, {"success", Value(true)}}},
        {"deep", {{"root", deep}}},
    };
    const std::filesystem::path keyed = root / "keyed_archive";
    const std::filesystem::path requests = root / "plugin_request";
    std::filesystem::create_directories(keyed);
    std::filesystem::create_directories(requests);
    const std::pair<const char *, ClassSet> sets[] = {{"all", ClassSet::fromBits(0xFF)},
                                                      {"plain", kPlainClasses},
                                                      {"supported", plugin::WLMessage::supportedClasses()}};
    // The bytes do not depend on the allowed set, so each archive is tried unchanged under three
    // sets. Six archives give 18 keyed seeds, such as "deep-plain", and six request seeds. Each
    // archive must be encodable, since the result is used without a check.
    for (const auto &[name, top] : archives) {
        const Data bytes = *encode(top);
        for (const auto &[setName, set] : sets) {
            write(keyed / (std::string(name) + "-" + setName), prefixed(set.bits(), bytes));
        }
        // No control byte here: the request target sends its whole input down the socket.
        write(requests / name, framed(bytes));
    }

    // Host frames: a first byte (piece size, pauses), then the frame.
    const std::filesystem::path host = root / "host_frame";
    std::filesystem::create_directories(host);
    // Index 1 is the "payload" archive, so reordering the table changes these seeds.
    const Data payload = *encode(archives[1].second);
    write(host / "whole", prefixed(0x7F, framed(payload)));
    // 0x83 has the pause bit set and 3 in its low bits, giving pieces of up to 4 bytes; 0x7F above
    // gives pieces of up to 128 without pauses.
    write(host / "pieces-with-pauses", prefixed(0x83, framed(payload)));
    write(host / "empty", prefixed(0x00, framed({})));
    write(host / "too-long", prefixed(0x00, Data{0x01, 0x00, 0xA0, 0x00}));
    const Data whole = framed(payload);
    // Keeps the first 9 bytes, so the frame must be at least that long. Pieces of up to 17 bytes
    // let the cut frame be offered whole before the connection reports its end.
    write(host / "cut", prefixed(0x10, Data(whole.begin(), whole.begin() + 9)));

    // Messages of both messagings: a first byte (even: local, odd: remote), then frames.
    const std::filesystem::path messages = std::filesystem::path(argv[2]) / "rqm_frames";
    std::filesystem::create_directories(messages);
    const Data checkIn = framed(*encode("root", Value(Dictionary{{"CheckInInfo", Value(Dictionary{{"Version", 1}})}})));
    const Data query = framed(*encode("root", Value(Dictionary{{"Query", "SerialNumber"}})));
    // Two complete frames back to back, to test that reading the first leaves the second intact.
    Data two = query;
    two.insert(two.end(), query.begin(), query.end());
    write(messages / "local-check-in", prefixed(0, checkIn));
    write(messages / "local-two", prefixed(2, two));
    write(messages / "remote-query", prefixed(1, query));
    write(messages / "remote-two", prefixed(3, two));
    write(messages / "remote-too-long", prefixed(1, Data{0x01, 0x00, 0xA0, 0x00}));
    return 0;
}
