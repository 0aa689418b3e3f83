/*
 * Runs the diagnostics extension entry point with a small reporter and checks its JSON lines and
 * exit codes, then collects files into an archive and checks which are accepted and what is left
 * on disk. An argument is parsed into an identity, the reporter is set up, and its presence and
 * attributes become one output line. For archives, files are added first and read again when the
 * archive is written, so both steps can fail.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/diagnostics.h"
#include "platform/testing/temp_root.h"

using namespace platform;
using namespace platform::diagnostics;
namespace fs = std::filesystem;

namespace {

// Presence needs both the setup call and the type "Yes". The line with "present":true therefore
// also proves that setupWithContext ran before isPresent.
class Principal : public ReporterController, public Reporter {
public:
    void setupWithContext(const Context &) override { fSetUp = true; }
    // The type is optional; comparing an absent one with "Yes" gives false, so ":x" counts as not
    // present.
    bool isPresent() override { return fSetUp && componentIdentity().type == "Yes"; }
    void populateAttributes(Dictionary &attributes) override {
        if (componentIdentity().identifier) {
            attributes["id"] = *componentIdentity().identifier;
            // An empty Value stays in the dictionary and is printed as null, so the key is not
            // lost.
            attributes["unreadable"] = Value();
        }
    }
    // The qualified name calls the base version directly; an unqualified call would recurse into
    // this override.
    const ComponentIdentity &componentIdentity() const override { return ReporterController::componentIdentity(); }

private:
    bool fSetUp = false;
};

} // namespace

TEST(Diagnostics, IdentitiesParseAsTypeAndOptionalIdentifier) {
    const struct {
        const char *argument;
        // The first colon splits, so "a:b:c" gives "a" and "b:c". An empty type counts as absent,
        // but an empty identifier after a colon is kept: "Camera:" has identifier "", while "Base"
        // has none.
        std::optional<std::string> type, identifier;
    } cases[] = {
        {"Base", "Base", std::nullopt},    {"Camera:", "Camera", ""},        {"Camera:Rear", "Camera", "Rear"},
        {":Front", std::nullopt, "Front"}, {"", std::nullopt, std::nullopt}, {"a:b:c", "a", "b:c"},
    };
    for (const auto &c : cases) {
        ComponentIdentity identity = parseIdentity(c.argument);
        EXPECT_EQ(identity.type, c.type) << c.argument;
        EXPECT_EQ(identity.identifier, c.identifier) << c.argument;
    }
}

TEST(Diagnostics, ExtensionMainAnswersEachIdentityOnALineOfItsOwn) {
    const char *argv[] = {"host", "Yes:7", "No", ":x"};
    ::testing::internal::CaptureStdout();
    const int rc = extensionMain(4, const_cast<char **>(argv), [] { return std::make_shared<Principal>(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // Attributes do not depend on presence: ":x" is not present, yet its identifier fills them.
    // "No" has no identifier, so its attributes stay empty.
    EXPECT_EQ(out, "{\"type\":\"Yes\",\"identifier\":\"7\",\"present\":true,\"attributes\":{\"id\":\"7\","
                   "\"unreadable\":null}}\n"
                   "{\"type\":\"No\",\"identifier\":null,\"present\":false,\"attributes\":{}}\n"
                   "{\"type\":null,\"identifier\":\"x\",\"present\":false,\"attributes\":{\"id\":\"x\","
                   "\"unreadable\":null}}\n");
    const char *none[] = {"host"};
    // With only the program name there is no identity to answer, and the result is 2.
    EXPECT_EQ(extensionMain(1, const_cast<char **>(none), [] { return std::make_shared<Principal>(); }), 2);
    // A controller that is not also a Reporter cannot answer, and the result is 1.
    EXPECT_EQ(extensionMain(2, const_cast<char **>(argv), [] { return std::make_shared<ReporterController>(); }), 1);
}

TEST(MutableArchive, TakesOnlySmallRegularFiles) {
    platform::testing::TempStateRoot root;
    const std::string dir = root.path();
    std::ofstream(dir + "/log.txt") << "hello";
    // The link points to a file that is accepted by its own path, so the refusal is due to the
    // link itself.
    fs::create_symlink(dir + "/log.txt", dir + "/link.txt");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    std::ofstream(dir + "/big");
    // Extends the empty file to one byte over the limit without writing that much data.
    ASSERT_EQ(::truncate((dir + "/big").c_str(), MutableArchive::kMaxFileSize + 1), 0);
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {dir + "/log.txt", true}, {dir + "/link.txt", false}, {dir + "/fifo", false},
        {dir + "/big", false},    {dir + "/missing", false},  {dir, false},
    };
    for (const auto &c : cases) {
        auto archive = MutableArchive::archive();
        std::optional<Value> error;
        EXPECT_EQ(archive->addURL(c.path, error), c.accepted) << c.path;
        // An error is set exactly when the file is refused.
        EXPECT_EQ(error.has_value(), !c.accepted) << c.path;
        if (error) {
            EXPECT_EQ(error->error()->domain, MutableArchive::kErrorDomain);
        }
    }
}

TEST(MutableArchive, WritesAnOwnerOnlyFileOrLeavesNothing) {
    platform::testing::TempStateRoot root;
    const std::string dir = root.path();
    std::ofstream(dir + "/a.log") << "alpha";
    auto archive = MutableArchive::archive();
    std::optional<Value> error;
    ASSERT_TRUE(archive->addURL(dir + "/a.log", error));
    auto path = archive->archiveAsTempFileWithTemplate("logs", dir, ".tar.gz", error);
    ASSERT_TRUE(path) << (error ? error->description() : "");
    EXPECT_EQ(fs::path(*path).filename().string().substr(0, 5), "logs-");
    // The name is the prefix, a dash, six generated characters and the suffix: 4 + 1 + 6 + 7 = 18
    // characters.
    EXPECT_EQ(fs::path(*path).filename().string().size(), std::string("logs-XXXXXX.tar.gz").size());
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file gone between adding and writing fails the write, and nothing is left behind.
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    fs::remove(dir + "/a.log");
    EXPECT_FALSE(archive->archiveAsTempFileWithTemplate("logs", dir, ".tar.gz", error));
    // Removing a.log accounts for the one entry less; a partly written archive left in the folder
    // would bring the count back up.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before - 1);
    EXPECT_FALSE(archive->archiveAsTempFileWithTemplate("a/b", dir, ".tar.gz", error));
    EXPECT_FALSE(archive->archiveAsTempFileWithTemplate("logs", "", ".tar.gz", error));
    EXPECT_FALSE(archive->archiveAsTempFileWithTemplate("logs", dir + "/missing", ".tar.gz", error));
}
