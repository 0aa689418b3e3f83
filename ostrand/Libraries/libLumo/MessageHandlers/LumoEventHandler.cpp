/*
 * Turns received chip events into decoded records and posts them to the single listener on the
 * dispatch queue. handleEvent picks a decoder by group and message ID and runs it on the calling
 * thread; just the listener call runs on the queue, so a decoder that throws leaves nothing
 * posted. CIR and log-buffer data may span several packets, and their collectors keep partial data
 * between calls, so segments have to be handed in in the order they arrived. Range results also
 * need the hello response in the parameter cache before the first one is decoded.
 */
#include "MessageHandlers/LumoEventHandler.h"

#include <stdexcept>
#include <utility>

#include "LumoLogging.h"
#include "LumoParameterCache.h"
#include "LumoTimeBase.h"
#include "MessageHandlers/LumoListenerSlot.h"
#include "MessageHandlers/LumoPacketReader.h"

namespace Lumo {
namespace {

// Whole message, header word included. The exact match keeps the fixed offsets below in bounds,
// the last being the 16-bit field at 72.
constexpr size_t kRangeResultSize = 112;
// Inclusive limit: 0x001D is refused and 0x001E is the first version accepted.
constexpr uint16_t kLastUnsupportedHsi = 0x001D;
// All four bits set marks a hypothesis as absent. The same 15 is the divisor for the present ones,
// so 0 to 14 scale to 0 through about 0.93.
constexpr unsigned kAbsentUncertainty = 15;

} // namespace

// The queue is held as a plain pointer and not owned, so it has to outlive the handler. With a
// null queue postToListener drops the records.
LumoEventHandler::LumoEventHandler(std::weak_ptr<LumoEventInterface> listener, DispatchQueue *queue, int logLevel)
    : fListener(std::move(listener)), fQueue(queue), fLogLevel(logLevel), fCIRDecoder(logLevel) {}

// A listener given to the constructor counts as well: while it is alive this call is refused, and
// once it has expired a new one can take the slot.
bool LumoEventHandler::setEventListener(std::weak_ptr<LumoEventInterface> listener) {
    return setListenerOnce(fMutex, fListener, std::move(listener), "setEventListener");
}

// Time syncs come in here already decoded, not through handleEvent. Without a live listener the
// event is dropped silently.
void LumoEventHandler::handleTimeSync(const TimeSyncEvent &event) {
    if (std::shared_ptr<LumoEventInterface> listener = fListener.lock()) {
        postToListener(fQueue, std::move(listener), &LumoEventInterface::onTimeSync, event);
    }
}

// The strong reference taken here keeps the listener alive through decoding. Without one the
// packet is dropped before the collectors see it, so a segment arriving then is missing from its
// multipart message.
void LumoEventHandler::handleEvent(const ApplicationHeaderIntParams &header, const std::vector<uint8_t> &packet) {
    std::shared_ptr<LumoEventInterface> listener = fListener.lock();
    if (!listener) {
        logDefault("No event listener, ignoring event packet");
        return;
    }
    switch (toGroupId(header)) {
    case GroupId::Ranging:
        switch (toRangingMessageId(header)) {
        case RangingMessageId::TimeSync:
            logError("handleEvent: got time sync event packet - expected AOP to handle this for us!");
            break;
        case RangingMessageId::RangeResult:
            postToListener(fQueue, listener, &LumoEventInterface::onRangeResultEvent, decodeRangeResultEvent(packet));
            break;
        case RangingMessageId::RangeComplete:
            postToListener(fQueue, listener, &LumoEventInterface::onRangeCompleteEvent,
                           decodeRangeCompleteEvent(packet));
            break;
        case RangingMessageId::RangeDebug:
            postToListener(fQueue, listener, &LumoEventInterface::onRangeDebugEvent, decodeRangeDebugEvent(packet));
            break;
        case RangingMessageId::CIR:
            // Empty until the last segment completes a valid message. The event is moved into the
            // task because its sample blocks are large.
            if (auto event = fCIRDecoder.getBufferedCIREvent(packet)) {
                postToListener(fQueue, listener, &LumoEventInterface::onRangeCIREvent, std::move(*event));
            }
            break;
        // A known ID that is ignored on purpose of this case, so it does not reach the unknown-ID
        // error below.
        case RangingMessageId::Reserved522:
            break;
        default:
            logError("got ranging event with unknown message ID 0x%02x", header.messageId);
            break;
        }
        break;
    case GroupId::Debug:
        if (toDebugMessageId(header) == DebugMessageId::LogBufferData) {
            if (collectLogBufferDataEvent(*this, packet)) {
                // The record parameter is taken by value, so the task gets its own copy and the
                // collector can reuse the buffer while the task is still waiting.
                postToListener(fQueue, listener, &LumoEventInterface::onLogBufferDataEvent, fDebugLogBufferData);
            }
        } else {
            logError("got debug event with unknown message ID 0x%02x", header.messageId);
        }
        break;
    case GroupId::FactoryTest:
        if (toFactoryTestMessageId(header) == FactoryTestMessageId::CommandComplete) {
            postToListener(fQueue, listener, &LumoEventInterface::onFactoryTestCommandComplete,
                           decodeFactoryTestCommandCompleteEvent(packet));
        } else {
            logError("got factory test event with unknown message ID 0x%02x", header.messageId);
        }
        break;
    }
}

// Checks run from hello response to interface version to size, so an unsupported chip is reported
// as such and not as a wrong packet size.
RangeResultEvent LumoEventHandler::decodeRangeResultEvent(const std::vector<uint8_t> &packet) {
    const auto hello = LumoParameterCache::instance().helloResponse();
    if (!hello) {
        throw std::runtime_error("Got event, but no cached hello response. Cannot guarantee correct parsing.");
    }
    const uint16_t hsi = hello->hsiVersion();
    logDebug("LumoEventHandler::decodeRangeResultEvent: hsiVersion %hu", hsi);
    if (hsi <= kLastUnsupportedHsi) {
        logError("Unsupported HSI version.");
        throw std::runtime_error("Unsupported HSI version.");
    }
    if (packet.size() != kRangeResultSize) {
        logError("Range result event (%zu) not of expected size (%u)", packet.size(),
                 static_cast<unsigned>(kRangeResultSize));
        throw std::range_error("Range result event not of expected size");
    }

    const uint16_t status = static_cast<uint16_t>(toErrorCode(packet::u16(packet, 4)));
    const uint8_t sessionType = static_cast<uint8_t>(toSessionType(packet::u8(packet, 8)));
    // One word carries both uncertainties: bits 0-3 for the primary hypothesis, bits 4-7 for alt1.
    // With 0x00F3 the primary has 3, giving 3 / 15 = 0.2, and alt1 has 15 and is left out.
    const uint16_t uncertainties = packet::u16(packet, 40);

    struct RawHypothesis {
        const char *name;
        int16_t angle1;
        int16_t angle2;
        unsigned uncertainty;
    };
    const RawHypothesis raw[] = {
        {"primary", packet::i16(packet, 26), packet::i16(packet, 28), uncertainties & 0xfu},
        {"alt1", packet::i16(packet, 55), packet::i16(packet, 57), (uncertainties >> 4) & 0xfu},
    };
    std::vector<lumo::AoaHypothesis> hypotheses;
    for (const auto &h : raw) {
        if (h.uncertainty != kAbsentUncertainty) {
            hypotheses.push_back({static_cast<double>(h.angle1), static_cast<double>(h.angle2),
                                  h.uncertainty / static_cast<double>(kAbsentUncertainty), std::nullopt, std::nullopt});
        }
    }

    // Arguments are positional and mostly convertible to one another, so a swapped pair would
    // still compile; keep them in the constructor's order, which is not the order of the offsets.
    // anglesAreAzEl stays false, so the constructor converts the hypothesis angles. The last three
    // values are in hundredths: a raw 12345 becomes 123.45.
    RangeResultEvent event(
        status, packet::u16(packet, 6), sessionType, static_cast<double>(packet::u64(packet, 9)) / kLumoTicksPerSecond,
        packet::u16(packet, 17), packet::u8(packet, 19), packet::u64(packet, 59), packet::i32(packet, 22), hypotheses,
        packet::quarterDb(packet, 30), packet::quarterDb(packet, 32), packet::i8(packet, 52), packet::i8(packet, 53),
        packet::i8(packet, 54), packet::i32(packet, 34), packet::u16(packet, 38), packet::i16(packet, 42),
        packet::i16(packet, 44), packet::u16(packet, 46), packet::u32(packet, 48) / kLumoTicksPerSecond,
        packet::u8(packet, 67), packet::u16(packet, 68) * 0.01, packet::u16(packet, 70) * 0.01,
        packet::u16(packet, 72) * 0.01);

    // Affects logging alone; the event is already built and is returned unchanged for this session
    // type too.
    if (sessionType != static_cast<uint8_t>(LumoSessionType::PrototypeJaskOneToMany)) {
        for (const auto &h : raw) {
            if (h.uncertainty != kAbsentUncertainty) {
                logDebug(std::string("AOA hypothesis ") + h.name + ": az %f el %f unc %f",
                         static_cast<double>(h.angle1), static_cast<double>(h.angle2),
                         h.uncertainty / static_cast<double>(kAbsentUncertainty));
            } else {
                logDefault(std::string("Ignoring AOA hypothesis ") + h.name + " with az %d el %d intunc %d", h.angle1,
                           h.angle2, h.uncertainty);
            }
        }
    }
    return event;
}

} // namespace Lumo

