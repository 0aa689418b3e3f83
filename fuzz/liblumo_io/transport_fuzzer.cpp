// Driver replies, driver events and callbacks, and supervisor replies and reports built from
// arbitrary bytes. Whatever reaches the packet callback must lie within the packet bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "libLumoIO/LumoControllerInterface.h"
#include "libLumoIO/LumoSupervisorInterface.h"
#include "platform/paths.h"
#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/fake_supervisor.h"
#include "platform/testing/temp_root.h"

namespace {

using Lumo::LumoControllerInterface;

// Drives both chip interfaces through fakes: the first input byte picks one of seven entry points
// and the rest becomes the reply, event, report or state passed to it. One connected Harness
// serves every input, so state left by one input carries into the next. Checks sit in the
// callbacks given to the controller and after the supervisor calls, and each aborts on a packet,
// code or payload outside its limits.
void checkPacket(std::vector<uint8_t> &bytes, bool) {
    if (bytes.size() < LumoControllerInterface::kMinPacketLength ||
        bytes.size() > LumoControllerInterface::kMaxPacketLength) {
        std::abort();
    }
}

// Members are built in declaration order: driver has to precede the service that takes it, and
// queue has to precede aop.
struct Harness {
    platform::testing::TempStateRoot root;
    std::shared_ptr<platform::testing::FakeLumoDriver> driver = std::make_shared<platform::testing::FakeLumoDriver>();
    platform::testing::FakeLumoService service{driver};
    platform::testing::FakeSupervisor supervisor;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    LumoControllerInterface lumo{checkPacket};
    LumoSupervisorInterface aop{queue};

    Harness() {
        const std::filesystem::path booter = platform::resolvePath(LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(booter.parent_path());
        // copy_file does not create directories, so the parent is made first, and the library is
        // in place before connect() is called.
        std::filesystem::copy_file(FUZZ_BOOTER_PATH, booter, std::filesystem::copy_options::overwrite_existing);
        lumo.setCrashCallback([](Lumo::_lumoCrashlogDescriptor *) {});
        lumo.setFwStateChangeCallback([](Lumo::FirmwareState state) {
            // The unsigned cast turns a negative value into a large one, so a single comparison
            // checks both ends.
            if (static_cast<uint32_t>(state) > 4) {
                std::abort();
            }
        });
        lumo.setErrorReportCallback([](Lumo::LumoControllerError code, const void *, size_t) {
            if (static_cast<uint32_t>(code) > 12) {
                std::abort();
            }
        });
        // The callbacks are installed before this point, so reports made while connecting are
        // checked as well.
        if (!lumo.connect(queue) || !aop.connectSupervisor()) {
            std::abort();
        }
    }
};

Harness &harness() {
    static Harness *instance = new Harness(); // left alive: exit-time order does not matter
    return *instance;
}

// Missing bytes stay zero: on a little-endian machine the two bytes 0x34, 0x12 give 0x1234.
uint32_t word(const uint8_t *data, size_t size) {
    uint32_t value = 0;
    std::memcpy(&value, data, size < 4 ? size : 4);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Harness &h = harness();
    const uint8_t selector = data[0];
    // With a one-byte input this points just past the end, so it may be passed with size 0 but not
    // read.
    const uint8_t *rest = data + 1;
    const size_t restSize = size - 1;
    const std::vector<uint8_t> bytes(rest, rest + restSize);
    switch (selector % 7) {
    case 0: {
        h.driver->commandReply = bytes;
        const uint8_t command[4] = {0};
        h.lumo.send(command, sizeof(command));
        break;
    }
    case 1:
        LumoControllerInterface::eventCallback(&h.lumo, restSize > 0 ? rest : nullptr, restSize);
        break;
    case 2:
        // The callback receives no length, so the caller has to make sure a whole descriptor is
        // there.
        if (restSize >= platform::LumoDriver::kCrashlogDescriptorSize) {
            LumoControllerInterface::crashHandlerCallback(&h.lumo, rest);
        }
        break;
    case 3:
        LumoControllerInterface::errorReportCallback(&h.lumo, word(rest, restSize), rest, restSize);
        break;
    case 4:
        LumoControllerInterface::fwStateChangeCallback(&h.lumo, word(rest, restSize));
        break;
    case 5: {
        // The reply repeated to reach lengths beyond the supervisor's buffer.
        std::vector<uint8_t> reply;
        // Gives 1 to 16 copies: a first byte of 0x1F gives 16. That byte is also part of the
        // reply.
        const size_t repeats = restSize > 0 ? rest[0] % 16 + 1 : 1;
        for (size_t i = 0; i < repeats; ++i) {
            reply.insert(reply.end(), bytes.begin(), bytes.end());
        }
        // The top bit is independent of the case choice: selectors 5 and 131 both reach this case,
        // but only 131 scripts a failure status along with the reply.
        const auto status = (selector & 0x80) ? static_cast<platform::registry::Status>(0xE00002BC) : 0;
        std::vector<uint8_t> out;
        h.supervisor.script(platform::testing::FakeSupervisor::kCommand, status, reply);
        h.aop.sendCommandToLumo(static_cast<LumoSupervisorCommandType>(40), bytes, out);
        if (out.size() > kLumoSupervisorOutPayloadLengthMax) {
            std::abort();
        }
        h.supervisor.script(platform::testing::FakeSupervisor::kGetProperty, status, reply);
        // out is not cleared after the command, so this call is also tried with a vector already
        // in use.
        h.aop.getLumoProperty(static_cast<LumoSupervisorPropertyType>(213), out);
        if (out.size() > kLumoSupervisorOutPayloadLengthMax) {
            std::abort();
        }
        break;
    }
    case 6: {
        platform::hid::ServiceClient service(1, {});
        platform::hid::Event event{word(rest, restSize), bytes};
        h.aop.onHIDEvent(&service, &event);
        break;
    }
    }
    return 0;
}
