// Arbitrary chip messages through one decoder of responses and events, chosen at build time
// by LUMO_DECODER. Refusals (std::range_error, std::runtime_error) are the expected outcome of
// bad input; anything else, or a memory error, is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "LumoParameterCache.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoEventHandler.h"
#include "MessageHandlers/LumoEvents.h"
#include "MessageHandlers/LumoResponses.h"

namespace {

// Feeds one input to a build-selected group of decoders, wrapping each call so that a refusal ends
// that call alone and the next decoder still sees the same bytes. The range result and CIR cases
// first store a hello response in the shared parameter cache, built from a selector byte of the
// input. The CIR and log buffer cases also cut the input into segments, so that one collector or
// handler takes several messages in a row and its state between them is exercised too.
enum Decoder {
    // Numbering starts at 1 and runs to LogBuffer at 9, so a build that gives LUMO_DECODER as a
    // number depends on this order.
    Hello = 1,
    Config,
    PowerStats,
    RangeResult,
    RangeDebug,
    CIR,
    Superframe,
    Coex,
    LogBuffer,
};

// range_error derives from runtime_error, so its handler has to stand first. Other exceptions,
// such as std::logic_error or std::bad_alloc, pass through and end the run.
template <class F> void refusable(F f) {
    try {
        f();
    } catch (const std::range_error &) {
    } catch (const std::runtime_error &) {
    }
}

// Bits 0 to 2 choose the minor version, major version and hardware: selector 5 gives 0x18, 0 and
// A0R.
void cacheHello(uint8_t selector) {
    Lumo::HelloResponse hello;
    hello.firmwareVersion.assign(32, '\0');
    hello.hsiMinor = (selector & 1) ? 0x18 : 0x17;
    hello.hsiMajor = (selector & 2) ? 1 : 0;
    hello.hardwareVersion = (selector & 4) ? Lumo::HardwareVersion::A0R : Lumo::HardwareVersion::B0;
    LumoParameterCache::instance().cacheHelloResponse(hello);
}

// The input as segments, each preceded by a one-byte length.
std::vector<std::vector<uint8_t>> segments(const std::vector<uint8_t> &input, size_t start) {
    std::vector<std::vector<uint8_t>> out;
    size_t offset = start;
    while (offset < input.size()) {
        const size_t length = input[offset++];
        // A length that runs past the input is clamped: the bytes 5, 1, 2 give one segment of 1,
        // 2. A zero length gives an empty segment, and the loop still moves on by the length byte.
        const size_t end = offset + length < input.size() ? offset + length : input.size();
        out.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(offset),
                         input.begin() + static_cast<std::ptrdiff_t>(end));
        offset = end;
    }
    return out;
}

void fuzzCIR(const std::vector<uint8_t> &input) {
    if (input.empty()) {
        return;
    }
    cacheHello(input[0]);
    // Bit 3 of the byte that also chose the hello response.
    LumoCIRDecoder collector(input[0] & 8 ? 5 : 0);
    for (const auto &segment : segments(input, 1)) {
        refusable([&] { collector.getBufferedCIREvent(segment); });
    }
    // Skipping the first byte is valid only because empty input has already returned.
    const std::vector<uint8_t> data(input.begin() + 1, input.end());
    refusable([&] { collector.decodeRangeCIREventVersion2(data); });
    refusable([&] { Lumo::decodeRangeCIREventVersion1(data); });
}

void fuzzLogBuffer(const std::vector<uint8_t> &input) {
    Lumo::LumoEventHandler handler({}, nullptr, 0);
    for (const auto &segment : segments(input, 0)) {
        refusable([&] { collectLogBufferDataEvent(handler, segment); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> packet(data, data + size);
    switch (LUMO_DECODER) {
    case Hello:
        refusable([&] { Lumo::helloResponseToString(Lumo::decodeHelloResponse(packet)); });
        break;
    case Config:
        refusable([&] { Lumo::decodeGetConfigResponse(packet); });
        refusable([&] { (void)Lumo::decodeSetConfigResponse(packet).firstErroneousConfigId(); });
        refusable([&] { Lumo::decodeRangeConfigResponse(packet); });
        refusable([&] { Lumo::decodeTxPowerBackoffResponse(packet); });
        refusable([&] { Lumo::decodeMeasureTemperatureResponse(packet); });
        refusable([&] { Lumo::decodeLogRequestResponse(packet); });
        refusable([&] { Lumo::decodeLogConfigResponse(packet); });
        break;
    case PowerStats:
        refusable([&] { Lumo::decodeGetPowerStatsResponse(packet); });
        break;
    case RangeResult:
        // The selector is the last byte, so the packet's leading fields stay at offset 0; the byte
        // also remains part of the packet.
        cacheHello(size > 0 ? data[size - 1] : 0);
        refusable([&] { Lumo::LumoEventHandler::decodeRangeResultEvent(packet); });
        break;
    case RangeDebug:
        refusable([&] { Lumo::decodeRangeDebugEvent(packet); });
        refusable([&] { Lumo::decodeRangeCompleteEvent(packet); });
        refusable([&] { Lumo::decodeFactoryTestCommandCompleteEvent(packet); });
        break;
    case CIR:
        fuzzCIR(packet);
        break;
    case Superframe:
        refusable([&] { Lumo::decodeSuperframeCompleteEvent(packet); });
        break;
    case Coex:
        refusable([&] { Lumo::coexCriticalEventToString(decodeCoexCriticalEvent(packet)); });
        break;
    case LogBuffer:
        fuzzLogBuffer(packet);
        break;
    }
    return 0;
}
