// A program of its own: the internal-build answer is read once per process, so this device must
// be the first one the process asks about.
#include <filesystem>

#include <gtest/gtest.h>

#include "LumoProtobufLogger.h"
#include "platform/device.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(LoggerOnInternalBuild, WritesWithoutAnyDebugSetting) {
    platform::testing::TempStateRoot root;
    platform::setDeviceProperties(
        std::make_shared<platform::DeviceSettings>(platform::Dictionary{{"InternalBuild", platform::Value(true)}}));
    std::filesystem::create_directories(platform::resolvePath("/var/db/ostrand/"));
    {
        lumo::protobuf::Logger logger("/var/db/ostrand/", "ostrand-new-", nullptr);
        EXPECT_TRUE(logger.isEnabled());
        EXPECT_TRUE(logger.logDeviceType(0));
    }
    platform::setDeviceProperties(nullptr);
}

} // namespace
