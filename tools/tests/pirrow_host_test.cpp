/*
 * Runs the host program on the bundle and compares the JSON it prints, character for character,
 * with the expected text. The first test varies the paired-devices file under a temporary root and
 * sees whether the bundle's step asks to run, what its screen holds and what a press reports. The
 * second gives the host folders it cannot load, and then checks where it looks when no bundle is
 * named.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"
#include "platform/testing/temp_root.h"

namespace {

// The expected results begin with this text, which is handed to runHost along with the program.
HostRun host(std::vector<std::string> args) {
    return runHost(PIRROW_HOST_TOOL, R"({"controllerNeedsToRun")", std::move(args));
}

void writePairedDevices(const std::string &root, const std::string &json) {
    const std::string folder = root + "/etc/ostrand/platform";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/paired-devices.json") << json;
}

TEST(PirrowHost, RunsTheStepForAWatchWithTheCapability) {
    platform::testing::TempStateRoot root;
    const std::string image = std::string(PIRROW_BUNDLE) + "/Resources/Images/Screen-Pimlo.png";
    // The keys stand in alphabetical order because the result is compared as text, where another
    // order would fail.
    const std::string screen = R"("screen":{"button":"Continue","detail":"Your watch can keep the time on its )"
                               R"(display while your wrist is down. The display dims to save power and )"
                               R"(brightens when you raise your wrist.","image":{"bundle":"com.quenta.pirrow",)"
                               R"("name":"Screen-Pimlo","path":")" +
                               image + R"("},"style":66,"title":"Always On"})";
    // No file and an active watch without the capability both give false, and then --press changes
    // nothing and no screen is printed. The last two cases write the capability's identifier in
    // small and in capital letters, and both must match. Only the pressed run has something in
    // "told".
    const struct {
        const char *devices; // null: no file
        std::vector<std::string> args;
        std::string result;
    } cases[] = {
        {nullptr, {}, R"({"controllerNeedsToRun":false})"},
        {R"([{"name": "W", "active": true, "capabilities": []}])", {"--press"}, R"({"controllerNeedsToRun":false})"},
        {R"([{"name": "W", "active": true, "capabilities": ["6aabb66b-8e1b-4cab-8fc4-ac577ba0afb0"]}])",
         {},
         R"({"controllerNeedsToRun":true,"pressed":false,)" + screen + R"(,"told":[]})"},
        {R"([{"name": "W", "active": true, "capabilities": ["6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB0"]}])",
         {"--press"},
         R"({"controllerNeedsToRun":true,"pressed":true,)" + screen + R"(,"told":["pimloControllerDone"]})"},
    };
    for (const auto &c : cases) {
        // The file of the previous case must go, or a case without one would still find a watch.
        std::filesystem::remove_all(root.path() + "/etc");
        if (c.devices) {
            writePairedDevices(root.path(), c.devices);
        }
        std::vector<std::string> args{"--root", root.path(), "--bundle", PIRROW_BUNDLE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun run = host(args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.result, c.result) << run.output;
    }
}

TEST(PirrowHost, RefusesWhatIsNoLoadableBundle) {
    platform::testing::TempStateRoot root;
    const std::string bundle = root.path() + "/Fake.bundle";
    std::filesystem::create_directories(bundle);
    // This bundle is well formed up to the library it names, which does not exist, so the host
    // gets as far as the dynamic loader.
    std::ofstream(bundle + "/bundle.plist") << R"(<plist version="1.0"><dict><key>BundleExecutable</key>)"
                                               R"(<string>libmissing.so</string></dict></plist>)";
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--bundle", root.path() + "/none"}, 1, "no bundle folder"},
        {{"--bundle", root.path()}, 1, "names no BundleExecutable"},
        {{"--bundle", bundle}, 1, "libmissing.so: cannot open shared object file"},
        {{"--what"}, 2, "usage:"},
    };
    for (const auto &c : cases) {
        const HostRun run = host(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // A refused run must leave the result empty, so that nobody takes an error for an answer.
        EXPECT_EQ(run.result, "");
    }

    // Without --bundle, the bundle beside the program comes before the build's.
    const std::string copy = root.path() + "/bin/pirrow-host";
    // This makes bin as well, which has to exist before the program is copied into it. The bundle
    // folder stays empty, so the error that names it proves that the host tried it first.
    std::filesystem::create_directories(root.path() + "/bin/pirrow.bundle");
    std::filesystem::copy_file(PIRROW_HOST_TOOL, copy);
    const HostRun beside = runHost(copy, "{", {});
    EXPECT_EQ(beside.status, 1) << beside.output;
    EXPECT_NE(beside.output.find("/bin/pirrow.bundle: bundle.plist names no BundleExecutable"), std::string::npos)
        << beside.output;
}

} // namespace
