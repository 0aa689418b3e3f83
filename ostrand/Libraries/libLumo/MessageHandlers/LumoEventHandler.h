// Decodes the chip's events and hands each record to the registered listener on the chip
// library's worker queue; collects the multipart CIR and log-buffer events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "DispatchQueue.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoEvents.h"
#include "TimeSync.h"

namespace Lumo {

class LumoEventInterface {
public:
    virtual ~LumoEventInterface() = default;
    virtual void onTimeSync(const TimeSyncEvent &event) = 0;
    virtual void onRangeResultEvent(const RangeResultEvent &event) = 0;
    virtual void onRangeCompleteEvent(const RangeCompleteEvent &event) = 0;
    virtual void onRangeDebugEvent(const RangeDebugEvent &event) = 0;
    virtual void onRangeCIREvent(const RangeCIREvent &event) = 0;
    virtual void onLogBufferDataEvent(const std::vector<uint8_t> &data) = 0;
    virtual void onFactoryTestCommandComplete(const FactoryTestCommandCompleteEvent &event) = 0;
};

class LumoEventHandler;

} // namespace Lumo

// True when the handler's buffer holds a complete log buffer.
bool collectLogBufferDataEvent(Lumo::LumoEventHandler &handler, const std::vector<uint8_t> &packet);

namespace Lumo {

class LumoEventHandler {
public:
    // A chip that keeps sending middle segments without a last one must not grow the log buffer
    // without bound: past this size the partial buffer is dropped.
    static constexpr size_t kMaxLogBufferDataSize = 1u << 20;

    LumoEventHandler(std::weak_ptr<LumoEventInterface> listener, DispatchQueue *queue, int logLevel);

    // False, with an error log, while a live listener is held.
    bool setEventListener(std::weak_ptr<LumoEventInterface> listener);
    // Decoder exceptions propagate to the caller; the collectors keep their state.
    void handleEvent(const ApplicationHeaderIntParams &header, const std::vector<uint8_t> &packet);
    void handleTimeSync(const TimeSyncEvent &event);

    // Needs the cached hello response of a chip whose interface version is above 0x001D.
    static RangeResultEvent decodeRangeResultEvent(const std::vector<uint8_t> &packet);

    int logLevel() const { return fLogLevel; }
    const std::vector<uint8_t> &debugLogBufferData() const { return fDebugLogBufferData; }

private:
    friend bool ::collectLogBufferDataEvent(LumoEventHandler &handler, const std::vector<uint8_t> &packet);

    std::mutex fMutex;
    std::weak_ptr<LumoEventInterface> fListener;
    DispatchQueue *fQueue;
    int fLogLevel;
    LumoCIRDecoder fCIRDecoder;
    std::vector<uint8_t> fDebugLogBufferData;
};

} // namespace Lumo
