/*
 * Holds the hello response, the calibration tables and the parsing-done callback, each under its
 * own mutex, plus a device type fixed at construction and so read without a lock. A newer hello
 * replaces the older one, whereas the first calibration parser stays until it is deleted. Storing
 * the parser logs the cache state and then runs the callback. The mutexes are not recursive, so
 * each is released before a method that takes it again is called.
 */
#include "LumoParameterCache.h"

#include <utility>

#include "LumoLogging.h"
#include "platform/device_type.h"

// Never destroyed: decoders on worker threads may still read it while the process exits.
LumoParameterCache &LumoParameterCache::instance() {
    static LumoParameterCache *cache = new LumoParameterCache;
    return *cache;
}

LumoParameterCache::LumoParameterCache() {
    fDeviceType = static_cast<int>(platform::currentDeviceType());
    Lumo::logDefault("LumoParameterCache: device type %s", Lumo::deviceTypeToString(fDeviceType));
    // Done last, so the ranging library gets a source whose device type is already set.
    lumo::installChipDeviceTypeSource(this);
}

void LumoParameterCache::cacheHelloResponse(const Lumo::HelloResponse &hello) {
    {
        std::lock_guard<std::mutex> lock(fHelloMutex);
        fHelloResponse = hello;
    }
    Lumo::logDefault("LumoParameterCache::cacheHelloResponse");
    // Called after the lock is released, because logCacheState takes fHelloMutex again through
    // helloResponse.
    logCacheState();
}

std::optional<Lumo::HelloResponse> LumoParameterCache::helloResponse() const {
    std::lock_guard<std::mutex> lock(fHelloMutex);
    return fHelloResponse;
}

void LumoParameterCache::cacheLumoCalFileParser(LumoCalFileParser &&parser) {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(fCalFileParserMutex);
        // The first parser wins. A later one is ignored and does not run the callback;
        // deleteLumoCalFileParser has to empty the slot first.
        if (fCalFileParser) {
            Lumo::logDefault("LumoParameterCache::cacheLumoCalFileParser: returning because lumoCalFileParser is "
                             "already cached");
            return;
        }
        fCalFileParser = std::move(parser);
        // Read while the slot is locked, since another thread may free the parser before the
        // callback runs. It is false when even one of the four tables is absent.
        complete = fCalFileParser->hasAllTables();
    }
    Lumo::logDefault("LumoParameterCache::cacheLumoCalFileParser");
    logCacheState();

    // The callback may look at the slot, so the slot is not locked while it runs.
    std::lock_guard<std::mutex> lock(fCallbackMutex);
    if (fCalFileParsingDoneCallback) {
        Lumo::logDefault("LumoParameterCache::cacheLumoCalFileParser: start executing CalFileParsingDone callback "
                         "function");
        // fCallbackMutex stays held during the call, so the callback must not register another
        // one.
        fCalFileParsingDoneCallback(complete);
    }
}

// Replaces any earlier callback. A parser that is already cached does not trigger it, so register
// before the parser is stored.
void LumoParameterCache::registerCalFileParsingDoneCallback(std::function<void(bool)> callback) {
    std::lock_guard<std::mutex> lock(fCallbackMutex);
    Lumo::logDefault("LumoParameterCache: CalFileParsingDone callback function is registered");
    fCalFileParsingDoneCallback = std::move(callback);
}

void LumoParameterCache::deleteLumoCalFileParser() {
    std::optional<LumoCalFileParser> freed;
    {
        std::lock_guard<std::mutex> lock(fCalFileParserMutex);
        // The exchange leaves the slot empty; a plain move would leave it holding a moved-from
        // parser. The tables are freed when the function returns, after the lock is gone, so
        // readers do not wait for that.
        freed = std::exchange(fCalFileParser, std::nullopt);
    }
    Lumo::logDefault("LumoParameterCache::deleteLumoCalFileParser");
}

bool LumoParameterCache::hasLumoCalFileParser() const {
    std::lock_guard<std::mutex> lock(fCalFileParserMutex);
    return fCalFileParser.has_value();
}

void LumoParameterCache::readLumoCalFileParser(const std::function<void(const LumoCalFileParser *)> &read) const {
    std::lock_guard<std::mutex> lock(fCalFileParserMutex);
    // The pointer is good only during the call; a reader that needs the tables later must copy
    // them.
    read(fCalFileParser ? &*fCalFileParser : nullptr);
}

void LumoParameterCache::logCacheState() const {
    // Fetched before the parser slot is locked, so the two mutexes are never nested.
    const bool helloCached = helloResponse().has_value();
    Lumo::logDefault("LumoParameterCache: HelloResponse %s", helloCached ? "cached" : "not cached");
    std::lock_guard<std::mutex> lock(fCalFileParserMutex);
    Lumo::logDefault("LumoParameterCache: LumoCalFileParser %s", fCalFileParser ? "cached" : "not cached");
    if (!fCalFileParser) {
        return;
    }
    // The entries point into the cached parser, so the lock has to be held until the loop ends.
    const std::pair<const char *, const std::optional<AOAtoPDOAMapping> *> tables[] = {
        {"AOAtoPDOAMapping_CV_Ch5", &fCalFileParser->AOAtoPDOAMapping_CV_Ch5},
        {"AOAtoPDOAMapping_CH_Ch5", &fCalFileParser->AOAtoPDOAMapping_CH_Ch5},
        {"AOAtoPDOAMapping_CV_Ch9", &fCalFileParser->AOAtoPDOAMapping_CV_Ch9},
        {"AOAtoPDOAMapping_CH_Ch9", &fCalFileParser->AOAtoPDOAMapping_CH_Ch9},
    };
    for (const auto &[name, table] : tables) {
        if (*table) {
            Lumo::logDefault("LumoParameterCache: mapping %s cached (%zu x %zu)", name,
                             static_cast<size_t>((*table)->numRows()), static_cast<size_t>((*table)->numCols()));
        } else {
            Lumo::logDefault("LumoParameterCache: mapping %s not cached", name);
        }
    }
}
