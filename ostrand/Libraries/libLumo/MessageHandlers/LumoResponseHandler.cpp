/*
 * Routes one chip response from its header to a decoder and then either to the listener or to the
 * log. handleResponse picks the decoder by group and message ID on the calling thread, and
 * postToListener passes the finished record on through fQueue. A hello also goes into the shared
 * LumoParameterCache, while power backoff, temperature and factory test responses end as log
 * lines. Without a live listener the packet is dropped before any decoding.
 */
#include "MessageHandlers/LumoResponseHandler.h"

#include <utility>

#include "LumoLogging.h"
#include "LumoParameterCache.h"
#include "MessageHandlers/LumoListenerSlot.h"
#include "MessageHandlers/LumoPacketReader.h"

namespace Lumo {
namespace {

// The range test comes before the cast, so a raw value without a matching enumerator never reaches
// errorCodeToString: 36 is looked up, 37 gives UNKNOWN.
std::string statusName(uint16_t raw) {
    return raw <= 36 ? errorCodeToString(static_cast<LumoErrorCode>(raw)) : "UNKNOWN";
}

} // namespace

// The queue is kept as a plain pointer and not owned, so it must stay alive for as long as
// responses are handled.
LumoResponseHandler::LumoResponseHandler(std::weak_ptr<LumoResponseInterface> listener, DispatchQueue *queue,
                                         int logLevel)
    : fListener(std::move(listener)), fQueue(queue), fLogLevel(logLevel) {}

bool LumoResponseHandler::setResponseListener(std::weak_ptr<LumoResponseInterface> listener) {
    return setListenerOnce(fMutex, fListener, std::move(listener), "setResponseListener");
}

// Decoding happens before posting, so a decoder that throws leaves the listener without a call for
// that packet.
void LumoResponseHandler::handleResponse(const ApplicationHeaderIntParams &header, const std::vector<uint8_t> &packet) {
    // The lock yields a shared pointer that keeps the listener alive through decoding and posting,
    // even if its owner lets go meanwhile.
    std::shared_ptr<LumoResponseInterface> listener = fListener.lock();
    // This return also skips the work that needs no listener: a hello arriving now is not cached
    // and a temperature is not logged.
    if (!listener) {
        logDefault("No response listener, ignoring response packet");
        return;
    }
    switch (toGroupId(header)) {
    case GroupId::Ranging:
        switch (toRangingMessageId(header)) {
        case RangingMessageId::Hello: {
            HelloResponse hello = decodeHelloResponse(packet);
            // Caching comes before posting, so the cache is already updated when the listener is
            // told, and before the move, which gives the record's contents away.
            LumoParameterCache::instance().cacheHelloResponse(hello);
            postToListener(fQueue, listener, &LumoResponseInterface::onHelloResponse, std::move(hello));
            break;
        }
        case RangingMessageId::RangingConfig:
            postToListener(fQueue, listener, &LumoResponseInterface::onRangeConfigResponse,
                           decodeRangeConfigResponse(packet));
            break;
        case RangingMessageId::RangingEnable:
            postToListener(fQueue, listener, &LumoResponseInterface::onRangeEnableResponse,
                           decodeRangeEnableResponse(packet));
            break;
        case RangingMessageId::RangingDisable:
            postToListener(fQueue, listener, &LumoResponseInterface::onRangeDisableResponse,
                           decodeRangeDisableResponse(packet));
            break;
        case RangingMessageId::GetConfig:
            postToListener(fQueue, listener, &LumoResponseInterface::onGetConfigResponse,
                           decodeGetConfigResponse(packet));
            break;
        case RangingMessageId::SetConfig:
            postToListener(fQueue, listener, &LumoResponseInterface::onSetConfigResponse,
                           decodeSetConfigResponse(packet));
            break;
        case RangingMessageId::TxPowerBackoff:
            logDefault("got tx power backoff response packet with status: %s",
                       errorCodeToString(decodeTxPowerBackoffResponse(packet)));
            break;
        case RangingMessageId::MeasureTemperature: {
            const MeasureTemperatureResponse response = decodeMeasureTemperatureResponse(packet);
            // The record holds thousandths of a degree, so 25500 is logged as 25.5. A packet of
            // the wrong size arrives here as INTERNAL with 0 degrees.
            logDefault("got measure temperature response packet with status: %s, temperature (%f degree Celsius)",
                       errorCodeToString(response.status), static_cast<float>(response.temperature / 1000.0));
            break;
        }
        default:
            logError("got ranging response with unknown message ID 0x%02x", header.messageId);
            break;
        }
        break;
    case GroupId::Debug:
        switch (toDebugMessageId(header)) {
        case DebugMessageId::LogRequest:
            postToListener(fQueue, listener, &LumoResponseInterface::onLogRequestResponse,
                           decodeLogRequestResponse(packet));
            break;
        case DebugMessageId::LogConfig:
            postToListener(fQueue, listener, &LumoResponseInterface::onLogConfigResponse,
                           decodeLogConfigResponse(packet));
            break;
        default:
            logError("got debug command response with unknown message ID 0x%02x", header.messageId);
            break;
        }
        break;
    case GroupId::FactoryTest:
        if (toFactoryTestMessageId(header) == FactoryTestMessageId::TestTX2) {
            // The status takes bytes 4 and 5, so six bytes are enough and longer packets pass.
            // With five bytes only one remains after offset 4, and the packet is logged instead of
            // making u16 throw.
            if (!packet::fits(packet, 4, 2)) {
                logError("got factory TEST-TX2 response packet with wrong size: expect at least %d, actual %zu", 6,
                         packet.size());
                break;
            }
            logDefault("got factory TEST-TX2 response packet with  0x%02x, status %s", header.groupId,
                       statusName(packet::u16(packet, 4)));
        } else {
            logDefault("got factory test response packet with  0x%02x", header.groupId);
        }
        break;
    }
}

} // namespace Lumo
