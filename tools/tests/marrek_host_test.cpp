// marrek-host on the real bundle: a script of controller reports in, JSON lines out.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/preferences.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Dictionary;
using platform::Value;

// What one run of the tool leaves for the checks. The sender numbers are kept apart from the
// lines, so a test can compare whole lines with fixed text and still check that the senders agree.
struct ToolRun {
    int status;
    std::vector<Value> lines; // the JSON lines, without their timestamps and senders
    // One entry for each line with an event, in output order. A disconnect line adds none, so this
    // list can be shorter than lines.
    std::vector<uint64_t> senders;
    std::string output;
};

// Writes the script into the root, runs the tool to its end and sorts its output. The options go
// between the root and the script's path, which is the last argument. The caller's root folder has
// to exist until this returns.
ToolRun runHost(const std::string &root, const std::string &script, std::vector<std::string> options) {
    const std::string path = root + "/script.txt";
    std::ofstream(path) << script;
    std::vector<std::string> args{MARREK_HOST_TOOL, "--root", root};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    platform::testing::ChildProcess child(args);
    // Braces evaluate their initializers from left to right, so the child has ended before its
    // output is taken.
    ToolRun run{child.wait(), {}, {}, child.output()};
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '{') {
            continue; // a log line
        }
        // A line that opens with a brace but does not decode fails the test, yet the lines after
        // it are still collected. EXPECT is used because ASSERT can't stand in a function that
        // returns a value.
        auto value = platform::json::decode(line);
        EXPECT_TRUE(value) << line;
        if (!value) {
            continue;
        }
        // Points into the decoded value, so what is erased below is gone from the line stored at
        // the end. A line without an event gives null and is stored whole.
        if (auto *event =
                value->dictionary()->count("event") ? (*value->dictionary())["event"].dictionary() : nullptr) {
            // The sender has to be read before it is erased.
            run.senders.push_back(static_cast<uint64_t>(*event->at("sender").int64Value()));
            event->erase("sender");
            event->erase("timestamp");
            // Strips the direct children only. The children that the tests expect have empty child
            // lists themselves.
            for (Value &child : *(*event)["children"].array()) {
                child.dictionary()->erase("sender");
                child.dictionary()->erase("timestamp");
            }
        }
        run.lines.push_back(std::move(*value));
    }
    return run;
}

// Puts the expected lines through the decoder that reads the tool's output, so the tests compare
// values and not spelling. A line that does not decode fails the test and leaves an empty value in
// its place, which keeps the later positions aligned.
std::vector<Value> decodeAll(const std::vector<std::string> &lines) {
    std::vector<Value> out;
    for (const auto &line : lines) {
        auto value = platform::json::decode(line);
        EXPECT_TRUE(value) << line;
        out.push_back(value.value_or(Value()));
    }
    return out;
}

// The 10 is a delay in milliseconds before its report, and the comment and the empty line give no
// report. In the last report ff7f and 0080 are the little-endian words 32767 and -32768, the ends
// of the signed 16-bit range.
const char *const kScript = "# rest, the volume-up key, then the stick and the motion values at their ends\n"
                            "7f7f000000000000000000000000000000000000000000\n"
                            "10 7f7f200000000000000000000000000000000000000000\n"
                            "\n"
                            "ff7f00ff7f00800080008000800080000000000000ff7f\n";

// Three reports give six lines. After the script the tool stays up until the idle timeout of one
// second has passed, which adds the disconnect as the last line.
TEST(MarrekHost, ScriptedReportsGiveEventsThenTheIdleDisconnect) {
    platform::testing::TempStateRoot root;
    const ToolRun run = runHost(root.path(), kScript, {"--idle-timeout", "1", "--idle-check", "0.25"});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string controller =
        R"("fields":{"0x230005":0,"0x230006":0,"0x230007":0,"0x23000D":%s,"0x23000E":0.0,"0x23000F":0})";
    // Puts the axis into the template as text, so "0.0" and "1.0" reach the decoder as they are
    // written here.
    auto gameController = [&](const char *axis) {
        std::string fields = controller;
        fields.replace(fields.find("%s"), 2, axis);
        return R"({"event":{"type":35,"flags":1,"options":0,"children":[],)" + fields + "}}";
    };
    // The first report gives the rest state. The second changes only the key, so one key event
    // follows and no controller event. The third moves the stick from 7f to ff (0.0 to 1.0),
    // releases the key and changes the motion values, which gives three events in that order.
    const std::vector<Value> expected = decodeAll({
        gameController("0.0"),
        R"({"event":{"type":3,"flags":1,"options":0,"children":[],"fields":{"0x30000":12,"0x30001":233,"0x30002":1,"0x30004":1}}})",
        gameController("1.0"),
        R"({"event":{"type":3,"flags":1,"options":0,"children":[],"fields":{"0x30000":12,"0x30001":233,"0x30002":0,"0x30004":1}}})",
        R"({"event":{"type":1,"flags":0,"options":0,"fields":{"0x10000":65280,"0x10001":59,"0x10002":1},"children":[)"
        R"({"type":20,"flags":1,"options":0,"children":[],"fields":{"0x140000":-2000.0,"0x140001":-2000.0,"0x140002":-2000.0,"0x140005":0}},)"
        R"({"type":13,"flags":1,"options":0,"children":[],"fields":{"0xD0000":16.0,"0xD0001":-16.0,"0xD0002":-16.0,"0xD0005":0}},)"
        R"({"type":17,"flags":0,"options":1,"children":[],"fields":{"0x110005":1.0,"0x110006":0.0,"0x110007":0.0,"0x110008":0.0}}]}})",
        R"({"disconnect":{"reportType":2,"reportID":0,"report":"01"}})",
    });
    EXPECT_EQ(run.lines, expected) << run.output;
    // Six lines less the disconnect. ASSERT stops here on a wrong count, since the checks below
    // index the first sender.
    ASSERT_EQ(run.senders.size(), 5u);
    for (uint64_t sender : run.senders) {
        EXPECT_EQ(sender, run.senders[0]);
    }
    EXPECT_NE(run.senders[0], 0u);
}

