// The bus form of the platform's values and of the client records.
//
// Values: a dictionary is a{sv}, an array av, data ay, a string s, a number b, x or d (decoding
// also takes y n q i u t; t keeps its bits as a signed 64-bit integer), an error (sxa{sv}). A
// value of any other signature decodes to nothing: the key reads absent, the array element is
// left out. Nesting past kMaxNesting containers is refused with an error text. Records have fixed
// keys and signatures; a key of another signature reads absent. "X or nothing" is an array of at
// most one X. Nothing here throws.
#pragma once

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/client/GVClientTypes.h"
#include "platform/value.h"

namespace platform::client {

using BusDictionary = std::map<std::string, sdbus::Variant>;
using BusArray = std::vector<sdbus::Variant>;
using BusError = sdbus::Struct<std::string, int64_t, BusDictionary>;
using BusErrors = std::vector<BusError>;
using BusSolution = sdbus::Struct<int32_t, uint64_t, double, bool, double, double, double, bool, bool, double, double,
                                  double, double, double, bool, double, int32_t>;
using BusSolutions = std::vector<BusSolution>;
using BusRecords = std::vector<BusDictionary>;

// The deepest nesting of dictionaries and arrays a value may have; an argument is level 1.
inline constexpr unsigned kMaxNesting = 32;

// Decoding. On a refusal the result is empty and `error` says why; a value of another
// signature gives an empty result with an empty error.
std::optional<Value> decodeValue(const sdbus::Variant &variant, std::string &error);
std::optional<Dictionary> decodeDictionary(const BusDictionary &dictionary, std::string &error);
std::optional<Array> decodeArray(const BusArray &array, std::string &error);
std::optional<ErrorValue> decodeError(const BusError &error, std::string &failure);

// Encoding. Values without a bus form (null, dates) and strings that are not UTF-8 are left out
// of their container; nesting past kMaxNesting is refused.
std::optional<sdbus::Variant> encodeValue(const Value &value, std::string &error);
std::optional<BusDictionary> encodeDictionary(const Dictionary &dictionary, std::string &error);
// An error whose user info cannot be encoded keeps its domain, code and localized description.
BusError encodeError(const ErrorValue &error);

// Replies (b, a(sxa{sv})).
std::tuple<bool, BusErrors> encodeReply(bool success, const std::optional<ErrorValue> &error);
// More than one error, or one that cannot be decoded, makes the reply a failure with an error
// of kCodecErrorDomain.
std::pair<bool, std::optional<ErrorValue>> decodeReply(bool success, const BusErrors &errors);

inline constexpr const char *kCodecErrorDomain = "com.quenta.ostrand.client.codec";
ErrorValue codecError(const std::string &text);

// Records.
BusDictionary encodeRemoteDevice(const GVRemoteDevice &device);
GVRemoteDevice decodeRemoteDevice(const BusDictionary &dictionary);
// An element that is not an a{sv} gives a device with nothing set.
BusArray encodeRemoteDevices(const std::vector<GVRemoteDevice> &devices);
std::vector<GVRemoteDevice> decodeRemoteDevices(const BusArray &array);

BusSolution encodeSolution(const GVLumoSolution &solution);
GVLumoSolution decodeSolution(const BusSolution &solution);
BusSolutions encodeSolutions(const std::vector<GVLumoSolution> &solutions);
std::vector<GVLumoSolution> decodeSolutions(const BusSolutions &solutions);

BusDictionary encodeChipInfo(const GVChipInfo &info);
GVChipInfo decodeChipInfo(const BusDictionary &dictionary);
BusDictionary encodeHelloResponse(const GVHelloResponse &hello);
GVHelloResponse decodeHelloResponse(const BusDictionary &dictionary);
BusDictionary encodePowerStats(const GVGetPowerStatsResponse &stats);
GVGetPowerStatsResponse decodePowerStats(const BusDictionary &dictionary);

// "X or nothing".
template <class T, class E> std::vector<E> encodeOptional(const std::optional<T> &value, E (*encode)(const T &)) {
    std::vector<E> out;
    if (value) {
        out.push_back(encode(*value));
    }
    return out;
}
// An array of more than one element decodes to nothing, with an error text.
template <class T, class E>
std::optional<T> decodeOptional(const std::vector<E> &array, T (*decode)(const E &), std::string &error) {
    if (array.size() > 1) {
        error = "more than one element where at most one is allowed";
        return std::nullopt;
    }
    if (array.empty()) {
        return std::nullopt;
    }
    return decode(array.front());
}

bool isValidUtf8(const std::string &text);

} // namespace platform::client
