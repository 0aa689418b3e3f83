/*
 * Writes small bundles under a temporary state root and checks what Bundle and StringTable read
 * from them. A shared fixture supplies language tables, a damaged table and images, from which the
 * tests choose a language, look up texts and resolve image names. Further tests find a bundle by
 * an address in a loaded library, read the executable and class from property lists, and decode
 * tables straight from text. Many cases are refusals, in which a lookup must give the key, an
 * empty string or no value.
 */
#include "platform/bundle.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Bundle;
using platform::Dictionary;
using platform::Value;

// An ofstream does not create folders, so the parents are made first; otherwise the file would
// silently not be written.
void writeText(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

void writeTable(const std::string &path, Dictionary entries) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(platform::plist::writeFile(path, Value(std::move(entries))));
}

// A bundle with en, fr and pt-BR tables, a damaged table and two images.
std::string makeFixture(const std::string &root) {
    const std::string path = root + "/Fixture.bundle";
    // Nothing has created the bundle's folder yet, so this relies on writeFile to make it.
    EXPECT_TRUE(platform::plist::writeFile(path + "/bundle.plist",
                                           Value(Dictionary{{"BundleIdentifier", Value("com.quenta.fixture")}})));
    // COUNT is a number on purpose: lookups must treat it as absent and log it, while HELLO in the
    // same table stays usable.
    writeTable(path + "/Resources/en/T.strings", {{"HELLO", Value("Hello")}, {"COUNT", Value(3)}});
    writeTable(path + "/Resources/fr/T.strings", {{"HELLO", Value("Bonjour")}});
    writeTable(path + "/Resources/pt-BR/T.strings", {{"HELLO", Value("Olá")}});
    // The key has no value and neither the dictionary nor the plist is closed, so the table cannot
    // be parsed.
    writeText(path + "/Resources/en/Broken.strings", "<plist><dict><key>A</key>");
    writeText(path + "/Resources/Images/Compass/Dot.png", "png");
    writeText(path + "/Resources/Images/Top.png", "png");
    // An image that exists outside the bundle, the target of the absolute name tried in the image
    // test.
    writeText(root + "/Outside.png", "png");
    return path;
}

TEST(Bundle, IdentifierLocalizationsAndTheLanguageChoice) {
    platform::testing::TempStateRoot root;
    auto bundle = Bundle::atPath(makeFixture(root.path()));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), "com.quenta.fixture");
    // Images lies beside the language folders under Resources but is not listed as a language.
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "fr", "pt-BR"}));
    // The languages are tried in order, each by its full tag and then by its base. So {"de",
    // "fr-FR"} finds nothing for de, then drops fr-FR to fr. pt-PT does not settle for its sibling
    // pt-BR and, with no pt folder, ends at en, as an empty list does. "../en" and "Images" show
    // that a name is matched against the localizations and not used as a path.
    const struct {
        std::vector<std::string> languages;
        const char *expected;
    } cases[] = {
        {{"fr"}, "fr"}, {{"fr-CA"}, "fr"}, {{"pt-BR"}, "pt-BR"}, {{"pt-PT"}, "en"},  {{"de", "fr-FR"}, "fr"},
        {{"fa"}, "en"}, {{}, "en"},        {{"../en"}, "en"},    {{"Images"}, "en"}, {{"pt-BR", "fr"}, "pt-BR"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bundle->localizationFor(c.languages), c.expected) << ::testing::PrintToString(c.languages);
    }
    EXPECT_FALSE(Bundle::atPath(root.path() + "/missing"));
}

TEST(Bundle, TablesGiveTheirTextsAndTheKeyForEverythingElse) {
    platform::testing::TempStateRoot root;
    auto bundle = Bundle::atPath(makeFixture(root.path()));
    // Capture has to start before the first lookup, because a table's faults are logged when it is
    // first read.
    platform::log::CaptureSink capture;
    // An entry that is missing or not a string gives the passed value, or the key if that value is
    // empty: MISSING comes back as "fallback" in one case and as "MISSING" in another. A damaged,
    // absent or path-like table name ends the same way, without an error for the caller.
    const struct {
        const char *key;
        const char *value;
        const char *table;
        std::vector<std::string> languages;
        const char *expected;
    } cases[] = {
        {"HELLO", "", "T", {"fr-FR"}, "Bonjour"},  {"HELLO", "", "T", {"de"}, "Hello"},
        {"MISSING", "", "T", {"en"}, "MISSING"},   {"MISSING", "fallback", "T", {"en"}, "fallback"},
        {"HELLO", "", "T", {"pt-BR"}, "Olá"},      {"COUNT", "", "T", {"en"}, "COUNT"}, // not a string
        {"A", "", "Broken", {"en"}, "A"},          {"HELLO", "", "NoSuchTable", {"en"}, "HELLO"},
        {"HELLO", "", "../en/T", {"en"}, "HELLO"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bundle->localizedString(c.key, c.value, c.table, c.languages), c.expected) << c.key << " " << c.table;
    }
    // Each fault is logged when its table is read, not at every lookup.
    bundle->localizedString("A", "", "Broken", {"en"});
    // Four cases read the English table T, one of them through the fallback from de, yet its bad
    // entry is logged once.
    EXPECT_EQ(capture.count("entry \"COUNT\" is not a string"), 1u);
    EXPECT_EQ(capture.count("Broken.strings is no string table"), 1u);
}

