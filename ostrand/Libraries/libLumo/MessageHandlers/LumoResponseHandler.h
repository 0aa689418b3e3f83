// Decodes a chip response and hands the record to the registered listener on the chip
// library's worker queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "DispatchQueue.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "MessageHandlers/LumoResponses.h"

namespace Lumo {

class LumoResponseInterface {
public:
    virtual ~LumoResponseInterface() = default;
    virtual void onHelloResponse(const HelloResponse &response) = 0;
    virtual void onRangeConfigResponse(const RangeSessionResponse &response) = 0;
    virtual void onRangeEnableResponse(const RangeSessionResponse &response) = 0;
    virtual void onRangeDisableResponse(const RangeSessionResponse &response) = 0;
    virtual void onGetConfigResponse(const GetConfigResponse &response) = 0;
    virtual void onSetConfigResponse(const SetConfigResponse &response) = 0;
    virtual void onLogRequestResponse(const LogRequestResponse &response) = 0;
    virtual void onLogConfigResponse(const LogConfigResponse &response) = 0;
};

class LumoResponseHandler {
public:
    LumoResponseHandler(std::weak_ptr<LumoResponseInterface> listener, DispatchQueue *queue, int logLevel);

    // False, with an error log, while a live listener is held.
    bool setResponseListener(std::weak_ptr<LumoResponseInterface> listener);
    // Decoder exceptions propagate to the caller.
    void handleResponse(const ApplicationHeaderIntParams &header, const std::vector<uint8_t> &packet);
    int logLevel() const { return fLogLevel; }

private:
    std::mutex fMutex;
    std::weak_ptr<LumoResponseInterface> fListener;
    DispatchQueue *fQueue;
    int fLogLevel;
};

} // namespace Lumo
