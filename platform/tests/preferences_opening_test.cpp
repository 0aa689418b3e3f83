/*
 * Takes one suite's path through a series of on-disk states and checks, after each, whether the
 * suite can be opened and what its key reads as. A single instance serves every case, so each
 * answer has to follow the file as it is now and not an earlier look at it. A missing file counts
 * as openable, while a file or folder that yields no dictionary does not.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Dictionary;
using platform::Preferences;
using platform::Value;
namespace plist = platform::plist;

// An ofstream creates a file but no folder, so the parents are made first. The temporary stream
// closes at the end of the statement, which puts the bytes in the file before the caller goes on.
void spit(const std::string &path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(PreferencesOpening, OnlyAPresentFileThatGivesNoDictionaryCannotBeOpened) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("com.quenta.test");
    ASSERT_TRUE(prefs);
    const std::string path = prefs->path();
    const Dictionary good{{"k", Value(3)}};
    const struct {
        const char *name;
        std::function<void()> make;
        bool openable;
        std::optional<int64_t> k;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove_all(path); }, true, std::nullopt},
        {"XML dictionary", [&] { plist::writeFile(path, Value(good)); }, true, 3},
        {"binary dictionary", [&] { spit(path, *plist::encode(Value(good), plist::Format::Binary)); }, true, 3},
        {"not a property list", [&] { spit(path, "<plist><dict>"); }, false, std::nullopt},
        {"an array", [&] { spit(path, *plist::encode(Value(platform::Array{}))); }, false, std::nullopt},
        {"a folder",
         [&] {
             std::filesystem::remove_all(path);
             std::filesystem::create_directories(path);
         },
         false, std::nullopt},
        {"repaired",
         [&] {
             std::filesystem::remove_all(path);
             plist::writeFile(path, Value(good));
         },
         true, 3},
    };
    for (const auto &c : cases) {
        // The order matters: each step starts from what the last one left. The last case clears
        // away the folder and expects 3 again, so a failed open must not stick to the instance.
        c.make();
        EXPECT_EQ(prefs->canBeOpened(), c.openable) << c.name;
        EXPECT_EQ(prefs->integerValue("k"), c.k) << c.name;
    }
}

} // namespace
