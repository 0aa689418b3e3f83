/*
 * Follows the point-to-share option file from the preference that names it to the system job it
 * influences. The first test covers turning the setting into a path. The second writes files with
 * chosen contents and modes, reads and applies them directly, then lets a GVSystemRangingClient
 * register its job on a fake stack. In the listed cases an unusable file leaves an error line but
 * does not stop that registration.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "GVFakeRangingStack.h"
#include "GVP2SConfig.h"
#include "GVSystemRangingClient.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Dictionary;
using platform::Value;

TEST(GVP2SConfigPath, FileURLsAndAbsolutePathsResolveUnderTheStateRoot) {
    platform::testing::TempStateRoot root;
    struct Case {
        const char *setting;
        std::optional<std::string> path; // under the root
    };
    const Case cases[] = {
        {"file:///etc/ostrand/p2s.plist", "/etc/ostrand/p2s.plist"},
        {"file://localhost/etc/p2s.plist", "/etc/p2s.plist"},
        {"file:///etc/my%20options.plist", "/etc/my options.plist"},
        {"/etc/p2s.plist", "/etc/p2s.plist"},
        {"etc/p2s.plist", std::nullopt},
        {"file://etc/p2s.plist", std::nullopt},
        {"file:///etc/bad%2", std::nullopt},
        {"file:///etc/nul%00.plist", std::nullopt},
        {"http://host/p2s.plist", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<std::string> path = GVP2SConfigPathFromPreference(c.setting);
        if (c.path) {
            EXPECT_EQ(path, root.path() + *c.path) << c.setting;
        } else {
            EXPECT_FALSE(path) << c.setting;
        }
    }
}

// The option file named by the preference, as each point-to-share caller meets it.
class OptionFile : public ::testing::Test {
public:
    // Writes the file at <root>/p2s.plist and names it, as a file URL or as a path.
    void useFile(const std::string &bytes, mode_t mode, bool asURL = false) {
        // The file is written straight under the root while the setting says /p2s.plist, because
        // settings resolve under the state root.
        const std::string path = root.path() + "/p2s.plist";
        // The stream closes at the end of this statement; chmod then sets the mode exactly, which
        // creation alone would not, since the umask applies there.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(path.c_str(), mode);
        name(asURL ? "file:///p2s.plist" : "/p2s.plist");
    }
    void name(const std::string &setting) {
        // A failed ASSERT returns from this function only; the calling test goes on.
        ASSERT_TRUE(platform::Preferences::suite(kGVPreferencesSuite)->setValue(kGVP2SConfigPlistPathKey, Value(setting)));
    }
    static std::string plist(const Value &value) { return *platform::plist::encode(value); }

protected:
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink log;
};

TEST_F(OptionFile, OnlyATrustedDictionaryIsUsedAndAFailedParseStillRegistersTheSystemJob) {
    const Dictionary good{{GVP2PArgsRangingInterval, Value(250)}};
    // The interval is written before the mask fails.
    const Dictionary failing{{GVP2PArgsRangingInterval, Value(250)}, {GVP2PArgsTxAntennaMask, Value(3)}};
    struct Case {
        const char *what;
        std::function<void(OptionFile &)> setUp;
        bool options;             // a dictionary comes back
        bool applies;             // GVApplyP2SConfigOptions succeeds
        const char *line;         // an error line, or none
        std::optional<uint16_t> interval; // in the system job's request
    };
    const Case cases[] = {
        {"unset", [](OptionFile &) {}, false, true, nullptr, std::nullopt},
        {"missing", [](OptionFile &f) { f.name("file:///nowhere/p2s.plist"); }, false, true, "unreadable",
         std::nullopt},
        {"group-writable", [&](OptionFile &f) { f.useFile(plist(Value(good)), 0664); }, false, true,
         "is writable by group or others", std::nullopt},
        {"others-writable", [&](OptionFile &f) { f.useFile(plist(Value(good)), 0602, true); }, false, true,
         "is writable by group or others", std::nullopt},
        {"not a dictionary", [](OptionFile &f) { f.useFile(plist(Value(platform::Array{Value(1)})), 0644, true); },
         false, true, "does not read as a dictionary", std::nullopt},
        {"not a property list", [](OptionFile &f) { f.useFile("<plist><dict>", 0644); }, false, true,
         "does not read as a dictionary", std::nullopt},
        {"good", [&](OptionFile &f) { f.useFile(plist(Value(good)), 0644, true); }, true, true, nullptr, 250},
        {"failing to parse", [&](OptionFile &f) { f.useFile(plist(Value(failing)), 0600); }, true, false,
         "GVSystemRangingClient failed to parse range enable parameters. Error: ", 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's setting, so a case that sets none really runs without one.
        platform::Preferences::suite(kGVPreferencesSuite)->removeValue(kGVP2SConfigPlistPathKey);
        c.setUp(*this);
        log.clear();
        EXPECT_EQ(GVReadP2SConfigOptions().has_value(), c.options);
        lumo::RangeEnableParameters params;
        platform::ErrorValue error;
        // Having no usable options counts as success with nothing applied; in these cases only the
        // dictionary that fails to parse returns false.
        EXPECT_EQ(GVApplyP2SConfigOptions(params, "dict:\n%@", &error), c.applies);
        if (!c.applies) {
            EXPECT_EQ(error.code, 100);
            EXPECT_EQ(error.localizedDescription(), "got invalid tx_ant_mask.");
        }

        // A new manager and stack per case keep the record at one registration and the ticket at
        // 1.
        GVFakeRangingManager fake;
        auto client = GVSystemRangingClient::create(fake.manager);
        // Lines from the direct calls above must not enter the counts below.
        log.clear();
        client->createSystemJobs();
        ASSERT_EQ(fake.stack->registered.size(), 1u);
        EXPECT_EQ(client->P2SResponderTicket(), 1);
        // In the failing case the interval is 250 too: the value stored before the mask was
        // rejected stays in the request that is registered.
        EXPECT_EQ(fake.stack->registered[0].range_enable_params.interval_ms,
                  c.interval ? c.interval : lumo::defaultPointToShareResponderRequest().range_enable_params.interval_ms);
        // Two rules of 44 equals signs are expected when a dictionary was read, also when parsing
        // it then fails, and none otherwise.
        EXPECT_EQ(log.count(std::string(44, '=')), c.options ? 2u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(platform::log::Level::Error, c.line));
        } else {
            EXPECT_FALSE(log.contains(platform::log::Level::Error, ""));
        }
    }
}

} // namespace
