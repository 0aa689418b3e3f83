// Event sequences from arbitrary bytes through the measurement engine: every event kind, a few
// tickets and peers, any field values, the switches, a calculator and a classifier. Every set
// that comes out carries its channel and all of its uncertainties.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "LumoMeasurementEngine.h"
#include "LumoTimeBase.h"
#include "platform/log.h"

namespace {

// Turns the input into at most 64 calls on a fresh engine and checks each measurement set it hands
// to checkSet. The first byte chooses the engine's defaults, classifier and calculator; after
// that, one byte picks each event kind and the generators draw its fields. Tickets, cycles, peers
// and anchors come mostly from small pools, so that separate events can belong to the same
// measurement. Reads past the end of the input give zeros, so a generator that has started always
// completes its event.
class Input {
public:
    Input(const uint8_t *data, size_t size) : fData(data), fSize(size) {}
    bool empty() const { return fPos >= fSize; }
    // T has to be trivially copyable. A value cut short by the end of the input keeps zeros in its
    // remaining bytes: a lone 0x05 read as uint16_t gives 5 on a little-endian machine.
    template <class T> T take() {
        T value{};
        uint8_t bytes[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T) && fPos < fSize; ++i) {
            bytes[i] = fData[fPos++];
        }
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    bool flag() { return take<uint8_t>() & 1; }
    // Mostly one of a few values, so that events meet in one slot; sometimes anything.
    uint64_t pick(std::initializer_list<uint64_t> usual) {
        const uint8_t b = take<uint8_t>();
        // With three usual values, 7 picks index 1. Bytes 240 to 255 read eight more for a free
        // value, and exhausted input gives byte 0 and so the first usual value.
        if (b < 240) {
            return usual.begin()[b % usual.size()];
        }
        return take<uint64_t>();
    }
    double number() {
        const uint8_t b = take<uint8_t>();
        // The common branch gives half steps from -16384 to 16383.5, so a raw 3 becomes 1.5; the
        // other takes any bit pattern, NaN and infinities included.
        return b < 200 ? static_cast<double>(static_cast<int16_t>(take<uint16_t>())) * 0.5 : take<double>();
    }
    // An odd byte means absent, so exhausted input gives a present 0.0.
    std::optional<double> maybe() {
        if (flag()) {
            return std::nullopt;
        }
        return number();
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n, 0);
        for (auto &b : out) {
            b = take<uint8_t>();
        }
        return out;
    }

private:
    const uint8_t *fData;
    size_t fSize;
    size_t fPos = 0;
};

// Gives the same stored answer for every lookup, whatever the channel and angles, so no table file
// is needed.
struct Calculator : lumo::AoaHypothesesCalculatorInterface {
    std::vector<lumo::AoaAnglePair> answer;
    bool initWithFile() override { return false; }
    bool initWithBuiltInLUTs() override { return false; }
    bool calculateReverseLUTs(const LumoCalFileParser &) override { return false; }
    std::vector<lumo::AoaAnglePair> getAoaHypotheses(uint8_t, double, double) override { return answer; }
    int deviceType() const override { return 0; }
    const lumo::ReverseLUT *reverseLUTs(size_t) const override { return nullptr; }
};

// Requires three sample sets from the engine and answers with six equal probabilities that sum to
// 1.
struct Classifier : lumo::FieldOfViewClassifierInterface {
    bool initialized() const override { return true; }
    std::optional<std::vector<double>> classify(const std::vector<std::vector<std::complex<double>>> &samples, double,
                                                double) const override {
        if (samples.size() != 3) {
            std::abort();
        }
        return std::vector<double>(6, 1.0 / 6);
    }
};

// The rare free value is cut to its low 16 bits by the cast.
uint16_t ticket(Input &in) { return static_cast<uint16_t>(in.pick({1, 2, 3})); }
uint64_t mac(Input &in) { return in.pick({0xA1, 0xB2}); }
uint16_t cycle(Input &in) { return static_cast<uint16_t>(in.pick({1, 2})); }
// The usual anchors lie 1 to 3 ticks apart, so events can meet exactly or miss each other
// narrowly.
uint32_t anchor(Input &in) { return static_cast<uint32_t>(in.pick({1000, 1002, 1003})); }

