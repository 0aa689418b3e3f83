// Chip packets of 4 to 112 bytes from arbitrary bytes, into the communication manager's receive
// path: decoded (with a listener, so the event decoders run), in raw mode, while a firmware load
// waits for its UWB init done, and while a calibration push waits for its confirmations.
//
// Input: one byte choosing the mode, then packets, each a byte (bit 7: delivered as a response;
// the rest: the packet's size past 4, modulo 109) and the packet's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "LumoCommunicationMgr.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/temp_root.h"
#include "test_booter.h"

namespace {

class NoEvents : public Lumo::LumoEventInterface {
public:
    void onTimeSync(const Lumo::TimeSyncEvent &) override {}
    void onRangeResultEvent(const Lumo::RangeResultEvent &) override {}
    void onRangeCompleteEvent(const Lumo::RangeCompleteEvent &) override {}
    void onRangeDebugEvent(const Lumo::RangeDebugEvent &) override {}
    void onRangeCIREvent(const Lumo::RangeCIREvent &) override {}
    void onLogBufferDataEvent(const std::vector<uint8_t> &) override {}
    void onFactoryTestCommandComplete(const Lumo::FactoryTestCommandCompleteEvent &) override {}
};

// A supervisor that takes every property write and keeps nothing, so that runs leave nothing
// behind.
class ForgetfulSupervisor : public platform::registry::UserClientHandler {
public:
    platform::registry::Status callMethod(uint32_t, std::span<const uint64_t>, std::span<const uint8_t>,
                                          std::vector<uint8_t> &output, size_t capacity) override {
        output.assign(capacity > 0 ? 1 : 0, 0);
        return platform::registry::kSuccess;
    }
};

platform::registry::Registration registerSupervisor() {
    platform::registry::ServiceDescription description;
    description.name = "lumo-supervisor";
    description.className = "QuentaSPUInterface";
    description.openUserClient = [](uint32_t, platform::registry::Status &status) {
        status = platform::registry::kSuccess;
        return std::make_unique<ForgetfulSupervisor>();
    };
    return platform::registry::registerService(std::move(description));
}

Lumo::LumoCommunicationWaits noWaits() {
    Lumo::LumoCommunicationWaits waits;
    waits.response = std::chrono::milliseconds(0);
    waits.uwbInitDone = std::chrono::milliseconds(0);
    waits.calibrationEvent = std::chrono::milliseconds(0);
    return waits;
}

struct Packet {
    std::vector<uint8_t> bytes;
    bool isResponse;
};

struct Harness {
    platform::testing::TempStateRoot root;
    std::shared_ptr<platform::testing::FakeLumoDriver> driver = std::make_shared<platform::testing::FakeLumoDriver>();
    platform::testing::FakeLumoService service{driver};
    platform::registry::Registration supervisor = registerSupervisor();
    std::shared_ptr<NoEvents> listener = std::make_shared<NoEvents>();
    Lumo::LumoCommunicationMgr manager{{},      listener, false,    0, [](Lumo::DebugManagerEvent) {},
                                       nullptr, false,    noWaits()};
    TestBooterScript *script = nullptr;
    std::vector<Packet> pending; // delivered from inside the booter's call

    Harness() {
        // Every packet is logged; the lines would cost more than the packets.
        platform::log::setThreshold(platform::log::Level::Fault);
        if (std::FILE *sink = std::freopen("/dev/null", "w", stdout); sink == nullptr) {
            std::abort();
        }
        const std::filesystem::path booter = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(booter.parent_path());
        std::filesystem::copy_file(FUZZ_BOOTER_PATH, booter, std::filesystem::copy_options::overwrite_existing);
        if (!manager.connect(false, false)) {
            std::abort();
        }
        void *library = dlopen(booter.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        auto *instance =
            reinterpret_cast<decltype(&TestBooterScriptInstance)>(dlsym(library, "TestBooterScriptInstance"));
        script = instance();
        dlclose(library);
        script->calibrationStatus = 3; // two confirmations awaited
        script->hookContext = this;
    }

    void deliver(const std::vector<Packet> &packets) {
        for (Packet packet : packets) {
            manager.packetReceived(packet.bytes, packet.isResponse);
        }
    }
    static void deliverPending(void *context) {
        auto *self = static_cast<Harness *>(context);
        self->deliver(self->pending);
        self->pending.clear();
    }
};

Harness &harness() {
    static Harness *instance = new Harness(); // left alive: exit-time order does not matter
    return *instance;
}

std::vector<Packet> packetsOf(const uint8_t *data, size_t size) {
    std::vector<Packet> packets;
    size_t at = 0;
    while (at < size) {
        const uint8_t head = data[at++];
        const size_t wanted = 4 + (head & 0x7F) % 109;
        const size_t length = std::min(wanted, size - at);
        if (length < 4) {
            break;
        }
        packets.push_back({std::vector<uint8_t>(data + at, data + at + length), (head & 0x80) != 0});
        at += length;
    }
    return packets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Harness &h = harness();
    const std::vector<Packet> packets = packetsOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        h.deliver(packets);
        break;
    case 1: {
        h.manager.setRawMode(true);
        h.deliver(packets);
        std::vector<uint8_t> buffer(512);
        size_t length = 0;
        while (h.manager.receiveRawBinary(buffer.data(), buffer.size(), &length, 0) == 0) {
            // Records of 4 to 112 bytes, back to back.
            for (size_t at = 0; at < length; at += 1 + buffer[at]) {
                if (buffer[at] < 4 || buffer[at] > 112 || at + 1 + buffer[at] > length) {
                    std::abort();
                }
            }
        }
        h.manager.setRawMode(false);
        break;
    }
    case 2: {
        h.pending = packets;
        h.script->onBoot = &Harness::deliverPending;
        Lumo::LumoBootReport report;
        (void)h.manager.loadFirmware(true, report);
        h.script->onBoot = nullptr;
        break;
    }
    default:
        h.pending = packets;
        h.script->onSendCal = &Harness::deliverPending;
        (void)h.manager.pushCalibration(3, 0, 0);
        h.script->onSendCal = nullptr;
        break;
    }
    h.pending.clear();
    // Responses nobody waited for are let go, one a look.
    for (size_t i = 0; i < packets.size(); ++i) {
        (void)h.manager.waitForResponse(0xFFFF, 0xFF, std::chrono::milliseconds(0));
    }
    return 0;
}
