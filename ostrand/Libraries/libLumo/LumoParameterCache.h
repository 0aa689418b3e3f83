// The chip library's process-wide store of chip and device facts that decoders and the
// ranging library need after the chip reported them: the device type, the last hello
// response and the parsed calibration tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "AOAtoPDOAMapping.h"
#include "ChipDeviceTypeSource.h"
#include "MessageHandlers/LumoResponses.h"

struct LumoCalFileParser {
    std::array<uint8_t, 41> header{};
    std::optional<AOAtoPDOAMapping> AOAtoPDOAMapping_CV_Ch5;
    std::optional<AOAtoPDOAMapping> AOAtoPDOAMapping_CH_Ch5;
    std::optional<AOAtoPDOAMapping> AOAtoPDOAMapping_CV_Ch9;
    std::optional<AOAtoPDOAMapping> AOAtoPDOAMapping_CH_Ch9;

    bool hasAllTables() const {
        return AOAtoPDOAMapping_CV_Ch5 && AOAtoPDOAMapping_CH_Ch5 && AOAtoPDOAMapping_CV_Ch9 && AOAtoPDOAMapping_CH_Ch9;
    }
};

class LumoParameterCache : public lumo::ChipDeviceTypeSource {
public:
    // Created on first call and never destroyed; installs itself as the ranging library's
    // device-type source.
    static LumoParameterCache &instance();

    LumoParameterCache(const LumoParameterCache &) = delete;
    LumoParameterCache &operator=(const LumoParameterCache &) = delete;

    void cacheHelloResponse(const Lumo::HelloResponse &hello);
    // A copy: the hello is replaced on one thread while decoders read it on others.
    std::optional<Lumo::HelloResponse> helloResponse() const;

    // The parser slot is locked: a parser is moved in, read and freed only under its mutex.
    void cacheLumoCalFileParser(LumoCalFileParser &&parser);
    void registerCalFileParsingDoneCallback(std::function<void(bool)> callback);
    void deleteLumoCalFileParser();
    bool hasLumoCalFileParser() const;
    // Runs `read` with the cached parser, or null when there is none, while the slot stays
    // locked, so the tables cannot be replaced or freed under it. `read` must not call back
    // into the slot.
    void readLumoCalFileParser(const std::function<void(const LumoCalFileParser *)> &read) const;

    int deviceType() const { return fDeviceType; }
    int32_t chipDeviceType() const override { return fDeviceType; }

    void logCacheState() const;

private:
    LumoParameterCache();
    ~LumoParameterCache() override = default;

    mutable std::mutex fHelloMutex;
    std::optional<Lumo::HelloResponse> fHelloResponse;
    mutable std::mutex fCalFileParserMutex;
    std::optional<LumoCalFileParser> fCalFileParser;
    int fDeviceType = static_cast<int>(Lumo::DeviceType::UNKNOWN);
    std::mutex fCallbackMutex;
    std::function<void(bool)> fCalFileParsingDoneCallback;
};