TEST(Bundle, ImagesResolveOnlyInsideTheCatalogue) {
    platform::testing::TempStateRoot root;
    const std::string path = makeFixture(root.path());
    auto bundle = Bundle::atPath(path);
    // Image names carry no extension; ".png" is added when the path is built.
    EXPECT_EQ(bundle->imagePath("Compass/Dot"), path + "/Resources/Images/Compass/Dot.png");
    EXPECT_EQ(bundle->imagePath("Top"), path + "/Resources/Images/Top.png");
    // The explicit length 5 keeps the zero byte and the x after it. Without it the string would
    // end at "Top", which is a real image. "Compass" names a folder and not an image, and
    // "Compass/../Top" is refused although it would lead back to an image inside the catalogue.
    for (std::string name : {std::string("Compass/Missing"), std::string(""), std::string("../../Outside"),
                             root.path() + "/Outside", std::string("Compass\\Dot"), std::string("Top\0x", 5),
                             std::string("Compass"), std::string("Compass/../Top")}) {
        EXPECT_FALSE(bundle->imagePath(name)) << name;
    }
}

TEST(Bundle, FoundByAnAddressInItsLibrary) {
    // The address of any function in the platform library will do: the library holding it is
    // looked up and its folder is taken as the bundle.
    auto bundle = Bundle::containingAddress(reinterpret_cast<const void *>(&platform::stateRoot));
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(std::filesystem::exists(bundle->path() + "/libostrand-platform.so")) << bundle->path();
    EXPECT_EQ(bundle->identifier(), ""); // the build folder has no bundle.plist
    EXPECT_FALSE(Bundle::containingAddress(nullptr));
}

TEST(Bundle, ExecutableAndPrincipalClassFromItsPropertyList) {
    platform::testing::TempStateRoot root;
    // The executable must be a plain file name, so both a parent step and a subfolder give no
    // path, as does a value that is not a string. The file itself need not exist: no libx.so is
    // ever written here, yet the first case gets its path.
    const struct {
        Dictionary info;
        std::optional<std::string> executable;
        const char *principal;
    } cases[] = {
        {{{"BundleExecutable", Value("libx.so")}, {"PrincipalClass", Value("X")}}, "/B.bundle/libx.so", "X"},
        {{{"BundleExecutable", Value("../libx.so")}}, std::nullopt, ""},
        {{{"BundleExecutable", Value("sub/libx.so")}}, std::nullopt, ""},
        {{{"BundleExecutable", Value(3)}, {"PrincipalClass", Value(3)}}, std::nullopt, ""},
        {{}, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        // Each case overwrites the same bundle.plist, so atPath has to read the file afresh and
        // not answer from an earlier case.
        const std::string path = root.path() + "/B.bundle";
        ASSERT_TRUE(platform::plist::writeFile(path + "/bundle.plist", Value(c.info)));
        auto bundle = Bundle::atPath(path);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->executablePath(), c.executable ? std::optional(root.path() + *c.executable) : std::nullopt);
        EXPECT_EQ(bundle->principalClassName(), c.principal);
    }
    // The test program's own libraries hold no bundle of that name.
    EXPECT_FALSE(Bundle::loadedWithIdentifier("com.quenta.fixture"));
    // The platform library's own bundle has an empty identifier, as the address test checks, so an
    // empty name must not match it.
    EXPECT_FALSE(Bundle::loadedWithIdentifier(""));
}

TEST(StringTable, DecodesDictionariesOfStringsOnly) {
    std::string error;
    std::vector<std::string> skipped;
    // One entry of the wrong type does not spoil the table: B is left out and named in skipped,
    // and A is kept. A root that is not a dictionary fails the whole decode.
    auto table = platform::StringTable::decode(
        "<plist><dict><key>A</key><string>a</string><key>B</key><integer>1</integer></dict></plist>", &error, &skipped);
    ASSERT_TRUE(table) << error;
    EXPECT_EQ(table->size(), 1u);
    EXPECT_EQ(*table->find("A"), "a");
    EXPECT_EQ(table->find("B"), nullptr);
    EXPECT_EQ(skipped, std::vector<std::string>{"B"});
    EXPECT_FALSE(platform::StringTable::decode("<plist><array/></plist>", &error));
    EXPECT_NE(error.find("not a dictionary"), std::string::npos) << error;
    EXPECT_FALSE(platform::StringTable::decode("garbage", &error));
}

} // namespace
