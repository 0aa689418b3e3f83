/*
 * Runs the report tool as a child process on copies of a staged device tree and checks its JSON
 * lines, exit status and error output. A test makes a scratch root, all but the exit status test
 * stage the device in it, and runTool gives the tool that root as its temporary directory. The
 * device's expected.jsonl supplies both the identities to ask for and the lines to get back.
 * Values that depend on the machine or the clock are checked against a window taken around the
 * run, then swapped for placeholders, so that the rest of the line can be compared as text.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

// The status is the exit code, or -1 when there was no normal exit, which matches no expected
// status.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// The arguments go into a shell command as they are, so callers quote paths and identities
// themselves. TZ=UTC applies to the child only and gives dates the +00:00 ending that utcDate
// requires. popen captures one stream, so standard error goes to a file and is read once the child
// has ended.
ToolRun runTool(const std::string &arguments, const std::string &scratch) {
    const std::string errFile = scratch + "/stderr";
    const std::string command =
        "TZ=UTC TMPDIR='" + scratch + "' " + std::string(TIVREL_REPORT_TOOL) + " " + arguments + " 2>'" + errFile + "'";
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    const int status = ::pclose(pipe);
    std::ifstream err(errFile);
    std::stringstream text;
    text << err.rdbuf();
    // The file must not outlive the run: the test that lists the scratch directory before and
    // after would count it as added by the tool.
    fs::remove(errFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, text.str()};
}

// A closing newline adds no empty last item, but a blank line in between counts and upsets the
// size checks.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A copy of the staged full device, so that a run never writes into the build's copy.
std::string stageDevice(const std::string &under) {
    const std::string device = under + "/device";
    fs::copy(TIVREL_DEVICE_FULL, device, fs::copy_options::recursive);
    return device;
}

} // namespace

TEST(TivrelReport, AnswersEachIdentityOnItsOwnLine) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    // Without a colon the identifier comes back as null, with a colon and nothing after it as an
    // empty string.
    ToolRun run = runTool("--root '" + device + "' Base Nope Camera:", scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(out[1], R"({"type":"Nope","identifier":null,"present":false,"attributes":{}})");
    EXPECT_EQ(out[2], R"({"type":"Camera","identifier":"","present":false,"attributes":{}})");
    for (const auto &line : out) {
        EXPECT_TRUE(platform::json::decode(line)) << line;
    }
    EXPECT_NE(run.err.find("Running [ComponentBase]"), std::string::npos) << run.err;
    // The host's temporary directory is gone, and only the staged device is left.
    size_t left = 0;
    for (const auto &entry : fs::directory_iterator(scratch.path())) {
        left += entry.path().filename().string().rfind("tivrel-report-", 0) == 0;
    }
    EXPECT_EQ(left, 0u);
}

// The full device's identities and lines, as expected.jsonl writes them down.
struct Expected {
    std::vector<std::string> identities, lines;
};

// Rebuilds the command-line form of each identity: a null identifier gives System, the identifier
// Base gives System:Base, and an empty one keeps its colon, as in Camera:. Both lists grow
// together, so index i means the same line in each; an unusable line is reported and left out of
// both.
Expected expectedLines(const std::string &device) {
    Expected out;
    std::ifstream file(device + "/expected.jsonl");
    for (std::string line; std::getline(file, line);) {
        auto value = platform::json::decode(line);
        const platform::Value *type = value ? value->find("type") : nullptr;
        const platform::Value *identifier = value ? value->find("identifier") : nullptr;
        if (!type || !type->isString() || !identifier) {
            ADD_FAILURE() << "not a report line: " << line;
            continue;
        }
        out.identities.push_back(*type->string() + (identifier->isString() ? ":" + *identifier->string() : ""));
        out.lines.push_back(line);
    }
    return out;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds since 1970 of a date text "YYYY-MM-DDTHH:MM:SS+00:00" (the runs are in UTC).
std::optional<int64_t> utcDate(const std::string &text) {
    std::tm tm{};
    char end = 0;
    // The seventh conversion, %c, takes the plus sign after the seconds, so a count of 7 proves
    // the whole date was read. 2023-11-14T22:13:20+00:00 is 19 characters and a 6-character
    // offset, and comes out as 1700000000.
    if (text.size() != 25 || text.compare(19, 6, "+00:00") != 0 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &end) != 7 ||
        end != '+') {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0, so 2023 becomes 123 and November 10. timegm
    // reads the result as UTC whatever the zone of the test process.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm));
}

// The line with each key whose value depends on the machine and the moment checked by its form
// and range, then written as expected.jsonl writes it.
std::string withMachineKeysChecked(std::string line, const std::string &device, int64_t before, int64_t after) {
    constexpr int64_t kBootTime = 1700000000; // the fixture's proc/stat
    // A key the line lacks is skipped. Null reaches the validator as an empty optional, so each
    // validator decides whether null is allowed, and the placeholder replaces null and text alike.
    auto check = [&](const char *key, const char *placeholder, auto valid) {
        const std::string member = "\"" + std::string(key) + "\":";
        const size_t at = line.find(member);
        if (at == std::string::npos) {
            return;
        }
        const size_t begin = at + member.size();
        std::optional<std::string> text;
        size_t end = begin + 4;
        if (line.compare(begin, 4, "null") != 0) {
            // end is one past the closing quote; when there is none, npos + 1 wraps to 0, which
            // the next line catches. For "UTC" end is begin + 5, and the text is the 3 characters
            // between the quotes.
            end = line.find('"', begin + 1) + 1;
            ASSERT_NE(end, 0U) << line;
            text = line.substr(begin + 1, end - begin - 2);
        }
        EXPECT_TRUE(valid(text)) << key << ": " << line.substr(begin, end - begin);
        line.replace(begin, end - begin, "\"" + std::string(placeholder) + "\"");
    };
    // Uptime is counted from the fixture's boot time, not the machine's: a run at 1700000100 must
    // give 99 to 101. The spare second on both sides allows for a clock read in whole seconds.
    // Null becomes -1 and falls below the range.
    check("systemUptime", "<seconds since boot>", [&](const std::optional<std::string> &t) {
        const double uptime = t ? std::strtod(t->c_str(), nullptr) : -1;
        return uptime >= static_cast<double>(before - kBootTime - 1) &&
               uptime <= static_cast<double>(after - kBootTime + 1);
    });
    check("localTime", "<date now>", [&](const std::optional<std::string> &t) {
        auto at = t ? utcDate(*t) : std::nullopt;
        return at && *at >= before - 1 && *at <= after + 1;
    });
    check("localTimeZone", "<zone>", [](const std::optional<std::string> &t) { return t == "UTC"; });
    // Null where the file system keeps no birth time; else no later than the run.
    check("lastEraseDate", "<birth of root/ or null>", [&](const std::optional<std::string> &t) {
        auto at = t ? utcDate(*t) : std::nullopt;
        // root/ is born when the device is staged, before the run. The hour covers the test that
        // stages once and then runs the tool for one identity after another.
        return !t || (at && *at <= after + 1 && *at >= before - 3600);
    });
    check("nandCapacity", "<file-system bytes>", [&](const std::optional<std::string> &t) {
        struct statvfs st {};
        // The total size is compared, not the free space, so files written during the run do not
        // change it.
        return ::statvfs(device.c_str(), &st) == 0 && t == std::to_string(uint64_t{st.f_blocks} * st.f_frsize);
    });
    return line;
}

std::string quoted(const std::vector<std::string> &identities) {
    std::string out;
    for (const auto &identity : identities) {
        out += " '" + identity + "'";
    }
    return out;
}

TEST(TivrelReport, TheFullDeviceGivesTheExpectedLinesInOneProcess) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    const Expected expected = expectedLines(device);
    // A missing or shortened expected.jsonl stops the test here instead of passing with fewer
    // lines.
    ASSERT_EQ(expected.lines.size(), 50U);
    const int64_t before = unixNow();
    ToolRun run = runTool("--root '" + device + "'" + quoted(expected.identities), scratch.path());
    const int64_t after = unixNow();
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), expected.lines.size()) << run.out;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(withMachineKeysChecked(out[i], device, before, after), expected.lines[i]);
    }
}

// Shows that no line depends on another reporter having run earlier in the same process. The runs
// share one device copy, so files that one run writes are there for the next.
TEST(TivrelReport, TheFullDeviceGivesTheExpectedLineForEachIdentityInItsOwnProcess) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    const Expected expected = expectedLines(device);
    for (size_t i = 0; i < expected.identities.size(); ++i) {
        const int64_t before = unixNow();
        ToolRun run = runTool("--root '" + device + "'" + quoted({expected.identities[i]}), scratch.path());
        const int64_t after = unixNow();
        EXPECT_EQ(run.status, 0) << expected.identities[i] << ": " << run.err;
        const auto out = lines(run.out);
        ASSERT_EQ(out.size(), 1U) << expected.identities[i] << ": " << run.out;
        EXPECT_EQ(withMachineKeysChecked(out[0], device, before, after), expected.lines[i]);
    }
}

TEST(TivrelReport, AnEmptyDeviceAnswersEveryIdentity) {
    platform::testing::TempStateRoot scratch;
    // The full device is staged only to read the list of identities; the tool runs on the empty
    // one.
    const std::string full = stageDevice(scratch.path());
    const std::string empty = scratch.path() + "/empty";
    fs::create_directory(empty);
    const Expected expected = expectedLines(full);
    ToolRun run = runTool("--root '" + empty + "'" + quoted(expected.identities), scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), expected.identities.size()) << run.out;
    // These answer as present even with nothing on the device; for the other identities present
    // must be false.
    const std::set<std::string> alwaysPresent = {"System", "System:Base", "SoftwareWexlor", "Storage",
                                                 "SensorTemperature"};
    for (size_t i = 0; i < out.size(); ++i) {
        auto line = platform::json::decode(out[i]);
        ASSERT_TRUE(line) << out[i];
        EXPECT_EQ(*line->find("present"), platform::Value(alwaysPresent.count(expected.identities[i]) > 0)) << out[i];
    }
    // No temperature service on a device without any.
    EXPECT_NE(std::find(out.begin(), out.end(),
                        R"({"type":"SensorTemperature","identifier":null,"present":true,"attributes":{}})"),
              out.end());
    // Every service answers at once: none is waited for until its time runs out.
    EXPECT_EQ(run.err.find("timed out"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Timed out"), std::string::npos) << run.err;
}

// The system reporter writes the expiry of the media identifiers into the Diagnostics suite of
// its root (with the suite's lock file beside it), as it does on the device; a report writes
// nothing else.
TEST(TivrelReport, TheSystemReportWritesOnlyItsSuiteUnderTheRoot) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    auto files = [&] {
        std::set<std::string> out;
        for (const auto &entry : fs::recursive_directory_iterator(scratch.path())) {
            out.insert(fs::relative(entry.path(), scratch.path()).string());
        }
        return out;
    };
    const std::set<std::string> before = files();
    ToolRun run = runTool("--root '" + device + "' System Storage SensorTemperature WiFi", scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out).size(), 4u) << run.out;
    std::set<std::string> added;
    for (const auto &file : files()) {
        if (!before.count(file)) {
            added.insert(file);
        }
    }
    EXPECT_EQ(added, (std::set<std::string>{"device/var/lib/ostrand/preferences/com.quenta.Diagnostics.plist",
                                            "device/var/lib/ostrand/preferences/.com.quenta.Diagnostics.plist.lock"}));
}

TEST(TivrelReport, ExitStatusSaysWhatWentWrong) {
    platform::testing::TempStateRoot scratch;
    std::ofstream(scratch.path() + "/afile") << "no device\n";
    // Status 2 stands for a refused command line or root, 1 for an extension that does not load. A
    // root without an identity expects the usage text, even though that root does not exist
    // either.
    const struct {
        std::string arguments;
        int status;
        std::string err;
    } cases[] = {
        {"", 2, "usage: "},
        {"--root", 2, "usage: "},
        {"--colour red Base", 2, "usage: "},
        {"--root /nonexistent", 2, "usage: "},
        // A mistyped root is no empty device: it is refused, and nothing is made there.
        {"--root /nonexistent/device System", 2, "--root /nonexistent/device: "},
        {"--root '" + scratch.path() + "/afile' System", 2, "--root " + scratch.path() + "/afile: not a directory"},
        {"--extension /nonexistent/libTivrel.so Base", 1, "/nonexistent/libTivrel.so"},
        {"--extension /bin/true Base", 1, "/bin/true"},
    };
    for (const auto &c : cases) {
        ToolRun run = runTool(c.arguments, scratch.path());
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_TRUE(run.out.empty()) << c.arguments;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists("/nonexistent/device"));
}
