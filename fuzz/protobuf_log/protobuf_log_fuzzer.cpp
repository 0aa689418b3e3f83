// Every record builder on inputs whose statuses, session types, channels, packet types, masks,
// sources, shapes and solution statuses come from the fuzzer. Whatever a builder writes must read
// back as a log file in which every enumeration field holds a value the schema declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "LogTestSupport.h"
#include "LumoProtobufLogger.h"
#include "SampleRecords.h"
#include "platform/log.h"

namespace {

using namespace lumo;
using namespace lumo::protobuf::testing;

// Values from the input, zero once it runs out.
class Input {
public:
    // Borrows the bytes without copying them, so the input must outlive this object.
    Input(const uint8_t *data, size_t size) : fData(data), fSize(size) {}

    // Copies at most the bytes that are left over a zeroed value, so a read across the end is
    // partly filled: with the single byte 5 left, a uint16_t comes out as 5 on a little-endian
    // machine. T must be trivially copyable.
    template <class T> T take() {
        T value{};
        const size_t n = std::min(sizeof(T), fSize);
        std::memcpy(&value, fData, n);
        fData += n;
        fSize -= n;
        return value;
    }
    // Spends a whole byte on its lowest bit; exhausted input therefore reads as false, and
    // optional parts are left out.
    bool flag() { return (take<uint8_t>() & 1) != 0; }
    // Two more bytes are read only when the flag is set. Eighths give exact doubles from -4096 to
    // 4095.875, so 20 becomes 2.5, and NaN or infinity cannot arise.
    std::optional<double> maybe() { return flag() ? std::optional<double>(take<int16_t>() / 8.0) : std::nullopt; }
    std::vector<uint8_t> bytes(size_t max) {
        // std::min takes fSize by reference, so the cap is what remains after the length byte was
        // taken. With max 24, a length byte of 30 asks for 30 % 25 = 5 bytes.
        std::vector<uint8_t> out(std::min<size_t>(take<uint8_t>() % (max + 1), fSize));
        for (auto &b : out) {
            b = take<uint8_t>();
        }
        return out;
    }

private:
    const uint8_t *fData;
    size_t fSize;
};

struct Harness {
    std::string root;
    std::unique_ptr<protobuf::Logger> logger;

