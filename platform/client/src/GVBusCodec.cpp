/*
 * Converts platform values and client records to their D-Bus types and back, keeping no state
 * between calls. Values go through two recursions, one per direction, that carry a nesting level
 * and an error text: a non-empty text abandons the whole conversion, while an empty result with an
 * empty text drops one element. The public value functions enter them at level 1 through a wrapper
 * that clears the text and catches exceptions. Records skip this: dictionaries are read key by key
 * with defaults for what is absent, and solutions are structs matched by position.
 */
#include "platform/client/GVBusCodec.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

#include <exception>
#include <memory>

namespace platform::client {

namespace {

std::string tooDeep() { return "nesting deeper than " + std::to_string(kMaxNesting) + " levels"; }

// Declared ahead because decodeAt and these three call one another.
std::optional<Dictionary> decodeDictionaryAt(const BusDictionary &dictionary, unsigned level, std::string &error);
std::optional<Array> decodeArrayAt(const BusArray &array, unsigned level, std::string &error);
std::optional<ErrorValue> decodeErrorAt(const BusError &bus, unsigned level, std::string &error);

// A variant whose container, if it is one, sits at `level`.
std::optional<Value> decodeAt(const sdbus::Variant &variant, unsigned level, std::string &error) {
    // Only looks at the signature. The branches below then fetch exactly that type, since the bus
    // library's get does not convert between types.
    const std::string signature = variant.peekValueType();
    if (signature.size() == 1) {
        switch (signature[0]) {
        case 'b':
            return Value(variant.get<bool>());
        case 'y':
            return Value(static_cast<int64_t>(variant.get<uint8_t>()));
        case 'n':
            return Value(static_cast<int64_t>(variant.get<int16_t>()));
        case 'q':
            return Value(static_cast<int64_t>(variant.get<uint16_t>()));
        case 'i':
            return Value(static_cast<int64_t>(variant.get<int32_t>()));
        case 'u':
            // Fetched as unsigned before widening, so 4294967295 stays positive instead of
            // becoming -1.
            return Value(static_cast<int64_t>(variant.get<uint32_t>()));
        case 'x':
            return Value(variant.get<int64_t>());
        case 't':
            // Values from 2^63 up turn negative: 2^64 - 1 reads as -1. Casting back to uint64_t
            // restores them.
            return Value(static_cast<int64_t>(variant.get<uint64_t>()));
        case 'd':
            return Value(variant.get<double>());
        case 's':
            return Value(variant.get<std::string>());
        // Other basic types, such as an object path, give nothing and leave the error empty, so
        // the caller drops the element and goes on.
        default:
            return std::nullopt;
        }
    }
    // Handled before the level check: bytes, like the scalars above, are not containers and may
    // sit one level below the deepest container.
    if (signature == "ay") {
        return Value(variant.get<std::vector<uint8_t>>());
    }
    // An error counts as a container because its user info is a dictionary.
    const bool container = signature == "av" || signature == "a{sv}" || signature == "(sxa{sv})";
    if (!container) {
        return std::nullopt;
    }
    // Checked before the contents are fetched, so a container that is too deep is not unpacked
    // first. Level 32 passes and level 33 is refused.
    if (level > kMaxNesting) {
        error = tooDeep();
        return std::nullopt;
    }
    std::optional<Value> out;
    if (signature == "av") {
        // The level is passed on unchanged because it is the container's own; the callee adds one
        // for the elements.
        if (auto array = decodeArrayAt(variant.get<BusArray>(), level, error)) {
            out = Value(std::move(*array));
        }
    } else if (signature == "a{sv}") {
        if (auto dictionary = decodeDictionaryAt(variant.get<BusDictionary>(), level, error)) {
            out = Value(std::move(*dictionary));
        }
    } else if (auto decoded = decodeErrorAt(variant.get<BusError>(), level, error)) {
        // The container test above leaves "(sxa{sv})" as the one signature that can reach this
        // branch.
        out = Value(std::move(*decoded));
    }
    return out;
}

// Expects an empty error on entry, since the loop takes any text in it as a refusal from below.
std::optional<Dictionary> decodeDictionaryAt(const BusDictionary &dictionary, unsigned level, std::string &error) {
    if (level > kMaxNesting) {
        error = tooDeep();
        return std::nullopt;
    }
    Dictionary out;
    for (const auto &[key, variant] : dictionary) {
        auto value = decodeAt(variant, level + 1, error);
        // Tests the error and not the value: an empty value alone means an unsupported type, which
        // costs this key and not the whole dictionary.
        if (!error.empty()) {
            return std::nullopt;
        }
        if (value) {
            out.emplace(key, std::move(*value));
        }
    }
    return out;
}

// Follows the same rules as decodeDictionaryAt, with elements in place of keys.
std::optional<Array> decodeArrayAt(const BusArray &array, unsigned level, std::string &error) {
    if (level > kMaxNesting) {
        error = tooDeep();
        return std::nullopt;
    }
    Array out;
    out.reserve(array.size());
    for (const auto &variant : array) {
        auto value = decodeAt(variant, level + 1, error);
        if (!error.empty()) {
            return std::nullopt;
        }
        // Elements left out close the gap: of three elements with an unsupported second one, the
        // third ends up at index 1, so positions are not kept.
        if (value) {
            out.push_back(std::move(*value));
        }
    }
    return out;
}

// The error and its user info share one level. An error at level 32 is accepted, but an array
// inside its user info would be at level 33 and refuses the whole error.
std::optional<ErrorValue> decodeErrorAt(const BusError &bus, unsigned level, std::string &error) {
    auto userInfo = decodeDictionaryAt(std::get<2>(bus), level, error);
    if (!userInfo) {
        return std::nullopt;
    }
    // After decoding, the user info pointer is set even when the dictionary is empty.
    return ErrorValue{std::get<0>(bus), std::get<1>(bus), std::make_shared<const Dictionary>(std::move(*userInfo))};
}

// Runs a decoder, turning anything the bus library throws into an error text.
template <class F> auto guarded(std::string &error, F decode) -> decltype(decode()) {
    // Must come first: a caller's string may still hold an earlier failure, which the decoders
    // would take for a new one.
    error.clear();
    try {
        auto out = decode();
        // A refusal deep inside wins over whatever was built, so no partial result gets out.
        if (!error.empty()) {
            return std::nullopt;
        }
        return out;
    } catch (const std::exception &e) {
        error = std::string("malformed value: ") + e.what();
    } catch (...) {
        error = "malformed value";
    }
    return std::nullopt;
}

std::optional<BusDictionary> encodeDictionaryAt(const Dictionary &dictionary, unsigned level, std::string &error);
std::optional<BusError> encodeErrorAt(const ErrorValue &error, unsigned level, std::string &failure);

// The kind decides which accessor is dereferenced without a further test, so each case must use
// the accessor of its own kind.
std::optional<sdbus::Variant> encodeAt(const Value &value, unsigned level, std::string &error) {
    switch (value.kind()) {
    case Value::Kind::Bool:
        return sdbus::Variant(*value.boolValue());
    case Value::Kind::Integer:
        return sdbus::Variant(*value.int64Value());
    case Value::Kind::Double:
        return sdbus::Variant(*value.doubleValue());
    case Value::Kind::String:
        // A D-Bus string has to be valid UTF-8. Returning nothing without an error drops just this
        // string; at the top level, encodeValue then gives an empty result with an empty error.
        if (!isValidUtf8(*value.string())) {
            return std::nullopt;
        }
        return sdbus::Variant(*value.string());
    case Value::Kind::Data:
        return sdbus::Variant(*value.data());
    case Value::Kind::Array: {
        // Arrays are checked here; dictionaries and errors make the same check in their own
        // functions.
        if (level > kMaxNesting) {
            error = tooDeep();
            return std::nullopt;
        }
        BusArray out;
        for (const Value &element : *value.array()) {
            auto encoded = encodeAt(element, level + 1, error);
            if (!error.empty()) {
                return std::nullopt;
            }
            if (encoded) {
                out.push_back(std::move(*encoded));
            }
        }
        // An array that lost all its elements still travels, as an empty one.
        return sdbus::Variant(out);
    }
    case Value::Kind::Dictionary: {
        auto out = encodeDictionaryAt(*value.dictionary(), level, error);
        if (!out) {
            return std::nullopt;
        }
        return sdbus::Variant(*out);
    }
    case Value::Kind::Error: {
        auto out = encodeErrorAt(*value.error(), level, error);
        if (!out) {
            return std::nullopt;
        }
        return sdbus::Variant(*out);
    }
    // There is no default label; a kind that is not listed would also reach the return below and
    // be left out without an error.
    case Value::Kind::Null:
    case Value::Kind::Date:
        break;
    }
    return std::nullopt;
}

std::optional<BusDictionary> encodeDictionaryAt(const Dictionary &dictionary, unsigned level, std::string &error) {
    if (level > kMaxNesting) {
        error = tooDeep();
        return std::nullopt;
    }
    BusDictionary out;
    for (const auto &[key, value] : dictionary) {
        // Keys are bus strings too. The entry is skipped before its value is looked at, so
        // excessive nesting under such a key does not refuse the dictionary.
        if (!isValidUtf8(key)) {
            continue;
        }
        auto encoded = encodeAt(value, level + 1, error);
        if (!error.empty()) {
            return std::nullopt;
        }
        if (encoded) {
            out.emplace(key, std::move(*encoded));
        }
    }
    return out;
}

std::optional<BusError> encodeErrorAt(const ErrorValue &error, unsigned level, std::string &failure) {
    // A domain that cannot travel is replaced instead of costing the whole error; the code is kept
    // as it is.
    const std::string domain = isValidUtf8(error.domain) ? error.domain : std::string(kCodecErrorDomain);
    BusDictionary userInfo;
    // Missing user info is sent as an empty dictionary, so a null pointer comes back from decoding
    // as an empty dictionary.
    if (error.userInfo) {
        auto encoded = encodeDictionaryAt(*error.userInfo, level, failure);
        if (!encoded) {
            return std::nullopt;
        }
        userInfo = std::move(*encoded);
    } else if (level > kMaxNesting) {
        // Without user info encodeDictionaryAt is not called, so the level has to be checked here
        // to keep the same limit.
        failure = tooDeep();
        return std::nullopt;
    }
    return BusError{domain, error.code, std::move(userInfo)};
}

// The signature must match T exactly: a number sent as "u" is absent to a reader asking for
// uint16_t, even if it would fit. Whatever the library throws also reads as absent.
template <class T> std::optional<T> fieldOf(const BusDictionary &dictionary, const char *key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return std::nullopt;
    }
    try {
        if (it->second.containsValueOfType<T>()) {
            return it->second.get<T>();
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Leaves the target untouched when the key is absent, so the record's default stays. A sender's
// zero and a missing key therefore look the same.
template <class T> void readField(const BusDictionary &dictionary, const char *key, T &into) {
    if (auto value = fieldOf<T>(dictionary, key)) {
        into = *value;
    }
}

std::optional<Data> dataField(const BusDictionary &dictionary, const char *key) {
    return fieldOf<std::vector<uint8_t>>(dictionary, key);
}

// Copies byte for byte, zero bytes included. A missing key gives an empty string, the same as an
// empty array.
std::string bytesField(const BusDictionary &dictionary, const char *key) {
    auto bytes = dataField(dictionary, key);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Sent as "ay" and not "s", because the chip's bytes may hold zeros or other bytes that a bus
// string cannot carry.
sdbus::Variant bytesVariant(const std::string &text) {
    return sdbus::Variant(std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace

// Level 1 is the value itself, which leaves room for 31 more containers inside it.
std::optional<Value> decodeValue(const sdbus::Variant &variant, std::string &error) {
    return guarded(error, [&] { return decodeAt(variant, 1, error); });
}

std::optional<Dictionary> decodeDictionary(const BusDictionary &dictionary, std::string &error) {
    return guarded(error, [&] { return decodeDictionaryAt(dictionary, 1, error); });
}

std::optional<Array> decodeArray(const BusArray &array, std::string &error) {
    return guarded(error, [&] { return decodeArrayAt(array, 1, error); });
}

// The names differ from the other decoders: `error` is the input here, and `failure` receives the
// text.
std::optional<ErrorValue> decodeError(const BusError &error, std::string &failure) {
    return guarded(failure, [&] { return decodeErrorAt(error, 1, failure); });
}

std::optional<sdbus::Variant> encodeValue(const Value &value, std::string &error) {
    return guarded(error, [&] { return encodeAt(value, 1, error); });
}

std::optional<BusDictionary> encodeDictionary(const Dictionary &dictionary, std::string &error) {
    return guarded(error, [&] { return encodeDictionaryAt(dictionary, 1, error); });
}

// Has no way to report failure, so it falls back in steps: the full error, then domain, code and
// description, then the code alone under the codec's domain.
BusError encodeError(const ErrorValue &error) {
    try {
        std::string failure;
        if (auto encoded = encodeErrorAt(error, 1, failure)) {
            return *encoded;
        }
        // User info that cannot travel keeps its description.
        BusDictionary userInfo;
        // The description is kept only if it is valid UTF-8; otherwise the user info goes out
        // empty.
        if (auto text = error.localizedDescription(); text && isValidUtf8(*text)) {
            userInfo.emplace(kLocalizedDescriptionKey, sdbus::Variant(*text));
        }
        return BusError{isValidUtf8(error.domain) ? error.domain : std::string(kCodecErrorDomain), error.code,
                        std::move(userInfo)};
    } catch (...) {
        // Reached when either attempt above throws, so it copies nothing from the error but its
        // code.
        return BusError{kCodecErrorDomain, error.code, {}};
    }
}

// The code is 1 for each codec error; only the description tells them apart.
ErrorValue codecError(const std::string &text) {
    return ErrorValue{kCodecErrorDomain, 1,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(text)}})};
}

// The flag is passed on as given, also beside an error. An absent error becomes an empty array,
// since D-Bus has no null.
std::tuple<bool, BusErrors> encodeReply(bool success, const std::optional<ErrorValue> &error) {
    BusErrors errors;
    if (error) {
        errors.push_back(encodeError(*error));
    }
    return {success, std::move(errors)};
}

std::pair<bool, std::optional<ErrorValue>> decodeReply(bool success, const BusErrors &errors) {
    if (errors.size() > 1) {
        // Overrides the flag: a reply sent as a success still becomes a failure here, as it does
        // for an undecodable error below.
        return {false, codecError("a reply with more than one error")};
    }
    if (errors.empty()) {
        return {success, std::nullopt};
    }
    std::string failure;
    auto error = decodeError(errors.front(), failure);
    if (!error) {
        return {false, codecError("an undecodable error in a reply: " + failure)};
    }
    // A success that carries one readable error is handed on with both parts, as sent.
    return {success, std::move(error)};
}

// An unset address leaves its key out, while an empty one is sent as an empty array, so the two
// stay distinct after decoding. The device type is not optional and is sent even when 0.
BusDictionary encodeRemoteDevice(const GVRemoteDevice &device) {
    BusDictionary out;
    if (device.lumoMACAddress) {
        out.emplace("lumoMACAddress", sdbus::Variant(*device.lumoMACAddress));
    }
    if (device.btAdvAddress) {
        out.emplace("btAdvAddress", sdbus::Variant(*device.btAdvAddress));
    }
    out.emplace("deviceType", sdbus::Variant(device.deviceType));
    if (device.UUID) {
        out.emplace("UUID", sdbus::Variant(*device.UUID));
    }
    return out;
}

// Byte fields keep the length they came with; nothing here compares it with the sizes the daemon
// reads.
GVRemoteDevice decodeRemoteDevice(const BusDictionary &dictionary) {
    GVRemoteDevice device;
    device.lumoMACAddress = dataField(dictionary, "lumoMACAddress");
    device.btAdvAddress = dataField(dictionary, "btAdvAddress");
    readField(dictionary, "deviceType", device.deviceType);
    device.UUID = dataField(dictionary, "UUID");
    return device;
}

BusArray encodeRemoteDevices(const std::vector<GVRemoteDevice> &devices) {
    BusArray out;
    out.reserve(devices.size());
    for (const auto &device : devices) {
        out.emplace_back(encodeRemoteDevice(device));
    }
    return out;
}

// Keeps one device per element, unlike decodeArrayAt, so indices match the sender's list.
std::vector<GVRemoteDevice> decodeRemoteDevices(const BusArray &array) {
    std::vector<GVRemoteDevice> out;
    out.reserve(array.size());
    for (const auto &variant : array) {
        // Made anew for each element, so one that has the wrong type or throws leaves a device
        // with defaults and nothing from the element before.
        GVRemoteDevice device;
        try {
            if (variant.containsValueOfType<BusDictionary>()) {
                device = decodeRemoteDevice(variant.get<BusDictionary>());
            }
        } catch (...) {
        }
        out.push_back(std::move(device));
    }
    return out;
}

// The fields go by position, in the order of the 17 types in BusSolution. Neighbours often share a
// type, so swapping az_deg (index 9) and el_deg (index 10) would still compile and mix up the
// angles.
BusSolution encodeSolution(const GVLumoSolution &s) {
    return BusSolution{s.variant,     s.macAddr,    s.hostAbsTime_sec, s.hostContTimeValid, s.hostContTime_sec,
                       s.range_m,     s.rangeUnc_m, s.azValid,         s.elValid,           s.az_deg,
                       s.el_deg,      s.azUnc_deg,  s.elUnc_deg,       s.fovConfidence,     s.soiRssiValid,
                       s.soiRssi_dBm, s.antennaType};
}

// Relies on the constructor taking its arguments in the struct's order; a new field must be added
// to both conversions, the constructor and BusSolution together.
GVLumoSolution decodeSolution(const BusSolution &b) {
    return GVLumoSolution(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b), std::get<4>(b),
                          std::get<5>(b), std::get<6>(b), std::get<7>(b), std::get<8>(b), std::get<9>(b),
                          std::get<10>(b), std::get<11>(b), std::get<12>(b), std::get<13>(b), std::get<14>(b),
                          std::get<15>(b), std::get<16>(b));
}

BusSolutions encodeSolutions(const std::vector<GVLumoSolution> &solutions) {
    BusSolutions out;
    out.reserve(solutions.size());
    for (const auto &s : solutions) {
        out.push_back(encodeSolution(s));
    }
    return out;
}

// The signature fixes each element's type, so nothing is dropped and the order is kept.
std::vector<GVLumoSolution> decodeSolutions(const BusSolutions &solutions) {
    std::vector<GVLumoSolution> out;
    out.reserve(solutions.size());
    for (const auto &s : solutions) {
        out.push_back(decodeSolution(s));
    }
    return out;
}

// The wire type follows the field's C++ type: uint8_t goes as "y", uint16_t as "q", uint32_t as
// "u" and uint64_t as "t". Widening a field changes its signature, and a peer built with the old
// width then reads it as absent.
BusDictionary encodeChipInfo(const GVChipInfo &info) {
    return BusDictionary{{"UCID", sdbus::Variant(info.UCID)},
                         {"chipID", sdbus::Variant(info.chipID)},
                         {"boardID", sdbus::Variant(info.boardID)},
                         {"bootMode", sdbus::Variant(info.bootMode)},
                         {"prodMode", sdbus::Variant(info.prodMode)},
                         {"secureMode", sdbus::Variant(info.secureMode)},
                         {"securityDomain", sdbus::Variant(info.securityDomain)}};
}

// Each field's own type sets the signature expected under its key, so encoder and decoder agree as
// long as the key strings match.
GVChipInfo decodeChipInfo(const BusDictionary &d) {
    GVChipInfo info;
    readField(d, "UCID", info.UCID);
    readField(d, "chipID", info.chipID);
    readField(d, "boardID", info.boardID);
    readField(d, "bootMode", info.bootMode);
    readField(d, "prodMode", info.prodMode);
    readField(d, "secureMode", info.secureMode);
    readField(d, "securityDomain", info.securityDomain);
    return info;
}

BusDictionary encodeHelloResponse(const GVHelloResponse &hello) {
    BusDictionary out{{"firmwareVersion", bytesVariant(hello.firmwareVersion)},
                      {"hsiMajor", sdbus::Variant(hello.hsiMajor)},
                      {"hsiMinor", sdbus::Variant(hello.hsiMinor)},
                      {"hardwareVersion", sdbus::Variant(hello.hardwareVersion)}};
    // The key is left out when the chip gave no additional info; its presence alone tells the
    // decoder.
    if (const auto &more = hello.additionalInfo) {
        out.emplace("additionalInfo", sdbus::Variant(BusDictionary{
                                          {"length", sdbus::Variant(more->length)},
                                          {"apFirmwareVersion", sdbus::Variant(more->apFirmwareVersion)},
                                          {"dspFirmwareVersion", sdbus::Variant(more->dspFirmwareVersion)},
                                          {"target", bytesVariant(more->target)},
                                          {"calibrationDataVersion", sdbus::Variant(more->calibrationDataVersion)},
                                          {"moduleId", sdbus::Variant(more->moduleId)},
                                          {"modemInitVersion", sdbus::Variant(more->modemInitVersion)}}));
    }
    return out;
}

GVHelloResponse decodeHelloResponse(const BusDictionary &d) {
    GVHelloResponse hello;
    hello.firmwareVersion = bytesField(d, "firmwareVersion");
    readField(d, "hsiMajor", hello.hsiMajor);
    readField(d, "hsiMinor", hello.hsiMinor);
    readField(d, "hardwareVersion", hello.hardwareVersion);
    // An empty dictionary under this key still gives additional info, with zeros and an empty
    // target; only a missing key or one of another signature leaves it unset.
    if (auto more = fieldOf<BusDictionary>(d, "additionalInfo")) {
        GVHelloResponse::AdditionalInfo info;
        readField(*more, "length", info.length);
        readField(*more, "apFirmwareVersion", info.apFirmwareVersion);
        readField(*more, "dspFirmwareVersion", info.dspFirmwareVersion);
        info.target = bytesField(*more, "target");
        readField(*more, "calibrationDataVersion", info.calibrationDataVersion);
        readField(*more, "moduleId", info.moduleId);
        readField(*more, "modemInitVersion", info.modemInitVersion);
        hello.additionalInfo = std::move(info);
    }
    return hello;
}

// The durations travel as "u" and the two packet counts as "q", after their field types.
BusDictionary encodePowerStats(const GVGetPowerStatsResponse &s) {
    return BusDictionary{{"sleepDuration", sdbus::Variant(s.sleepDuration)},
                         {"wakeDuration", sdbus::Variant(s.wakeDuration)},
                         {"singleAntennaSearchDuration", sdbus::Variant(s.singleAntennaSearchDuration)},
                         {"doubleAntennaSearchDuration", sdbus::Variant(s.doubleAntennaSearchDuration)},
                         {"singleChainRxPacketDuration", sdbus::Variant(s.singleChainRxPacketDuration)},
                         {"doubleChainRxPacketDuration", sdbus::Variant(s.doubleChainRxPacketDuration)},
                         {"tripleChainRxPacketDuration", sdbus::Variant(s.tripleChainRxPacketDuration)},
                         {"dspProcessingDuration", sdbus::Variant(s.dspProcessingDuration)},
                         {"txDuration", sdbus::Variant(s.txDuration)},
                         {"receivedPacketsCount", sdbus::Variant(s.receivedPacketsCount)},
                         {"transmittedPacketsCount", sdbus::Variant(s.transmittedPacketsCount)}};
}

// A counter that is missing reads 0, which cannot be told from a measured 0.
GVGetPowerStatsResponse decodePowerStats(const BusDictionary &d) {
    GVGetPowerStatsResponse s;
    readField(d, "sleepDuration", s.sleepDuration);
    readField(d, "wakeDuration", s.wakeDuration);
    readField(d, "singleAntennaSearchDuration", s.singleAntennaSearchDuration);
    readField(d, "doubleAntennaSearchDuration", s.doubleAntennaSearchDuration);
    readField(d, "singleChainRxPacketDuration", s.singleChainRxPacketDuration);
    readField(d, "doubleChainRxPacketDuration", s.doubleChainRxPacketDuration);
    readField(d, "tripleChainRxPacketDuration", s.tripleChainRxPacketDuration);
    readField(d, "dspProcessingDuration", s.dspProcessingDuration);
    readField(d, "txDuration", s.txDuration);
    readField(d, "receivedPacketsCount", s.receivedPacketsCount);
    readField(d, "transmittedPacketsCount", s.transmittedPacketsCount);
    return s;
}

// Stricter than plain UTF-8: zero bytes and noncharacters are refused as well. An empty string is
// valid.
bool isValidUtf8(const std::string &text) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative numbers.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        uint32_t codepoint;
        size_t length;
        // D-Bus strings end at a zero byte, so one inside the text cannot be carried.
        if (lead == 0) {
            return false;
        } else if (lead < 0x80) {
            ++p;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead byte's top bits give the length and its low bits start the code point: 0xC3
            // announces 2 bytes and contributes 0x03.
            codepoint = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            codepoint = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            codepoint = lead & 0x07;
            length = 4;
        } else {
            // Either a continuation byte with no lead byte before it (0x80 to 0xBF) or a byte from
            // 0xF8 up, which starts no sequence.
            return false;
        }
        // Must come before the loop, which reads up to p[length - 1]; a sequence cut off by the
        // end of the text is refused.
        if (static_cast<size_t>(end - p) < length) {
            return false;
        }
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: for C3 A9, (0x03 << 6) | 0x29 gives 0xE9.
            codepoint = (codepoint << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs each length, indexed by that length; the first two
        // entries only fill the places for 0 and 1. It refuses overlong forms: C0 80 decodes to 0,
        // which is below 0x80.
        static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The mask 0xFFFFF800 catches all surrogates, D800 to DFFF, in one comparison. The last
        // test catches the final two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
        if (codepoint < smallest[length] || codepoint >= 0x110000 || (codepoint & 0xFFFFF800) == 0xD800 ||
            (codepoint >= 0xFDD0 && codepoint <= 0xFDEF) || (codepoint & 0xFFFE) == 0xFFFE) {
            return false;
        }
        p += length;
    }
    return true;
}

} // namespace platform::client
