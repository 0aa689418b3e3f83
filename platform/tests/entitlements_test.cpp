/*
 * Parses entitlement lists from property list bytes, matches them against a caller's credentials,
 * and reads the list from a file under strict ownership and mode rules. Parsed entries keep their
 * order, and matching merges the entitlements of those that apply. A bad entry is dropped on its
 * own, whereas bytes that do not hold a list fail as a whole. For a file, such a failure or a
 * refused owner, mode or file kind yields an empty list, so nothing is granted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/entitlements.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace platform;
using ipc::Credentials;
using ipc::EntitlementEntry;

constexpr const char *kRqm = "com.quenta.ostrand.rqm";
constexpr const char *kDiagnostics = "com.quenta.ostrand.diagnostics";

// Builds one entry: the conditions in keys plus an "Entitlements" dictionary. Empty keys make an
// entry without conditions, which applies to everyone.
Value entry(Dictionary keys, Dictionary entitlements) {
    keys.emplace("Entitlements", Value(std::move(entitlements)));
    return Value(std::move(keys));
}

// Goes through encoded bytes, so the tests cover the same parsing as a real list. A failed parse
// is recorded and gives an empty vector, which the caller's size check then catches.
std::vector<EntitlementEntry> parsed(const Array &entries) {
    auto out = ipc::parseEntitlements(*plist::encode(Value(entries)));
    EXPECT_TRUE(out);
    return out ? *out : std::vector<EntitlementEntry>{};
}

TEST(Entitlements, AnEntryAppliesWhenEveryKeyItNamesMatchesAndLaterEntriesWin) {
    const auto entries = parsed({
        entry({}, {{"everyone", Value(1)}}),
        entry({{"UID", Value(1000)}}, {{kRqm, Value(true)}}),
        entry({{"Executable", Value("/usr/bin/ostrand-range")}}, {{kDiagnostics, Value("yes")}}),
        entry({{"UID", Value(1000)}, {"Executable", Value("/usr/bin/ostrand-range")}},
              {{kRqm, Value(0)}, {"everyone", Value(2)}}),
    });
    ASSERT_EQ(entries.size(), 4u);
    const struct {
        const char *name;
        Credentials credentials;
        // For uid 1000 running ostrand-range the four entries apply in turn: everyone = 1, rqm =
        // true, diagnostics = "yes", then the last one replaces rqm with 0 and everyone with 2.
        // Values are kept as written, not turned into bools.
        Dictionary expected;
    } cases[] = {
        {"nobody named", {10, 0, "/bin/other"}, {{"everyone", Value(1)}}},
        {"uid only", {10, 1000, "/bin/other"}, {{"everyone", Value(1)}, {kRqm, Value(true)}}},
        {"executable only", {10, 0, "/usr/bin/ostrand-range"}, {{"everyone", Value(1)}, {kDiagnostics, Value("yes")}}},
        {"both: the later entry replaces, values as written",
         {10, 1000, "/usr/bin/ostrand-range"},
         {{"everyone", Value(2)}, {kRqm, Value(0)}, {kDiagnostics, Value("yes")}}},
        {"unknown executable", {10, 1000, ""}, {{"everyone", Value(1)}, {kRqm, Value(true)}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ipc::entitlementsFor(entries, c.credentials), c.expected) << c.name;
    }
}

TEST(Entitlements, AMistypedEntryIsLeftOutAndNeverGrants) {
    const Dictionary grants{{kRqm, Value(true)}};
    const struct {
        const char *name;
        // Several of these would match uid 1000 if they were converted, such as "1000" or 1000.0.
        // The key "Uid" matters most: if it were merely ignored, the entry would have no condition
        // left and would apply to everyone.
        Value entry;
    } bad[] = {
        {"not a dictionary", Value(Array{})},
        {"negative uid", entry({{"UID", Value(-1)}}, grants)},
        {"uid past 32 bits", entry({{"UID", Value(int64_t{1} << 32)}}, grants)},
        {"uid as a string", entry({{"UID", Value("1000")}}, grants)},
        {"uid as a bool", entry({{"UID", Value(true)}}, grants)},
        {"uid as a double", entry({{"UID", Value(1000.0)}}, grants)},
        {"relative executable", entry({{"Executable", Value("bin/tool")}}, grants)},
        {"executable as data", entry({{"Executable", Value(Data{'/'})}}, grants)},
        {"mistyped key", entry({{"Uid", Value(1000)}}, grants)},
        {"entitlements as an array", Value(Dictionary{{"Entitlements", Value(Array{Value(kRqm)})}})},
        {"no entitlements", Value(Dictionary{{"UID", Value(1000)}})},
    };
    for (const auto &c : bad) {
        std::vector<std::string> problems;
        // The good second entry shows that one bad neighbour does not spoil the list. It names uid
        // 7, so it cannot hide a grant by the bad entry when uid 1000 is checked below.
        auto entries = ipc::parseEntitlements(*plist::encode(Value(Array{c.entry, entry({{"UID", Value(7)}}, grants)})),
                                              nullptr, &problems);
        ASSERT_TRUE(entries) << c.name;
        EXPECT_EQ(entries->size(), 1u) << c.name;
        EXPECT_EQ(problems.size(), 1u) << c.name;
        EXPECT_TRUE(ipc::entitlementsFor(*entries, {1, 1000, "/bin/tool"}).empty()) << c.name;
    }
    // Broken XML, and a valid property list whose top level is a dictionary instead of an array.
    for (const std::string &bytes : {std::string("<plist><dict>"), *plist::encode(Value(Dictionary{}))}) {
        std::string error;
        EXPECT_FALSE(ipc::parseEntitlements(bytes, &error));
        EXPECT_FALSE(error.empty());
    }
}

class EntitlementsFile : public ::testing::Test {
protected:
    // Resolved at each call, after root has redirected the state folder.
    std::string path() const { return resolvePath(ipc::kEntitlementsPath); }
    void write(std::string_view bytes, mode_t mode) {
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        // The path may still hold a file or a folder from an earlier row.
        std::filesystem::remove_all(path());
        std::ofstream(path(), std::ios::binary) << bytes;
        // Set explicitly because the umask can remove bits from the mode a new file gets.
        ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    }
    // Passes the current user as the daemon's uid, since that user owns the files made here.
    size_t entriesRead() { return ipc::readEntitlementsFile(static_cast<uint32_t>(::geteuid())).size(); }

    platform::testing::TempStateRoot root;
    const std::string xml = *plist::encode(Value(Array{entry({}, {{kRqm, Value(true)}})}));
};

TEST_F(EntitlementsFile, OnlyAFileThatOnlyItsOwnerMayWriteIsRead) {
    const struct {
        const char *name;
        // A function, so that each row sets up the path only when its turn comes.
        std::function<void()> make;
        size_t entries;
        // A missing file is normal and stays quiet; a file that is refused logs an error. Modes
        // 0664 and 0646 are refused for the group and other write bits, which 0644 lacks. The
        // binary row grants nothing but still counts as one entry.
        bool logged;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove_all(path()); }, 0, false},
        {"owner-writable XML", [&] { write(xml, 0644); }, 1, false},
        {"binary form", [&] { write(*plist::encode(Value(Array{entry({}, {})}), plist::Format::Binary), 0600); }, 1,
         false},
        {"group-writable", [&] { write(xml, 0664); }, 0, true},
        {"writable by others", [&] { write(xml, 0646); }, 0, true},
        {"not a property list", [&] { write("<plist>", 0644); }, 0, true},
        {"a folder",
         [&] {
             std::filesystem::remove_all(path());
             std::filesystem::create_directories(path());
         },
         0, true},
    };
    for (const auto &c : cases) {
        c.make();
        // A new sink for each row, so an error from an earlier row cannot count for this one.
        log::CaptureSink capture;
        EXPECT_EQ(entriesRead(), c.entries) << c.name;
        EXPECT_EQ(capture.contains(log::Level::Error, "entitlements file"), c.logged) << c.name;
    }
}

TEST_F(EntitlementsFile, AFileOwnedBySomeoneElseThanRootOrTheDaemonReadsAsEmpty) {
    write(xml, 0644);
    const auto self = static_cast<uint32_t>(::geteuid());
    EXPECT_EQ(ipc::readEntitlementsFile(self).size(), 1u);
    // Only a privileged process may give a file away. As root the file goes to uid 4242, and then
    // a daemon with that uid reads it while a root daemon does not; -1 leaves the group as it is.
    if (self == 0) {
        ASSERT_EQ(::chown(path().c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_TRUE(ipc::readEntitlementsFile(0).empty());
        EXPECT_EQ(ipc::readEntitlementsFile(4242).size(), 1u);
    } else {
        // Owned by this user, read by a daemon running as another one.
        EXPECT_TRUE(ipc::readEntitlementsFile(self + 1).empty());
    }
}

TEST_F(EntitlementsFile, AFifoIsRefusedWithoutWaiting) {
    platform::testing::makeFifo(path());
    // Starts at 1 so that a zero afterwards shows that the read really ran.
    size_t entries = 1;
    EXPECT_TRUE(platform::testing::finishesWithoutWaitingOn(path(), [&] { entries = entriesRead(); }));
    EXPECT_EQ(entries, 0u);
}

} // namespace