lumo::RangeResult rangeResult(Input &in) {
    Lumo::RangeResultEvent e;
    // Repeating 0 is a weight: three of the four usual choices are 0.
    e.sessionStatus = static_cast<uint16_t>(in.pick({0, 0, 0, 14}));
    e.cycleIndex = cycle(in);
    e.deviceMacAddress = mac(in);
    e.rangeMeters = in.number();
    e.azimuthPdoaDeg = in.maybe();
    e.elevationPdoaDeg = in.maybe();
    e.aoaFirstPathSnrCenterDb = in.maybe();
    e.aoaFirstPathSnrVerticalDb = in.maybe();
    e.aoaFirstPathSnrHorizontalDb = in.maybe();
    e.aoaFirstPathIndexCenter = in.maybe();
    e.aoaFirstPathIndexVertical = in.maybe();
    e.aoaFirstPathIndexHorizontal = in.maybe();
    if (in.flag()) {
        e.anchorTimeOffsetSec = Lumo::ticksToSeconds(anchor(in));
    }
    const int hypotheses = in.take<uint8_t>() % 4;
    for (int i = 0; i < hypotheses; ++i) {
        // Braced initializers are evaluated left to right, so the three numbers are read in the
        // written order.
        e.aoaHypotheses.push_back({in.number(), in.number(), in.number(), std::nullopt, std::nullopt});
    }
    // Drawn into locals first because C++ does not fix the order in which function arguments are
    // evaluated, and an input has to decode the same way in every build.
    const uint16_t id = ticket(in);
    const double hostAbs = in.number();
    lumo::RangeResult r(lumo::RangeResultSource::Firmware, id, e, hostAbs);
    if (!in.flag()) {
        r.rfChannel = static_cast<uint8_t>(in.pick({0, 1}));
    }
    r.hostContinuousTime = in.maybe();
    r.rangeOutlierCheckEnabled = in.flag();
    return r;
}

// Starts from a report of arbitrary bytes, then overwrites the fields that tie it to other events;
// left arbitrary, they would hardly ever match.
std::optional<lumo::RangeTimestampEvent> localEvent(Input &in) {
    std::vector<uint8_t> message(128, 0);
    const std::vector<uint8_t> report = in.bytes(86);
    // The 128-byte message has to hold kChipPayloadOffset plus the 86 report bytes.
    std::copy(report.begin(), report.end(), message.begin() + lumo::kChipPayloadOffset);
    message[lumo::kChipPayloadOffset] = static_cast<uint8_t>(in.pick({0, 0, 14, 40}));
    message[lumo::kChipPayloadOffset + 1] = 0;
    message[lumo::kChipPayloadOffset + 6] = static_cast<uint8_t>(cycle(in));
    message[lumo::kChipPayloadOffset + 7] = 0;
    const uint64_t peer = mac(in);
    // memcpy because the field may not be aligned for a uint64_t.
    std::memcpy(&message[lumo::kChipPayloadOffset + 16], &peer, sizeof peer);
    const uint32_t anchorTicks = anchor(in);
    std::memcpy(&message[lumo::kChipPayloadOffset + 54], &anchorTicks, sizeof anchorTicks);
    if (in.flag()) {
        // Leaves 0 to 99 payload bytes: a draw of 50 cuts the message before the anchor at offset
        // 54.
        message.resize(lumo::kChipPayloadOffset + in.take<uint8_t>() % 100);
    }
    try {
        const uint16_t id = ticket(in);
        const double hostAbs = in.number();
        lumo::RangeTimestampEvent t(id, message, hostAbs);
        if (!in.flag()) {
            t.rfChannel = static_cast<uint8_t>(in.pick({0, 1}));
        }
        t.hostContinuousTime = in.maybe();
        if (in.flag()) {
            t.hostAbsoluteTime.reset();
        }
        return t;
    } catch (const std::range_error &) {
        return std::nullopt; // the chip provider refuses such a message before the engine
    }
}

lumo::RangeTimestampEvent remoteEvent(Input &in) {
    lumo::P2PTimestamps t;
    t.cycleIndex = cycle(in);
    // 2000 with 1000 and 4000001000 with 4000000000 both differ by 1000; other pairings make the
    // turnaround exceed the round trip or the difference very large.
    t.roundTripTime = in.pick({2000, 4000001000, 0});
    t.turnAroundTime = in.pick({1000, 4000000000, 0});
    const auto source = static_cast<lumo::RangeTimestampEvent::Source>(in.pick({1, 1, 1, 0, 2}));
    const std::optional<double> hostAbs = in.maybe();
    const uint16_t id = ticket(in);
    lumo::RangeTimestampEvent e(source, hostAbs, id, t);
    if (!in.flag()) {
        e.rfChannel = static_cast<uint8_t>(in.pick({0, 1}));
    }
    return e;
}

