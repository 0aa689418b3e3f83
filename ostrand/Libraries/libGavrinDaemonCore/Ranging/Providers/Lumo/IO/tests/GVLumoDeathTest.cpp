// The states the controller does not go on from: each ends the process with its reason.
#include <cstdlib>

#include "gvlumo_rig.h"

namespace gvlumotest {
namespace {

class GVLumoDeath : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child's log lines go where the death test reads them.
        setenv("OSTRAND_LOG_STDERR", "1", 1);
    }

    // Runs a rig to the state and waits there; only the child gets this far when it dies.
    static void activate(Rig::Setup setup, LumoState until) {
        Rig rig(std::move(setup));
        rig.activateUntil(until);
        rig.drain();
    }
};

TEST_F(GVLumoDeath, TheSupervisorRefusingTheChipAtTheHandshake) {
    Rig::Setup setup;
    // The start-up, the boot, the two around the configuration, then the handshake.
    setup.supervisorFaults = [](sim::SupervisorFaults &f) {
        f.refusedPropertyWrite = sim::PropertyWriteRefusal{209, 5};
    };
    EXPECT_DEATH(activate(setup, LumoState::Ready),
                 "GVLumo: starting LumoSupervisor check in timer.*Lumo Service Handshake Error. Cannot proceeed. "
                 "Aborting ostrand.*abort with reason: LumoServiceHandshakeError");
}

TEST_F(GVLumoDeath, ARefusedCheckIn) {
    Rig::Setup setup;
    setup.supervisorFaults = [](sim::SupervisorFaults &f) { f.refusedCommands[40] = {}; };
    EXPECT_DEATH(activate(setup, LumoState::Ready),
                 "abort with reason: GVLumo: Failed to check in with LumoSupervisor\\.");
}

TEST_F(GVLumoDeath, AnUnexpectedEventInReady) {
    EXPECT_DEATH(
        {
            Rig rig;
            rig.toReady();
            rig.onQueue([&] { rig.link().setState(GVLumo::Event::BootSuccess); });
        },
        "GVLumo unexpected event while in state: Ready, event: BootSuccess, aborting ostrand.*abort with reason: "
        "GVLumo unexpected event while in state: Ready, event: BootSuccess");
}

} // namespace
} // namespace gvlumotest