    Harness() {
        // The builders' error lines for refused values would swamp the run.
        platform::log::setThreshold(platform::log::Level::Fault);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/ostrand-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root = pattern;
        ::setenv("OSTRAND_ROOT", root.c_str(), 1);
        // The logger is given its path without the root, so the matching directory is made under
        // the temporary root before the logger is built.
        std::filesystem::create_directories(root + "/var/db/ostrand");
        logger = std::make_unique<protobuf::Logger>(
            "/var/db/ostrand/", "ostrand-new-",
            std::make_shared<FakeDebugSettings>(protobuf::kProtobufLoggingEnabledKey, platform::Value(true)));
    }
    ~Harness() {
        // Members are destroyed only after this body, so the logger is released by hand before its
        // directory is removed. The error_code overload reports a failed removal without throwing
        // from the destructor.
        logger.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Built on the first input and shared by all later ones. A normal exit destroys it and removes the
// directory; an abort skips that and leaves the log behind.
Harness &harness() {
    static Harness instance;
    return instance;
}

// Starts from sample records and overwrites chosen fields. Values are drawn as they are needed, so
// with a short input the later builders run on zeros.
void runEveryBuilder(protobuf::Logger &logger, Input &in) {
    RangeResult result(static_cast<RangeResultSource>(in.take<int8_t>()), in.take<uint16_t>(),
                       sampleRangeResultEvent(in.take<uint16_t>()), 1.0);
    result.rangeResultEvent.sessionType = in.take<uint8_t>();
    result.rangeResultEvent.aoaHypotheses.resize(in.take<uint8_t>() % 4);
    result.rangeResultEvent.rangeUncMeters = in.maybe();
    result.rangeResultEvent.azimuthPdoaDeg = in.maybe();
    if (in.flag()) {
        result.rfChannel = in.take<uint8_t>();
    }
    logger.logRangeResult(result, in.flag(), in.flag());

    CIRData cir = sampleCirData();
    cir.sessionType = in.take<uint8_t>();
    // Leaves zero to two packets. Added ones copy the first sample packet, or a default packet if
    // the sample has none.
    cir.packets.resize(in.take<uint8_t>() % 3, cir.packets.empty() ? Lumo::RangeCIRPacket{} : cir.packets[0]);
    for (auto &packet : cir.packets) {
        packet.packetType = in.take<uint8_t>();
        packet.rxChainBitMask = in.take<uint8_t>();
        packet.cir.resize(in.take<uint8_t>() % 4);
        packet.connectionDescriptor = in.bytes(24);
    }
    logger.logRangeCIRData(cir);

    logger.logAOACIRDataEvent(sampleAoaCirEvent());
    logger.logTOACIRDataEvent(sampleToaCirEvent());
    RangeResultDebugEvent debug = sampleDebugEvent();
    debug.rangeDebugEvent.sessionType = in.take<uint8_t>();
    logger.logRangeResultDebugEvent(debug);

    RangeTimestampEvent stamp(static_cast<RangeTimestampEvent::Source>(in.take<uint8_t>() % 3), in.maybe(),
                              in.take<uint16_t>(), sampleTimestamps());
    stamp.errorCode = static_cast<Lumo::LumoErrorCode>(in.take<uint16_t>());
    if (in.flag()) {
        // The event may stop short of kChipPayloadOffset or run at most 90 bytes past it.
        stamp.rawLocalEvent = in.bytes(kChipPayloadOffset + 90);
    }
    logger.logLocalP2PTimestampEvent(stamp);
    logger.logRemoteP2PTimestampEvent(stamp);

    LumoSensorFusion::IMUData motion = sampleMotion();
    if (in.flag()) {
        // Zero to five components, so counts on both sides of a quaternion's four occur.
        motion.quaternion.resize(in.take<uint8_t>() % 6);
    }
    auto solution = sampleSolution(static_cast<LumoSensorFusion::SensorFusionStatus>(in.take<int32_t>()));
    auto state = sampleFilterState();
    // The second dimension stays 3, so only a first dimension of 3 leaves the covariance square.
    state.covariance.FastResize(in.take<uint8_t>() % 4, 3);
    auto states = sampleTrackingStates();
    // An assignment evaluates its right side first, so the status is read before the byte that
    // picks the state. The sample list must not be empty, as its size is the divisor.
    states[in.take<uint8_t>() % states.size()].status = in.take<int32_t>();
    const auto measurements = sampleMeasurements();
    logger.logMotionData(motion);
    logger.logSensorFusionInputAndOutputWithMotion(motion, solution, state);
    logger.logSensorFusionInputAndOutputWithMotion_NoInternalState(motion, solution);
    logger.logSensorFusionInputAndOutputWithRangeAndAoA(measurements, solution, states);
    logger.logSensorFusionInputAndOutputWithRangeAndAoA(measurements, solution, state);
    logger.logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(measurements, solution);

    logger.logDeviceType(in.take<int32_t>());
    logger.logMeasurementEngineDefaultsWrites({in.flag(), in.flag()});
    logger.logNotifyServiceCancelOrStop(in.take<uint16_t>(), 1.0);
    const size_t layers = in.take<uint8_t>() % 4;
    // Rows and columns vary separately from 36 to 38, so a table need not be square.
    const size_t rows = 36 + in.take<uint8_t>() % 3;
    const size_t cols = 36 + in.take<uint8_t>() % 3;
    TablesCalculator calculator(in.take<int32_t>(), layers, rows, cols);
    if (in.flag()) {
        calculator.removeTable(in.take<uint8_t>() % kNumOfChannels);
    }
    logger.logCalReverseLUTs(calculator);

    Lumo::RangingConfigCommand config;
    config.session_type = in.take<uint8_t>();
    config.session_role = in.take<uint8_t>();
    logger.logRangeConfigCommand(config);
    // Each call takes two fresh bytes. Braced lists evaluate from left to right, so the two
    // statuses of the range-complete event are read in the order written.
    const auto status = [&] { return static_cast<Lumo::LumoErrorCode>(in.take<uint16_t>()); };
    logger.logRangeConfigResponse({status(), 1});
    logger.logRangeEnableResponse({status(), 2});
    logger.logRangeDisableResponse({status(), 3});
    logger.logRangeDisableCommand({4, in.take<uint8_t>()});
    logger.logGetConfigResponse({status(), {}});
    logger.logSetConfigResponse(Lumo::SetConfigResponse(status(), 1, 2));
    logger.logRangeCompleteEvent({status(), 5, status()});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness &h = harness();
    // The stream appends, so the emptied file takes this input's records from its start.
    if (::truncate(h.logger->path().c_str(), 0) != 0) {
        // Records left from an earlier input would be checked as if they were this one's.
        std::abort();
    }
    Input in(data, size);
    runEveryBuilder(*h.logger, in);

    // The logger is still open here, so the check sees only what has already reached the file.
    const auto file = readLogFile(h.logger->path());
    if (!file) {
        std::abort();
    }
    for (const auto &entry : file->entry()) {
        std::vector<std::string> undeclared;
        collectUndeclaredEnums(entry, undeclared);
        if (!undeclared.empty()) {
            std::fprintf(stderr, "undeclared enumeration value: %s\n", undeclared.front().c_str());
            std::abort();
        }
    }
    return 0;
}
