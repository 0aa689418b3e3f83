/*
 * Checks the executable lookup against the running test process, and the reading of bus addresses
 * and object paths from text.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/ipc_dbus.h"

namespace {

using namespace platform::ipc;

TEST(ProcessExecutable, IsReadOnlyForAProcessOfTheCallersUid) {
    const auto pid = static_cast<int32_t>(::getpid());
    const auto uid = static_cast<uint32_t>(::getuid());
    std::string why;
    EXPECT_EQ(executableOfProcess(pid, uid, &why), std::filesystem::read_symlink("/proc/self/exe").string()) << why;

    // The pid now belongs to a process of another user: its executable is not the caller's.
    EXPECT_EQ(executableOfProcess(pid, uid + 1, &why), "");
    // An empty path is the answer to every failure, so the reason is what shows that the uid was
    // the cause.
    EXPECT_NE(why.find("belongs to uid"), std::string::npos) << why;

    // 0 and -5 are turned away before /proc is touched; 0x7ffffff0 is positive, beyond any pid
    // Linux hands out, and so fails when the folder is opened.
    for (int32_t gone : {0, -5, 0x7ffffff0}) {
        // Without this, the reason left by an earlier call would satisfy the check below.
        why.clear();
        EXPECT_EQ(executableOfProcess(gone, uid, &why), "") << gone;
        EXPECT_FALSE(why.empty()) << gone;
    }
}

TEST(BusAddress, NamesTheTwoBusesOrAnAddress) {
    EXPECT_EQ(BusAddress::parse("system").kind, BusAddress::Kind::System);
    EXPECT_EQ(BusAddress::parse("session").kind, BusAddress::Kind::Session);
    const BusAddress at = BusAddress::parse("unix:path=/run/x");
    EXPECT_EQ(at.kind, BusAddress::Kind::Address);
    EXPECT_EQ(at.address, "unix:path=/run/x");
    EXPECT_EQ(busObjectPath("com.quenta.ostrand.rqm.ranging"), "/com/quenta/ostrand/rqm/ranging");
}

} // namespace
