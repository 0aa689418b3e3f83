/*
 * Checks how a Tivrel principal turns a component identity into a reporter, and tests the value
 * helpers, the log archiver and the reporter registry beside it. An identity is set first, then
 * setupWithContext joins "Component", the type and the identifier into a class name, makes that
 * reporter and logs a "Running [...]" line. isPresent and populateAttributes then answer through
 * the reporter, or do nothing if none was resolved. Captured log lines serve as evidence
 * throughout, so a sink is created before the call it observes.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <typeinfo>

#include "platform/log.h"

#include <gtest/gtest.h>

#include "ComponentBase.h"
#include "ReporterRegistry.h"
#include "SensorReporters.h"
#include "Tivrel.h"
#include "TivrelValues.h"
#include "platform/testing/temp_root.h"

using namespace platform;
using platform::diagnostics::ComponentIdentity;
namespace fs = std::filesystem;

namespace {

// What one complete run produced. runningLines tells whether a reporter was resolved, which
// presence alone cannot show, since ComponentBase resolves and still answers that it is absent.
struct Outcome {
    bool present;
    Dictionary attributes;
    size_t runningLines;
};

// Runs a new principal through the required order: identity, set-up, presence, attributes. The
// sink comes first because the "Running [" line is logged during set-up.
Outcome report(std::optional<std::string> type, std::optional<std::string> identifier) {
    platform::log::CaptureSink capture;
    Tivrel principal;
    principal.setComponentIdentity({std::move(type), std::move(identifier)});
    principal.setupWithContext({});
    // A key that the host already had, so a run that resolves nothing can be shown to leave the
    // dictionary as it was passed.
    Dictionary attributes{{"kept", Value("as passed")}};
    Outcome run{principal.isPresent(), {}, 0};
    principal.populateAttributes(attributes);
    run.attributes = attributes;
    for (const auto &r : capture.records()) {
        // rfind with position 0 can match only at the start of the text, which makes this a prefix
        // test; the bool adds 0 or 1.
        run.runningLines += r.text.rfind("Running [", 0) == 0;
    }
    return run;
}

// Runs a shell command and returns its standard output. The exit status is not returned, so
// callers append 2>&1 where an error message should show up in the text.
std::string command(const std::string &cmd) {
    std::string out;
    FILE *pipe = ::popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    // If the pipe could not be opened the loop is skipped and the result is empty. Otherwise
    // blocks of up to 512 bytes are appended until fread returns 0, and the byte count n keeps
    // embedded zero bytes intact.
    while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return out;
}

} // namespace

TEST(TivrelFrame, BaseResolvesToComponentBaseInCategorySix) {
    platform::log::CaptureSink capture;
    Tivrel principal;
    principal.setComponentIdentity({"Base", std::nullopt});
    principal.setupWithContext({});
    ASSERT_TRUE(principal.component());
    EXPECT_TRUE(dynamic_cast<ComponentBase *>(principal.component().get()));
    EXPECT_FALSE(principal.isPresent());
    // Kept in one local so that begin, end and the iterator found below all belong to the same
    // container.
    const auto records = capture.records();
    const auto running = std::find_if(records.begin(), records.end(), [](const platform::log::Record &r) {
        return r.text == "Running [ComponentBase]";
    });
    ASSERT_NE(running, records.end());
    EXPECT_EQ(running->subsystem, "com.quenta.diagnostics");
    EXPECT_EQ(running->category, "6");
    EXPECT_EQ(running->level, platform::log::Level::Default);
}

// Matching is exact. "base" fails on case, "Base " on its trailing space, and an identifier
// without a type is not enough. "Camera" with an empty identifier becomes ComponentCamera, which
// is not registered, and "Bas" with "e " becomes "ComponentBase " with the space kept.
TEST(TivrelFrame, NamesThatResolveNothingAnswerNoAndChangeNothing) {
    const struct {
        std::optional<std::string> type, identifier;
    } cases[] = {
        {"Nope", std::nullopt},     {std::nullopt, "Base"},  {"Camera", ""},
        {"base", std::nullopt},     {"Base ", std::nullopt}, {"", std::nullopt},
        {"Bas", std::string("e ")}, {"gyro", std::nullopt},  {"Gyro ", std::nullopt},
    };
    for (const auto &c : cases) {
        Outcome run = report(c.type, c.identifier);
        EXPECT_FALSE(run.present) << c.type.value_or("(none)");
        EXPECT_EQ(run.attributes, (Dictionary{{"kept", Value("as passed")}}));
        EXPECT_EQ(run.runningLines, 0u) << c.type.value_or("(none)");
    }
    // An identifier is appended to the type: "Bas" + "e" is ComponentBase.
    EXPECT_EQ(report("Bas", "e").runningLines, 1u);
    // makeReporter takes the full class name, without adding a prefix, and returns null for a name
    // that is not a reporter's.
    EXPECT_FALSE(tivrel::makeReporter("Tivrel"));
    EXPECT_FALSE(tivrel::makeReporter("DAComponentUtil"));
    EXPECT_FALSE(tivrel::makeReporter(""));
}

TEST(TivrelFrame, GyroResolvesToComponentGyro) {
    platform::log::CaptureSink capture;
    Tivrel principal;
    principal.setComponentIdentity({"Gyro", std::nullopt});
    principal.setupWithContext({});
    EXPECT_EQ(capture.count("Running [ComponentGyro]"), 1U);
    EXPECT_TRUE(dynamic_cast<ComponentGyro *>(principal.component().get()));
}

// Setting the identity does not resolve anything by itself. Until set-up has run, presence is
// false and the host's dictionary is left alone, even for a valid type.
TEST(TivrelFrame, WithoutSetUpTheOperationsAnswerNothing) {
    Tivrel principal;
    principal.setComponentIdentity({"Base", std::nullopt});
    Dictionary attributes{{"a", Value(1)}};
    EXPECT_FALSE(principal.isPresent());
    principal.populateAttributes(attributes);
    EXPECT_EQ(attributes, (Dictionary{{"a", Value(1)}}));
}

TEST(TivrelFrame, ASecondSetUpReplacesOnlyWhenItResolves) {
    // Answers yes where ComponentBase answers no, so isPresent reveals which of the two the
    // principal holds.
    class Present : public ComponentBase {
    public:
        bool isPresent() override { return true; }
    };
    Tivrel principal;
    principal.setComponent(std::make_shared<Present>());
    principal.setComponentIdentity({"Nope", std::nullopt});
    principal.setupWithContext({});
    EXPECT_TRUE(principal.isPresent()); // the failed resolution kept it
    principal.setComponentIdentity({"Base", std::nullopt});
    principal.setupWithContext({});
    EXPECT_FALSE(principal.isPresent()); // replaced by ComponentBase
    // Holding the first component keeps it alive, so the next one cannot be given the same address
    // and the pointer comparison proves that a new object was made.
    auto first = principal.component();
    principal.setupWithContext({});
    EXPECT_NE(principal.component(), first); // resolved afresh
}

TEST(TivrelValues, EdgesHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Of the doubles tried here, NaN alone becomes null; zero and infinity are kept as numbers.
    EXPECT_TRUE(numberOrNullForDouble(nan).isNull());
    EXPECT_EQ(numberOrNullForDouble(0.0), Value(0.0));
    EXPECT_EQ(numberOrNullForDouble(INFINITY), Value(INFINITY));
    EXPECT_TRUE(stringOrNull(std::nullopt).isNull());
    EXPECT_EQ(stringOrNull(Value(5)), Value(5)); // the kind is not looked at
    EXPECT_TRUE(numberOrNull(std::nullopt).isNull());
    EXPECT_EQ(dictionaryOrNull(Value(Dictionary{})), Value(Dictionary{}));

    // Length is counted in characters, not bytes: "äöü" is six bytes in UTF-8 but three characters
    // and fails, while "äöüß" has four and passes. The number 12345 fails although it has five
    // digits, because the value must be a string.
    const struct {
        std::optional<Value> value;
        bool valid;
    } serials[] = {
        {Value("abc"), false}, {Value("abcd"), true}, {Value("äöü"), false}, {Value("äöüß"), true},
        {Value(12345), false}, {std::nullopt, false}, {Value(), false},
    };
    for (const auto &s : serials) {
        EXPECT_EQ(isValidSerialNumber(s.value), s.valid) << (s.value ? s.value->description() : "absent");
    }

    Dictionary d{{"null", Value()}, {"s", Value("x")}, {"also", Value()}};
    removeNullFromDictionary(d);
    EXPECT_EQ(d, (Dictionary{{"s", Value("x")}}));
    // A null Value is stored under the key, whereas nullopt removes the key, even one that was set
    // before.
    setAttribute(d, "n", Value());
    EXPECT_TRUE(d.at("n").isNull());
    setAttribute(d, "n", std::nullopt);
    EXPECT_EQ(d.count("n"), 0u);
}

TEST(TivrelValues, ArchiveFilesWritesToTheHostsTemporaryDirectory) {
    platform::testing::TempStateRoot root;
    const std::string dir = root.path();
    diagnostics::setTemporaryDirectory(dir);
    // "first log" is 9 bytes long and the second file 1000, the sizes looked for in the archive
    // listing below.
    std::ofstream(dir + "/one.log") << "first log";
    std::ofstream(dir + "/two.log") << std::string(1000, 'x');

    // An empty list of files still produces an archive. Its listing is empty, and 2>&1 would make
    // a complaint from tar visible here.
    auto none = archiveFiles({}, "empty", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(command("tar -tzf '" + *none + "' 2>&1"), "");

    auto two = archiveFiles({dir + "/one.log", dir + "/two.log"}, "logs", std::nullopt);
    ASSERT_TRUE(two);
    EXPECT_EQ(fs::path(*two).parent_path(), fs::path(dir));
    const std::string listing = command("tar -tzvf '" + *two + "' 2>&1");
    EXPECT_NE(listing.find(" 9 "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 1000 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("one.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two.log"), std::string::npos) << listing;
    // The member is requested by its bare name, so files are stored without their directory. The
    // -O option sends the content to standard output.
    EXPECT_EQ(command("tar -xzOf '" + *two + "' one.log"), "first log");

    // A FIFO exists but is not a regular file, and an ordinary open for reading would wait for a
    // writer that never comes. One such entry refuses the whole archive, although the files on
    // either side of it are fine.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    platform::log::CaptureSink capture;
    EXPECT_FALSE(archiveFiles({dir + "/one.log", dir + "/fifo", dir + "/two.log"}, "logs", std::nullopt));
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "ERROR finding log(s): Error Domain="));
    diagnostics::setTemporaryDirectory("");
    // one.log is still there and only the temporary directory has changed, so this failure comes
    // from the archiving step and has its own message.
    EXPECT_FALSE(archiveFiles({dir + "/one.log"}, "logs", std::nullopt));
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "ERROR archiving logs: "));
    // Both kinds of failure must be logged in category "0", while the "Running [...]" line goes to
    // category "6".
    for (const auto &r : capture.records()) {
        if (r.text.rfind("ERROR ", 0) == 0) {
            EXPECT_EQ(r.category, "0");
        }
    }
}

TEST(TivrelFrame, EachReporterClassResolvesUnderItsOwnName) {
    const std::set<std::string_view> names = {
        "ComponentBase",
        "ComponentBatteryInternalBase",
        "ComponentButtonBase",
        "ComponentCameraBase",
        "ComponentSystemBase",
        "ComponentALS",
        "ComponentAccelerometer",
        "ComponentAccessoryOlvik",
        "ComponentAccessoryOlvikCase",
        "ComponentAccessoryIsker",
        "ComponentAccessoryMiniJack",
        "ComponentAccessoryMirren",
        "ComponentAccessoryTrevane",
        "ComponentAccessoryUSB",
        "ComponentKetch",
        "ComponentAudio",
        "ComponentAudioHapticEngine",
        "ComponentAudioVibrationMotor",
        "ComponentBarometer",
        "ComponentBaseband",
        "ComponentBatteryInternal",
        "ComponentBatteryMirren",
        "ComponentBluetooth",
        "ComponentButtonHome",
        "ComponentButtonRinger",
        "ComponentButtonSleep",
        "ComponentButtonVolumeDecrement",
        "ComponentButtonVolumeIncrement",
        "ComponentCameraFront",
        "ComponentCameraFrontIR",
        "ComponentCameraRear",
        "ComponentCameraRearSuperWide",
        "ComponentCameraRearTelephoto",
        "ComponentCompass",
        "ComponentDisplay",
        "ComponentBryn",
        "ComponentGyro",
        "ComponentTorskController",
        "ComponentMLB",
        "ComponentMotionCoprocessor",
        "ComponentMultiTouch",
        "ComponentGavrinSensor",
        "ComponentSensorHomeButton",
        "ComponentSensorTemperature",
        "ComponentSoftwareWexlor",
        "ComponentStorage",
        "ComponentStrobeFrontSLP",
        "ComponentSystem",
        "ComponentCalder",
        "ComponentWiFi",
    };
    // A name listed twice would silently shrink the set, so its size is checked first.
    ASSERT_EQ(names.size(), 50U);
    const auto registered = tivrel::reporterClassNames();
    // Turning the list into a set hides repeats; the size comparison after it catches a class that
    // was registered twice.
    EXPECT_EQ(std::set<std::string_view>(registered.begin(), registered.end()), names);
    EXPECT_EQ(registered.size(), names.size()); // each once
    platform::testing::TempStateRoot root;
    for (std::string_view name : names) {
        auto reporter = tivrel::makeReporter(name);
        ASSERT_TRUE(reporter) << name;
        // An instance of the class of that name (a global class's mangled name is its length and name).
        EXPECT_EQ(typeid(*reporter).name(), std::to_string(name.size()) + std::string(name));
    }
    EXPECT_FALSE(tivrel::makeReporter("WQShutdownLog"));
    // ComponentCamera is only the beginning of registered names such as ComponentCameraBase, and a
    // beginning must not resolve.
    EXPECT_FALSE(tivrel::makeReporter("ComponentCamera"));
}
