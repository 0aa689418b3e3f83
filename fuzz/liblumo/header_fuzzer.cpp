// Header words read from arbitrary bytes, through every validator and predicate.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "InterfaceToLumo/LumoHeader.h"

namespace {

// Treats the input and its shorter suffixes as packets, reads a header word from each and runs the
// decoded fields through the converters and predicates. A range_error is an accepted refusal and
// is caught for each converter separately, so one refusal does not hide the next; other exceptions
// escape and end the run.
template <class F> void refusable(F f) {
    try {
        f();
    } catch (const std::range_error &) {
    }
}

void exercise(const Lumo::ApplicationHeaderIntParams &h) {
    refusable([&] { Lumo::toMessageType(h); });
    refusable([&] { Lumo::toGroupId(h); });
    refusable([&] { Lumo::toRangingMessageId(h); });
    refusable([&] { Lumo::toDebugMessageId(h); });
    refusable([&] { Lumo::toFactoryTestMessageId(h); });
    // XOR evaluates every operand, where && or || could stop early, and the volatile target keeps
    // the result in use.
    volatile bool sink = Lumo::isValidMessageType(h) ^ Lumo::isCommand(h) ^ Lumo::isResponse(h) ^ Lumo::isEvent(h) ^
                         Lumo::isValidGroupId(h) ^ Lumo::isRangingGroup(h) ^ Lumo::isDebugGroup(h) ^
                         Lumo::isFactoryTestGroup(h) ^ Lumo::isMultipart(h) ^ Lumo::isMultipartStart(h) ^
                         Lumo::isMultipartMiddle(h) ^ Lumo::isMultipartEnd(h) ^ Lumo::isValidSegment(h) ^
                         Lumo::isRangingCommandId(h) ^ Lumo::isFactoryTestCommandId(h) ^ Lumo::isDebugCommandId(h);
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every suffix of the input is a packet, so short and exact-length packets are both covered.
    for (size_t start = 0; start <= size && start < 64; ++start) {
        // The last start may equal size, which gives an empty packet.
        const std::vector<uint8_t> packet(data + start, data + size);
        try {
            exercise(Lumo::decodeHeaderWord(Lumo::readHeaderWord(packet)));
        } catch (const std::range_error &) {
        }
    }
    return 0;
}