// Fills only the key fields that both CIR event types share; the caller adds the samples.
template <class Event> Event cirEvent(Input &in) {
    Event e;
    e.ticketId = ticket(in);
    e.cycleIndex = cycle(in);
    // Either an anchor from the shared pool, which can match other events, or an arbitrary number
    // of seconds.
    e.anchorTimeOffsetSec = in.flag() ? Lumo::ticksToSeconds(anchor(in)) : in.number();
    return e;
}

void fillSamples(Input &in, std::array<Lumo::ComplexSample, 8> &samples) {
    for (auto &s : samples) {
        s.real = in.take<int16_t>();
        s.imag = in.take<int16_t>();
    }
}

// Runs as the engine's output callback, so a bad set aborts during the call that produced it.
void checkSet(const lumo::LumoMeasurementSet &set) {
    const lumo::RangeResult &r = set.rangeResult;
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    if (!r.rfChannel || !e.rangeUncMeters || !e.fieldOfViewConfidence) {
        std::abort();
    }
    for (const auto &h : e.aoaHypotheses) {
        if (!h.measEngAzimuthUncertaintyDegrees || !h.measEngElevationUncertaintyDegrees) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every line is formatted into the capture, none written out.
    static const bool quiet = (platform::log::setThreshold(platform::log::Level::Fault), true);
    (void)quiet;
    platform::log::CaptureSink capture;

    Input in(data, size);
    // One bit for each choice: 28, which is 4 + 8 + 16, gives a classifier and a calculator with
    // two answers.
    const uint8_t setup = in.take<uint8_t>();
    std::unique_ptr<lumo::FieldOfViewClassifierInterface> classifier;
    if (setup & 4) {
        classifier = std::make_unique<Classifier>();
    }
    // The engine takes ownership of the classifier, which is null when bit 2 of setup is clear.
    lumo::LumoMeasurementEngine engine(checkSet, std::move(classifier));
    engine.setEngineDefaults({(setup & 1) != 0, (setup & 2) != 0});
    if (setup & 8) {
        auto calculator = std::make_unique<Calculator>();
        if (setup & 16) {
            // One pair comes from the input and may hold any double; the other is fixed. Without
            // this bit the calculator returns no hypotheses.
            calculator->answer = {{in.number(), in.number()}, {90, -45}};
        }
        engine.setAoaHypothesesCalculator(std::move(calculator));
    }

    // Each pass consumes at least the kind byte, so the loop ends even without the cap, which
    // bounds the time spent on one input.
    for (int events = 0; !in.empty() && events < 64; ++events) {
        switch (in.take<uint8_t>() % 7) {
        case 0:
            engine.addRangeResult(rangeResult(in));
            break;
        case 1:
            if (auto local = localEvent(in)) {
                engine.addRangeTimestampEvent(*local);
            }
            break;
        case 2:
            engine.addRangeTimestampEvent(remoteEvent(in));
            break;
        case 3: {
            auto e = cirEvent<lumo::AOACIRDataEvent>(in);
            fillSamples(in, e.centerSamples);
            fillSamples(in, e.verticalSamples);
            fillSamples(in, e.horizontalSamples);
            engine.addAOACIRDataEvent(e);
            break;
        }
        case 4: {
            auto e = cirEvent<lumo::TOACIRDataEvent>(in);
            fillSamples(in, e.samples);
            engine.addTOACIRDataEvent(e);
            break;
        }
        case 5: {
            lumo::RangeResultDebugEvent d;
            // Only the ticket, peer and cycle are set; the rest of the debug event keeps its
            // defaults.
            d.ticketId = ticket(in);
            d.rangeDebugEvent.macAddress = mac(in);
            d.rangeDebugEvent.cycleIndex = cycle(in);
            engine.addRangeResultDebugEvent(d);
            break;
        }
        // Reached for remainder 6: drops a ticket's state in mid-sequence, so later events for it
        // start over.
        default:
            engine.clearState(ticket(in));
            break;
        }
    }
    return 0;
}