// Reports of other lengths and IDs from the script: a short one is laid over the last report (the
// bytes it lacks keep their values, so the motion values do not change), a long one is cut to the
// controller's 23 bytes, and one with another report ID is ignored.
TEST(MarrekHost, ShortReportsMergeLongOnesAreCutOtherIDsAreIgnored) {
    platform::testing::TempStateRoot root;
    // Ten words from 1 to 10, none of them zero, so a merge that cleared the missing bytes would
    // change them and give another motion event.
    const std::string motion = "0100020003000400050006000700080009000a00"; // offsets 3-22
    // Report by report: 35 and 1 for the stick and the new motion values; 35 for the axis at ff; 3
    // for the key; nothing for the other ID; 35 for the axis back at 7f. The last report lacks the
    // key's byte, so the key stays down and no release follows.
    const std::string script = "7f7f00" + motion + "\n"                    // stick, motion
                               + "ff\n"                                    // one byte: the first axis only
                               + "ff7f20" + motion + "ee\n"                // 24 bytes: the volume-up key
                               + "id=1 7f7f00" + motion + "\n"             // another report ID
                               + "7f\n";                                   // one byte again
    const ToolRun run = runHost(root.path(), script, {"--idle-timeout", "1", "--idle-check", "0.25"});
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<int64_t> types;
    std::vector<double> axis;
    std::vector<int64_t> keys;
    for (const Value &line : run.lines) {
        const Dictionary &top = *line.dictionary();
        if (!top.count("event")) {
            types.push_back(-1); // the disconnect
            continue;
        }
        const Dictionary &event = *top.at("event").dictionary();
        types.push_back(*event.at("type").int64Value());
        const Dictionary &fields = *event.at("fields").dictionary();
        if (types.back() == 35) {
            axis.push_back(*fields.at("0x23000D").doubleValue());
        } else if (types.back() == 3) {
            // Packs the usage and the down flag into one number: 233 pressed is 2331, and its
            // release would be 2330.
            keys.push_back(*fields.at("0x30001").int64Value() * 10 + *fields.at("0x30002").int64Value());
        }
    }
    EXPECT_EQ(types, (std::vector<int64_t>{35, 1, 35, 3, 35, -1})) << run.output;
    EXPECT_EQ(axis, (std::vector<double>{0.0, 1.0, 0.0})) << run.output;
    EXPECT_EQ(keys, (std::vector<int64_t>{2331})) << run.output; // usage 233 down, once
}

TEST(MarrekHost, WithIdleDetectionOffItEndsWithTheScript) {
    platform::testing::TempStateRoot root;
    // The setting has to be stored before the tool starts, and under the temporary root, which is
    // why the root is made first.
    ASSERT_TRUE(platform::Preferences::suite("com.quenta.GameController.HID")
                    ->setValue("OstrelDisableIdleDetection", Value(true)));
    const ToolRun run = runHost(root.path(), "7f7f000000000000000000000000000000000000000000\n",
                                {"--idle-timeout", "0.05", "--idle-check", "0.01"});
    EXPECT_EQ(run.status, 0) << run.output;
    // One line is the rest report's event. A disconnect would be a second one.
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_TRUE(run.lines[0].find("event"));
}

TEST(MarrekHost, BadInputIsRefusedWithItsLine) {
    // Status 1 goes with a bad script or bundle, 2 with a bad option value. The messages are
    // matched as parts of the output, so some stop early. 7f7f0 has five digits, which leaves half
    // a byte, while 2 * 65537 digits are an even count and still refused with the same words.
    const struct {
        std::vector<std::string> options;
        std::string script;
        int status;
        const char *message;
    } cases[] = {
        {{}, "7f7f0\n", 1, "script.txt:1: the report is not whole bytes of hexadecimal digits"},
        {{},
         "# fine\nx 7f7f000000000000000000000000000000000000000000\n",
         1,
         "script.txt:2: the delay is no number of milliseconds"},
        {{}, "1 2 3\n", 1, "script.txt:1: expected [DELAY_MS] [id=ID] and the report's hexadecimal digits"},
        {{}, "id=2 id=3 7f\n", 1, "script.txt:1: expected [DELAY_MS] [id=ID]"},
        {{}, "7f7f0000000000000000000000000000000000000000zz\n", 1, "script.txt:1: the report is not hexadecimal"},
        {{}, "id=256 7f\n", 1, "script.txt:1: the report ID is not a number from 0 to 255"},
        {{}, "5 id=-1 7f\n", 1, "script.txt:1: the report ID is not a number from 0 to 255"},
        {{}, std::string(2 * 65537, 'a') + "\n", 1, "script.txt:1: the report is not whole bytes"},
        {{"--idle-timeout", "-1"}, "", 2, "--idle-timeout: not a positive number of seconds: -1"},
        {{"--bundle", "/nonexistent.bundle"}, "", 1, "/nonexistent.bundle: no bundle folder"},
    };
    for (const auto &c : cases) {
        // The cases share their EXPECT lines, so the message tells which one failed.
        SCOPED_TRACE(c.message);
        platform::testing::TempStateRoot root;
        const ToolRun run = runHost(root.path(), c.script, c.options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

} // namespace
