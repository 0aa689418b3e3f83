#include "platform/preferences.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/plist.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Preferences;
using platform::Value;

TEST(Preferences, TypedReadsSayAbsentForMissingKeysAndOtherKinds) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("com.quenta.ostrand");
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->path(), root.path() + "/var/lib/ostrand/preferences/com.quenta.ostrand.plist");
    ASSERT_TRUE(prefs->setValue("flag", Value(true)));
    ASSERT_TRUE(prefs->setValue("count", Value(5)));
    ASSERT_TRUE(prefs->setValue("ratio", Value(1.5)));
    ASSERT_TRUE(prefs->setValue("name", Value("EU")));
    ASSERT_TRUE(prefs->setValue("blob", Value(Data{1, 2})));
    ASSERT_TRUE(prefs->setValue("list", Value(Array{Value(1)})));
    ASSERT_TRUE(prefs->setValue("map", Value(Dictionary{{"k", Value("v")}})));

    EXPECT_EQ(prefs->boolValue("flag"), true);
    EXPECT_EQ(prefs->integerValue("count"), 5);
    EXPECT_EQ(prefs->doubleValue("ratio"), 1.5);
    EXPECT_EQ(prefs->integerValue("ratio"), 1); // numbers read as any number type
    EXPECT_EQ(prefs->boolValue("count"), true);
    EXPECT_EQ(prefs->stringValue("name"), "EU");
    EXPECT_EQ(prefs->dataValue("blob"), (Data{1, 2}));
    EXPECT_EQ(prefs->arrayValue("list"), (Array{Value(1)}));
    EXPECT_EQ(prefs->dictionaryValue("map"), (Dictionary{{"k", Value("v")}}));

    EXPECT_FALSE(prefs->boolValue("absent"));
    EXPECT_FALSE(prefs->boolValue("name"));
    EXPECT_FALSE(prefs->integerValue("blob"));
    EXPECT_FALSE(prefs->stringValue("count"));
    EXPECT_FALSE(prefs->dataValue("name"));
    EXPECT_FALSE(prefs->arrayValue("map"));
    EXPECT_FALSE(prefs->dictionaryValue("list"));

    ASSERT_TRUE(prefs->removeValue("count"));
    EXPECT_FALSE(prefs->value("count"));
    // What was written is on disk, not only in memory.
    Dictionary onDisk = platform::plist::readDictionary(prefs->path());
    EXPECT_EQ(onDisk.size(), 6u);
    EXPECT_EQ(onDisk.at("name"), Value("EU"));
}

TEST(Preferences, RefusesWhatIsNoSuiteAndWhatHasNoForm) {
    platform::testing::TempStateRoot root;
    for (const char *name : {"", ".", "..", "../etc/passwd", "a/b"}) {
        EXPECT_FALSE(Preferences::suite(name)) << name;
    }
    auto prefs = Preferences::suite("s");
    EXPECT_FALSE(prefs->setValue("k", Value()));
    EXPECT_FALSE(prefs->setValue("k", Value(platform::ErrorValue{"d", 1, nullptr})));
    EXPECT_FALSE(prefs->value("k"));
    EXPECT_FALSE(std::filesystem::exists(prefs->path()));
}

TEST(Preferences, OneInstancePerSuiteAndRoot) {
    platform::testing::TempStateRoot root;
    auto a = Preferences::suite("s");
    EXPECT_EQ(a, Preferences::suite("s"));
    EXPECT_NE(a, Preferences::suite("t"));
    platform::testing::TempStateRoot other;
    EXPECT_NE(a, Preferences::suite("s"));
}

TEST(Preferences, ObserversHearOwnWritesAndOtherProcessesChanges) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    std::vector<std::pair<std::string, std::optional<Value>>> heard;
    uint64_t token = prefs->addObserver(
        "k", [&](const std::string &key, const std::optional<Value> &v) { heard.emplace_back(key, v); });
    ASSERT_TRUE(prefs->setValue("k", Value(1)));
    ASSERT_TRUE(prefs->setValue("k", Value(1))); // no change, no call
    ASSERT_TRUE(prefs->setValue("other", Value(2)));
    ASSERT_TRUE(prefs->removeValue("k"));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].second, Value(1));
    EXPECT_FALSE(heard[1].second);

    // Another process replaces the file.
    ASSERT_TRUE(platform::plist::writeFile(prefs->path(), Value(Dictionary{{"k", Value("theirs")}})));
    EXPECT_TRUE(prefs->synchronize());
    EXPECT_FALSE(prefs->synchronize());
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].second, Value("theirs"));
    EXPECT_FALSE(prefs->value("other"));

    // A plain read notices too.
    ASSERT_TRUE(platform::plist::writeFile(prefs->path(), Value(Dictionary{{"k", Value("again")}})));
    EXPECT_EQ(prefs->stringValue("k"), "again");
    EXPECT_EQ(heard.size(), 4u);

    prefs->removeObserver(token);
    ASSERT_TRUE(prefs->setValue("k", Value(3)));
    EXPECT_EQ(heard.size(), 4u);
}

TEST(Preferences, CorruptSuiteReadsEmptyAndIsKeptAsideOnWrite) {
    // A file that is no property list, and a sound one that holds no dictionary: both read as
    // an empty suite, so neither may be overwritten unseen.
    for (const char *contents : {"garbage", "<plist><array><integer>1</integer></array></plist>"}) {
        platform::testing::TempStateRoot root;
        auto prefs = Preferences::suite("s");
        std::filesystem::create_directories(std::filesystem::path(prefs->path()).parent_path());
        std::ofstream(prefs->path()) << contents;
        EXPECT_TRUE(prefs->allValues().empty()) << contents;
        ASSERT_TRUE(prefs->setValue("k", Value(true))) << contents;
        EXPECT_TRUE(std::filesystem::exists(prefs->path() + ".corrupt")) << contents;
        std::ifstream aside(prefs->path() + ".corrupt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), contents);
        EXPECT_EQ(platform::plist::readDictionary(prefs->path()), (Dictionary{{"k", Value(true)}})) << contents;
    }
}

TEST(Preferences, ConcurrentWritersLoseNoKey) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                prefs->setValue("k" + std::to_string(t) + "_" + std::to_string(i), Value(i));
                prefs->value("k0_0");
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(platform::plist::readDictionary(prefs->path()).size(), 40u);
}

} // namespace
