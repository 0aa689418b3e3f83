/*
 * Loads the built framework libraries into the test process and checks what they offer through
 * exported symbols and through the class table. Each test opens the library it needs before it
 * looks up a symbol or class, and no test closes one, so a library loaded earlier stays loaded.
 * The device data comes from files in a FixtureRoot, which the tests rewrite between calls, so
 * each answer has to follow the files as they are at that moment.
 */
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/nearfield.h"
#include "platform/runtime.h"
#include "platform/testing/fixture_root.h"
#include "platform/wlan.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// The folder is fixed at compile time, so these loads do not depend on OSTRAND_FRAMEWORKS, which
// the last test changes.
std::string standIn(const char *file) { return std::string(OSTRAND_FRAMEWORKS_DIR) + "/" + file; }

} // namespace

TEST(Runtime, LoadsLibrariesAndSaysWhyNot) {
    std::string error;
    EXPECT_FALSE(runtime::open("/nonexistent/Missing.so", runtime::Binding::Lazy, &error));
    EXPECT_NE(error.find("/nonexistent/Missing.so"), std::string::npos) << error;

    void *library = runtime::open(standIn(wlan::kLibraryFile), runtime::Binding::Immediate, &error);
    ASSERT_TRUE(library) << error;
    EXPECT_TRUE(runtime::symbol(library, wlan::kCreateSymbol));
    EXPECT_FALSE(runtime::symbol(library, "NoSuchSymbol"));
    // Checked apart because dlsym on glibc takes a null handle as RTLD_DEFAULT and would search
    // the whole process.
    EXPECT_FALSE(runtime::symbol(nullptr, wlan::kCreateSymbol));
}

TEST(Runtime, FrameworksFillTheClassTableAsTheyLoad) {
    ASSERT_TRUE(runtime::open(standIn("Biometric.so"), runtime::Binding::Lazy));
    EXPECT_TRUE(runtime::lookupClass("QBiometricIdentity"));
    // One letter short of a registered name: the lookup has to match the whole name, not a prefix.
    EXPECT_FALSE(runtime::lookupClass("QBiometricIdentit"));

    ASSERT_TRUE(runtime::open(standIn(nearfield::kFrameworkFile), runtime::Binding::Lazy));
    auto cls =
        std::dynamic_pointer_cast<const nearfield::SecureElementClass>(runtime::lookupClass("QNearFieldSecureElement"));
    ASSERT_TRUE(cls);
    pt::FixtureRoot root;
    EXPECT_FALSE(cls->embeddedSecureElement());
    root.write("nearfield", R"({"embeddedSecureElement": {"serialNumber": "04A1B2"}})");
    ASSERT_TRUE(cls->embeddedSecureElement());
    EXPECT_EQ(cls->embeddedSecureElement()->serialNumber(), "04A1B2");
    root.write("nearfield", R"({"embeddedSecureElement": {}})");
    // An empty object still makes an element, just without a serial number, while a serial number
    // of the wrong type, the 4 below, rejects the whole element.
    EXPECT_EQ(cls->embeddedSecureElement()->serialNumber(), std::nullopt);
    root.write("nearfield", R"({"embeddedSecureElement": {"serialNumber": 4}})");
    EXPECT_FALSE(cls->embeddedSecureElement());
}

TEST(Runtime, WlanClientListsTheFixtureDevices) {
    void *library = runtime::open(standIn(wlan::kLibraryFile), runtime::Binding::Immediate);
    ASSERT_TRUE(library);
    // A symbol comes back untyped, so nothing checks these casts: the function types must match
    // what the library exports.
    auto create = reinterpret_cast<wlan::CreateFunction>(runtime::symbol(library, wlan::kCreateSymbol));
    auto copy = reinterpret_cast<wlan::CopyDevicesFunction>(runtime::symbol(library, wlan::kCopyDevicesSymbol));
    ASSERT_TRUE(create && copy);
    pt::FixtureRoot root;
    EXPECT_EQ(create(nullptr, 0), nullptr);
    root.write("wlan", R"({"devices": [{"name": "wlan0"}, {"name": "wlan1"}]})");
    // The caller owns both the client and the copied array, hence the unique_ptrs.
    std::unique_ptr<wlan::Client> client(create(nullptr, 0));
    ASSERT_TRUE(client);
    std::unique_ptr<Array> devices(copy(client.get()));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 2u);
    root.write("wlan", R"({"devices": {}})");
    EXPECT_EQ(create(nullptr, 0), nullptr);

    // Without the file (or with a bad one, which counts as none), the machine's wireless devices.
    root.writeFile("sys/class/ieee80211/phy1/index", "1\n");
    // Written after phy1, yet expected first below: the list does not follow the order of
    // creation.
    root.writeFile("sys/class/ieee80211/phy0/index", "0\n");
    // True has to come first: that pass uses the bad file left from above, and the next one
    // removes it for good.
    for (bool withBadFile : {true, false}) {
        if (!withBadFile) {
            root.remove("wlan");
        }
        std::unique_ptr<wlan::Client> machine(create(nullptr, 0));
        ASSERT_TRUE(machine);
        std::unique_ptr<Array> phys(copy(machine.get()));
        EXPECT_EQ(*phys, (Array{Dictionary{{"name", Value("phy0")}}, Dictionary{{"name", Value("phy1")}}}));
    }
}

TEST(Runtime, TheFrameworksFolderIsASetting) {
    pt::FixtureRoot root;
    const char *previous = std::getenv("OSTRAND_FRAMEWORKS");
    // Copied at once, since the calls below may invalidate the pointer from getenv; afterwards
    // `previous` only tells unset from empty.
    std::string saved = previous ? previous : "";
    ::unsetenv("OSTRAND_FRAMEWORKS");
    EXPECT_EQ(runtime::frameworksFolder(), root.path() + "/usr/lib/ostrand/frameworks");
    ::setenv("OSTRAND_FRAMEWORKS", "/opt/frameworks", 1);
    EXPECT_EQ(runtime::frameworkPath("NearField.so"), "/opt/frameworks/NearField.so");
    if (previous) {
        ::setenv("OSTRAND_FRAMEWORKS", saved.c_str(), 1);
    } else {
        ::unsetenv("OSTRAND_FRAMEWORKS");
    }
}
