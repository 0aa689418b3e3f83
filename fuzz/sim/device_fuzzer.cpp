// Chip commands through the driver, and supervisor commands, property writes and property reads
// through the user client, from arbitrary bytes: the simulated device answers each without
// reading past what it was given and without ending the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/dispatch.h"
#include "platform/lumo_driver.h"
#include "platform/registry.h"
#include "sim/chip.h"
#include "sim/supervisor.h"

namespace {

// Sends each input as one call into a simulated chip and supervisor, built once and kept for the
// whole process, so state left by one input can meet the next. The first byte chooses between a
// driver command and three kinds of user-client call. For those three the second byte selects a
// type number. Results are not compared: the run looks only for crashes and hangs.
struct Harness {
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::Supervisor> supervisor;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    std::shared_ptr<platform::LumoDriver> driver;
    std::shared_ptr<platform::registry::UserClient> connection;

    // The chip comes first because the supervisor is created from it. A failed lookup aborts,
    // since no input could run without the driver and the connection. The queue is set before the
    // chip boots.
    Harness() {
        sim::Chip::Options options;
        options.eventDelay = std::chrono::milliseconds(0);
        chip = sim::Chip::create(options);
        supervisor = sim::Supervisor::create(chip);
        auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo"));
        std::shared_ptr<platform::registry::DriverEntry> child;
        std::shared_ptr<platform::registry::DriverPlugIn> plugIn;
        if (!service || service->firstChild(child) != 0 ||
            child->createPlugIn(platform::kLumoDriverPlugInType, plugIn) != 0) {
            std::abort();
        }
        driver = plugIn->queryInterface(platform::kLumoDriverInterfaceID);
        auto aop = platform::registry::getMatchingService(platform::registry::nameMatching("lumo-supervisor"));
        if (!driver || !aop || aop->openUserClient(0, connection) != 0) {
            std::abort();
        }
        driver->setDispatchQueue(queue);
        uint32_t driverState = 0;
        uint32_t statusRegister = 0;
        chip->boot(driverState, statusRegister);
    }
};

Harness &harness() {
    static Harness *instance = new Harness(); // left alive: exit-time order does not matter
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Two bytes are needed for the selectors and for the range starting at data + 2.
    if (size < 2) {
        return 0;
    }
    Harness &h = harness();
    const std::vector<uint8_t> rest(data + 2, data + size);
    std::vector<uint8_t> reply(1024, 0);
    switch (data[0] % 4) {
    case 0: {
        // Here the second byte belongs to the command, which therefore has at least one byte.
        const std::vector<uint8_t> command(data + 1, data + size);
        uint64_t length = 0;
        h.driver->performCommand(command.data(), command.size(), reply.data(), 112, &length);
        break;
    }
    case 1: {
        // Gives 33 to 41: byte 20 leaves 2, so type 35.
        const uint64_t type = 33 + data[1] % 9; // the supervisor's commands
        size_t replySize = reply.size();
        h.connection->callMethod(sim::Supervisor::kCommand, {&type, 1}, rest, reply.data(), &replySize);
        break;
    }
    case 2: {
        // Gives 209 to 213: byte 7 leaves 2, so type 211.
        const uint64_t type = 209 + data[1] % 5; // its properties
        h.connection->callMethod(sim::Supervisor::kSetProperty, {&type, 1}, rest, nullptr, nullptr);
        break;
    }
    default: {
        // The same range as for writes, so a read can ask for a property an earlier input set. The
        // payload is not passed on.
        const uint64_t type = 209 + data[1] % 5;
        size_t replySize = reply.size();
        h.connection->callMethod(sim::Supervisor::kGetProperty, {&type, 1}, {}, reply.data(), &replySize);
        break;
    }
    }
    return 0;
}
