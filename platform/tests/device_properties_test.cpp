/*
 * Reads device properties through a settings file under a temporary state root and checks what is
 * answered when that file is absent, complete, mistyped, corrupt or a FIFO. Tests that use the
 * shared properties reset them with setDeviceProperties(nullptr) once the root and file are in
 * place, so that the next deviceProperties() call answers from that state. The last table maps
 * product types to device types and battery case numbers without touching a file.
 */
#include "platform/device.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/device_type.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::DeviceType;
using platform::Dictionary;
using platform::Value;

TEST(DeviceProperties, WithoutSettingsTheDeviceIsASupportedW301) {
    platform::testing::TempStateRoot root;
    platform::setDeviceProperties(nullptr);
    auto props = platform::deviceProperties();
    EXPECT_EQ(props->query("ProductType"), Value(platform::kDefaultProductType));
    EXPECT_EQ(props->query("InternalBuild"), Value(false));
    EXPECT_TRUE(props->query(platform::kSupportedPlatformQuestion));
    // A key without a default has no answer, unlike InternalBuild, which answers false.
    EXPECT_FALSE(props->query("SerialNumber"));
    EXPECT_EQ(platform::currentDeviceType(), DeviceType::W301);
}

TEST(DeviceProperties, SettingsFileAnswersAndPassesFurtherKeysThrough) {
    platform::testing::TempStateRoot root;
    ASSERT_TRUE(platform::plist::writeFile(platform::resolvePath(platform::kDeviceSettingsPath),
                                           Value(Dictionary{{"ProductType", Value("M531")},
                                                            {"InternalBuild", Value(true)},
                                                            {"SupportsLumo", Value(false)},
                                                            {"SerialNumber", Value("C0FFEE")}})));
    // The reset comes after the write; properties loaded earlier could still hold answers from
    // another root.
    platform::setDeviceProperties(nullptr);
    auto props = platform::deviceProperties();
    EXPECT_EQ(props->query("InternalBuild"), Value(true));
    EXPECT_EQ(props->query("SerialNumber"), Value("C0FFEE"));
    EXPECT_EQ(props->query("SupportsLumo"), Value(false));
    EXPECT_FALSE(props->query(platform::kSupportedPlatformQuestion)); // no answer at all, not "false"
    EXPECT_EQ(platform::currentDeviceType(), DeviceType::M531);
}

TEST(DeviceProperties, KeysOfTheWrongKindFallBackToTheirDefaults) {
    // Both values have the wrong kind: a number for the product type, and text where a bool
    // belongs. The text "no" is therefore not read as a refusal, and the supported-platform
    // question is still answered with true.
    platform::DeviceSettings props(Dictionary{{"ProductType", Value(7)}, {"SupportsLumo", Value("no")}});
    EXPECT_EQ(props.query("ProductType"), Value(platform::kDefaultProductType));
    EXPECT_TRUE(props.query(platform::kSupportedPlatformQuestion));
}

TEST(DeviceProperties, CorruptSettingsFileGivesTheDefaults) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath(platform::kDeviceSettingsPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The key has no value after it, so the property list is malformed. The temporary stream
    // closes at the end of the statement, which puts the text on disk before fromFile reads it.
    std::ofstream(path) << "<plist><dict><key>ProductType</key></dict></plist>";
    auto props = platform::DeviceSettings::fromFile(path);
    EXPECT_EQ(props->query("ProductType"), Value(platform::kDefaultProductType));
    EXPECT_TRUE(props->query(platform::kSupportedPlatformQuestion));
}

TEST(DeviceProperties, FifoAtTheSettingsPathGivesTheDefaultsAtOnce) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath(platform::kDeviceSettingsPath);
    platform::testing::makeFifo(path);
    // Declared outside the lambda so that the result can be checked after the timed call.
    std::shared_ptr<platform::DeviceSettings> props;
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
    // here.
    ASSERT_TRUE(
        platform::testing::finishesWithoutWaitingOn(path, [&] { props = platform::DeviceSettings::fromFile(path); }));
    EXPECT_EQ(props->query("ProductType"), Value(platform::kDefaultProductType));
}

// A value that is present but not known, such as "X999" or the number 3, gives Other; only an
// absent value gives Unknown. Neither has a battery case number.
TEST(DeviceType, ProductTypeTable) {
    const struct {
        std::optional<Value> productType;
        DeviceType expected;
        std::optional<std::string> batteryCase;
    } cases[] = {
        {Value("W301"), DeviceType::W301, "BC-W301"}, {Value("M521"), DeviceType::M521, "BC-M521"},
        {Value("M531"), DeviceType::M531, "BC-M531"}, {Value("X999"), DeviceType::Other, std::nullopt},
        {Value(3), DeviceType::Other, std::nullopt},  {std::nullopt, DeviceType::Unknown, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::deviceTypeForProductType(c.productType), c.expected)
            << (c.productType ? c.productType->description() : "absent");
        // Looks up by the expected type, so a failure here points at the battery case table alone.
        EXPECT_EQ(platform::batteryCaseModelNumber(c.expected), c.batteryCase);
    }
}

} // namespace