// Adds one packet to the handler's buffer and tells whether the buffer is ready to post. The
// header is decoded again from the packet's first four bytes, which are then left out of the
// payload.
bool collectLogBufferDataEvent(Lumo::LumoEventHandler &handler, const std::vector<uint8_t> &packet) {
    using namespace Lumo;
    const ApplicationHeaderIntParams header = decodeHeaderWord(readHeaderWord(packet));
    std::vector<uint8_t> &buffer = handler.fDebugLogBufferData;
    const auto payloadBegin = packet.begin() + 4;
    if (!isMultipart(header)) {
        // An unsegmented message replaces whatever the buffer held and is complete at once.
        buffer.assign(payloadBegin, packet.end());
        return true;
    }
    if (isMultipartStart(header)) {
        // Data left from an earlier message, finished or cut short, is dropped so that two
        // messages do not run together.
        if (!buffer.empty()) {
            logError("%s: fDebugLogBufferData not emptied: size = %zu", "collectLogBufferDataEvent", buffer.size());
            buffer.clear();
        }
        buffer.insert(buffer.end(), payloadBegin, packet.end());
        return false;
    }
    // A later segment with nothing collected has lost its start, or follows a dropped buffer, and
    // cannot be placed.
    if (buffer.empty()) {
        logError("%s: start of this multipart packet missing, so this packet is discarded: size = %zu",
                 "collectLogBufferDataEvent", packet.size());
        return false;
    }
    const size_t payloadSize = packet.size() - 4;
    // Filling the buffer exactly to the limit is allowed. With 1048000 bytes collected, 576 more
    // fit and 577 drop everything; the emptied buffer then makes the check above discard the
    // remaining segments until a new start arrives.
    if (payloadSize > LumoEventHandler::kMaxLogBufferDataSize - buffer.size()) {
        logError("%s: log buffer would exceed %zu bytes, dropping the %zu bytes collected so far",
                 "collectLogBufferDataEvent", LumoEventHandler::kMaxLogBufferDataSize, buffer.size());
        buffer.clear();
        return false;
    }
    buffer.insert(buffer.end(), payloadBegin, packet.end());
    // Middle segments return false and leave the data in place for the next call.
    return isMultipartEnd(header);
}
