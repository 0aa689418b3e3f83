/*
 * Checks the system, consent and diagnostics reporting by filling known sources and comparing the
 * attributes that come out. A rig holds the fixture files and fakes; a test sets device
 * properties, files, preferences and service answers on it, then calls report() with a component's
 * name, which reads them at that moment. Values that move with the clock are checked between
 * bounds or by their shape. The last test takes the fake support services away and reads the
 * services from JSON files instead.
 */
#include <sys/time.h>

#include <gtest/gtest.h>

#include "SystemReporters.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/testing/fake_accessibility.h"
#include "platform/testing/fake_network_info.h"
#include "report_rig.h"

using namespace platform;
using namespace tivrel::testing;
namespace pt = platform::testing;
namespace consent = platform::diagnostics::consent;

namespace {

// What a reporter gives for a key whose source has no answer; the key itself must still be there.
const Value kNull;
// Seconds from the Unix epoch to the start of 2001 in UTC, which is the zero of Date: Date{0} is
// reported as 2001-01-01T00:00:00+00:00.
constexpr double kReferenceDateUnix = 978307200.0;

int64_t unixNow() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // The fraction is dropped, so the result can be almost a second behind the clock.
    return tv.tv_sec;
}

double referenceNow() { return static_cast<double>(unixNow()) - kReferenceDateUnix; }

// The rig with the network information, the consent manager and accessibility as fakes too.
struct SystemRig : Rig {
    // The member initializers below run before this body, so consentManager already points to the
    // fake when it is installed.
    SystemRig() { consent::Manager::setSharedManager(consentManager); }
    // The shared manager would outlast the rig, so it is cleared here to keep this fake out of the
    // next test.
    ~SystemRig() { consent::Manager::setSharedManager(nullptr); }
    std::shared_ptr<pt::FakeConsentManager> consentManager = std::make_shared<pt::FakeConsentManager>();
    pt::FakeNetworkInfo networkInfo;
    pt::FakeAccessibility accessibility;
};

Dictionary device() {
    return {
        {"ChipUniqueID", Value(int64_t{0x00000A0B0C0D0E0F})},
        {"UserAssignedDeviceName", "Kitchen"},
        {"DeviceColor", "1"},
        {"ProductType", "Quad7,1"},
        {"ProductVersion", "17.2"},
        {"CPUArchitecture", "arm64e"},
        {"DeviceUniqueID", "00008101-000A"},
        {"ModelNumber", "MQ2A3"},
        {"RegulatoryModelNumber", "A2890"},
        {"BuildVersion", "21C62"},
        {"SerialNumber", "F2LZ0001"},
        {"ChipID", 0x8101},
        {"lestra", true},
    };
}

// The placeholder makes a wrong kind of value fail in the caller: std::stod throws on it, and its
// 14 characters do not match the 25 of a date.
std::string text(const Value &v) { return v.string() ? *v.string() : "<not a string>"; }

} // namespace

TEST(SystemReporters, BaseReportsEachKeyFromItsSourceInOrderOfTheTable) {
    SystemRig rig;
    // The boot time lies 100 seconds back, so the uptime starts at 100; the upper bound of 110
    // below leaves room for the time the test itself takes.
    rig.writeFile("proc/stat", "cpu 1 2 3\nbtime " + std::to_string(unixNow() - 100) + "\n");
    rig.writeFile("etc/os-release", "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
    rig.setDevice(device());
    // Dates count seconds, so 86400 is reported as 2 January 2001, and the 3600 set below as one
    // hour into 1 January.
    rig.support->setLatestUserLog(diagnostics::UserLog{Date{0}, Date{86400}});
    rig.support->setCanSubmitDiagnostics(true);
    Preferences::suite("com.quenta.hestrapimlo")->setValue("SetupLastExit", Value(Date{3600}));

    log::CaptureSink capture;
    const auto out = report("ComponentSystemBase");
    EXPECT_TRUE(out.present);
    const double uptime = std::stod(text(out.attributes.at("systemUptime")));
    EXPECT_GE(uptime, 100);
    EXPECT_LT(uptime, 110);
    // The unique id is written in hex without its leading zeros.
    EXPECT_EQ(out.attributes.at("ucid"), Value("a0b0c0d0e0f"));
    EXPECT_EQ(out.attributes.at("deviceName"), Value("Kitchen"));
    EXPECT_EQ(out.attributes.at("deviceColor"), Value("1"));
    EXPECT_EQ(out.attributes.at("deviceType"), Value("Quad7,1"));
    EXPECT_EQ(out.attributes.at("deviceVersion"), Value("17.2"));
    EXPECT_EQ(out.attributes.at("cpuArchitecture"), Value("arm64e"));
    EXPECT_EQ(out.attributes.at("udid"), Value("00008101-000A"));
    EXPECT_EQ(out.attributes.at("modelNumber"), Value("MQ2A3"));
    EXPECT_EQ(out.attributes.at("regulatoryModelNumber"), Value("A2890"));
    EXPECT_EQ(out.attributes.at("systemBuild"), Value("21C62"));
    EXPECT_EQ(out.attributes.at("diagnosticsBuild"), Value("1"));
    // This is the system's own version, as in VERSION_ID of os-release, while deviceVersion above
    // is the ProductVersion of the device properties.
    EXPECT_EQ(out.attributes.at("systemVersion"), Value("12"));
    EXPECT_EQ(out.attributes.at("deviceSerialNumber"), Value("F2LZ0001"));
    EXPECT_EQ(out.attributes.at("serialNumber"), Value("F2LZ0001"));
    EXPECT_TRUE(out.attributes.at("diagnosticsVersion").isString());
    EXPECT_EQ(out.attributes.at("lastRestoreDate"), Value("2001-01-01T00:00:00+00:00"));
    EXPECT_EQ(out.attributes.at("lastUpdateDate"), Value("2001-01-02T00:00:00+00:00"));
    EXPECT_EQ(out.attributes.at("lastEraseDate"), kNull); // the fixture tree has no root/
    EXPECT_EQ(out.attributes.at("setupCompletedDate"), Value("2001-01-01T01:00:00+00:00"));
    EXPECT_EQ(out.attributes.at("localTimeZone"), Value("UTC"));
    EXPECT_EQ(text(out.attributes.at("localTime")).size(), std::string("2001-01-01T00:00:00+00:00").size());
    EXPECT_EQ(out.attributes.at("marketingVersion"), Value("12 (bookworm)"));
    EXPECT_EQ(out.attributes.at("chipID"), Value(0x8101));
    // Just the kind is checked for the two release flags: their values are kept for the process,
    // and another test may have fixed them already.
    EXPECT_TRUE(out.attributes.at("isBetaBuild").isBool());
    EXPECT_TRUE(out.attributes.at("isInternalInstall").isBool());
    EXPECT_EQ(out.attributes.at("lestraDevice"), Value(true));
    EXPECT_EQ(out.attributes.at("analyticsEnabled"), Value(true));
    // The checks above name 28 keys, so an added key fails here, and again in the test of
    // ComponentSystem, which counts on top of these.
    EXPECT_EQ(out.attributes.size(), 28U);
    EXPECT_EQ(capture.count("-[ComponentSystemBase deviceType]"), 1U);
    EXPECT_EQ(capture.count("isBetaBuild]"), 0U);
    EXPECT_EQ(capture.count("isInternalInstall]"), 0U);
}

TEST(SystemReporters, BaseEdgeCases) {
    // Each row looks at one key. A boot time an hour ahead gives an uptime of 0, not a negative
    // one. The unique id is printed as an unsigned 64-bit number, so -2 becomes fffffffffffffffe.
    // A missing unique id gives the text 0, while a missing chip id gives null.
    const struct {
        const char *what;
        std::optional<std::string> procStat; // none: no proc/stat
        Dictionary device;
        const char *key;
        Value expected;
    } cases[] = {
        {"no boot time", std::nullopt, {}, "systemUptime", Value("0")},
        {"boot after now", "btime " + std::to_string(unixNow() + 3600) + "\n", {}, "systemUptime", Value("0")},
        {"unknown colour", std::nullopt, {{"DeviceColor", "unknown"}}, "deviceColor", kNull},
        {"no colour", std::nullopt, {}, "deviceColor", kNull},
        {"short unique id", std::nullopt, {{"ChipUniqueID", Value(int64_t{0x1A2B})}}, "ucid", Value("1a2b")},
        {"negative unique id", std::nullopt, {{"ChipUniqueID", Value(int64_t{-2})}}, "ucid", Value("fffffffffffffffe")},
        {"no unique id", std::nullopt, {}, "ucid", Value("0")},
        {"no chip id", std::nullopt, {}, "chipID", kNull},
        {"no user log", std::nullopt, {}, "lastRestoreDate", kNull},
        {"no setup exit", std::nullopt, {}, "setupCompletedDate", kNull},
        {"no os-release", std::nullopt, {}, "marketingVersion", kNull},
    };
    for (const auto &c : cases) {
        SystemRig rig;
        if (c.procStat) {
            rig.writeFile("proc/stat", *c.procStat);
        }
        rig.setDevice(c.device);
        const auto out = report("ComponentSystemBase");
        EXPECT_EQ(out.attributes.at(c.key), c.expected) << c.what;
    }
}

TEST(SystemReporters, ReleaseFlagsAreAskedOncePerProcess) {
    SystemRig rig;
    rig.setDevice({{"ReleaseType", "Beta"}, {"quenta-internal-install", true}});
    ComponentSystemBase base;
    const bool beta = base.isBetaBuild();
    const bool internal = base.isInternalInstall();
    // Both properties are set to the opposite of what was just answered, so a flag read again
    // would change. Taking the first answers as they come, instead of expecting Beta, keeps the
    // test valid when another test in the process has asked before.
    rig.setDevice({{"ReleaseType", beta ? "GM" : "Beta"}, {"quenta-internal-install", !internal}});
    EXPECT_EQ(base.isBetaBuild(), beta);
    EXPECT_EQ(base.isInternalInstall(), internal);
}

TEST(SystemReporters, SystemAddsCarriersIdentifiersTimesAndModes) {
    SystemRig rig;
    // With no properties the base keys are still written, which is why the count below can build
    // on 28.
    rig.setDevice({});
    rig.writeFile("var/lib/carrier/Carrier Bundle.bundle/bundle.plist",
                  R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>VXBundleVersion</key><string>52.0.1</string></dict></plist>)");
    // The providers are given in reverse: the names must follow the order of the keys, so the one
    // ending in 1 becomes carrierName.
    rig.networkInfo.setProviders({{"0000000100000002", {"Second"}}, {"0000000100000001", {"First"}}});
    rig.support->setPersistentIdentifier(0, "ZUVN-0");
    // The pair holds usage first and standby second. The texts drop needless decimals, so 3600.0
    // is reported as 3600 and 12.5 stays 12.5.
    rig.support->setBatteryUsageTimes(std::pair{12.5F, 3600.0F});
    rig.accessibility.setScreenReaderEnabled(true);
    // The number is passed on as it is and not turned into a bool; without the preference the
    // attribute is false.
    Preferences::suite("com.quenta.demo-settings")->setValue("StoreDemoMode", Value(int64_t{2}));

    log::CaptureSink capture;
    const double before = referenceNow();
    const auto out = report("ComponentSystem");
    const double after = referenceNow();
    EXPECT_TRUE(out.present);
    EXPECT_EQ(out.attributes.size(), 28U + 10U);
    EXPECT_EQ(out.attributes.at("carrierName"), Value("First")); // in key order
    EXPECT_EQ(out.attributes.at("carrierName2"), Value("Second"));
    EXPECT_EQ(out.attributes.at("carrierBundleVersion"), Value("52.0.1"));
    EXPECT_EQ(out.attributes.at("zuvnID"), Value("ZUVN-0"));
    EXPECT_EQ(out.attributes.at("mediaID"), kNull);
    EXPECT_EQ(out.attributes.at("inDiagnosticsMode"), Value(false));
    EXPECT_EQ(out.attributes.at("currentStandbyTime"), Value("3600"));
    EXPECT_EQ(out.attributes.at("currentUsageTime"), Value("12.5"));
    EXPECT_EQ(out.attributes.at("storeDemoModeEnabled"), Value(int64_t{2}));
    EXPECT_EQ(out.attributes.at("liskoEnabled"), Value(true));
    EXPECT_EQ(capture.count("-[ComponentSystem currentUsageTime]"), 1U);
    EXPECT_EQ(capture.count("carrierName"), 0U);
    // The counts cannot be negative, so a sum of zero means that none of the three was logged.
    EXPECT_EQ(capture.count("zuvnID]") + capture.count("mediaID]") + capture.count("storeDemoModeEnabled]"), 0U);

    // The media identifiers' expiry is 14 days after the report.
    auto expiry = Preferences::suite("com.quenta.Diagnostics")->value("MediaIDsExpirationDate");
    ASSERT_TRUE(expiry && expiry->isDate());
    // 14 days are 14 * 86400 = 1209600 seconds. The times taken before and after the report
    // bracket its own clock reading, and the extra second covers the fraction that unixNow drops.
    EXPECT_GE(expiry->date()->secondsSinceReferenceDate, before + 1209600 - 1);
    EXPECT_LE(expiry->date()->secondsSinceReferenceDate, after + 1209600 + 1);
}

TEST(SystemReporters, SystemEdgeCases) {
    SystemRig rig;
    rig.setDevice({});
    rig.networkInfo.setProviders({{"only", {"Solo"}}});
    auto out = report("ComponentSystem");
    EXPECT_EQ(out.attributes.at("carrierName"), Value("Solo"));
    EXPECT_EQ(out.attributes.at("carrierName2"), kNull);
    EXPECT_EQ(out.attributes.at("carrierBundleVersion"), kNull);
    EXPECT_EQ(out.attributes.at("currentStandbyTime"), Value("-1")); // the service does not answer
    EXPECT_EQ(out.attributes.at("currentUsageTime"), Value("-1"));
    EXPECT_EQ(out.attributes.at("storeDemoModeEnabled"), Value(false));

    // In diagnostics mode the two times are missing altogether, unlike the -1 they have above when
    // the service does not answer.
    rig.support->setDravikActive(true);
    out = report("ComponentSystem");
    EXPECT_EQ(out.attributes.at("inDiagnosticsMode"), Value(true));
    EXPECT_FALSE(out.attributes.count("currentStandbyTime"));
    EXPECT_FALSE(out.attributes.count("currentUsageTime"));
}

TEST(SystemReporters, ConsentSnapshot) {
    // The queue entry com.other is not on the allow list and is dropped, while the other two keep
    // their order. Of the metadata, the ticket number and the token are passed on and the member
    // called other is not.
    const consent::Snapshot full{
        3,
        1,
        Date{0},
        Date{60},
        std::vector<consent::QueueEntry>{{"com.quenta.upload", 30}, {"com.other", 5}, {"com.quenta.erase", 0.5}},
        Dictionary{{"enrollmentTicketNumber", "T-1"}, {"uploadToken", Value(int64_t{9})}, {"other", "x"}}};
    // A missing date or queue leaves its key out instead of giving null, as the bare row shows. A
    // queue that is there but has no allowed entry is still reported, as an empty array.
    const struct {
        const char *what;
        consent::Snapshot snapshot;
        Dictionary expected;
    } cases[] = {
        {"full",
         full,
         {{"status", Value(uint64_t{3})},
          {"consent", Value(uint64_t{1})},
          {"startDate", "2001-01-01T00:00:00+00:00"},
          {"endDate", "2001-01-01T00:01:00+00:00"},
          {"queue", Array{Dictionary{{"type", "upload"}, {"executeAfter", 30.0}},
                          Dictionary{{"type", "erase"}, {"executeAfter", 0.5}}}},
          {"enrollmentTicketNumber", "T-1"},
          {"uploadToken", Value(int64_t{9})}}},
        {"bare", {}, {{"status", Value(uint64_t{0})}, {"consent", Value(uint64_t{0})}}},
        {"queue none allowed",
         {0, 0, std::nullopt, std::nullopt, std::vector<consent::QueueEntry>{{"com.other", 1}}, Dictionary{}},
         {{"status", Value(uint64_t{0})}, {"consent", Value(uint64_t{0})}, {"queue", Array{}}}},
    };
    for (const auto &c : cases) {
        SystemRig rig;
        // The second argument is the name reported as the entry's type in place of the bundle
        // identifier.
        rig.consentManager->allow("com.quenta.upload", "upload");
        rig.consentManager->allow("com.quenta.erase", "erase");
        rig.consentManager->setSnapshot(c.snapshot);
        const auto out = report("ComponentSoftwareWexlor");
        EXPECT_TRUE(out.present);
        EXPECT_EQ(out.attributes, c.expected) << c.what;
    }
}

TEST(SystemReporters, ServicesFromTheDiagnosticsAndTelephonyFiles) {
    Rig rig;
    rig.write("diagnostics", R"({"latestUserLog": {"restoreDate": {"$date": "2024-03-01T12:00:00Z"}},
        "persistentIdentifiers": {"1": "MEDIA"}, "homeScreenUsageTime": 5, "homeScreenStandbyTime": 7.25,
        "submitDiagnostics": true, "consent": {"status": 2, "queue": [{"type": "a", "executeAfter": 4}],
        "allowList": {"a": "alpha"}, "metadata": {"uploadToken": "U"}}})");
    rig.write("telephony", R"({"subscriptions": {"2": "Two", "1": null}})");
    // This takes away the shared support services, so the ones fetched next answer from the
    // diagnostics file written above.
    diagnostics::setSupportServices(nullptr);
    auto services = diagnostics::supportServices();
    auto log = diagnostics::GeneralLogCollector::latestUserLog();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->restoreDate);
    EXPECT_FALSE(log->updateDate);
    EXPECT_EQ(services->persistentIdentifier(0), std::nullopt);
    EXPECT_EQ(services->persistentIdentifier(1), "MEDIA");
    // Both start at -1, a value the file does not hold, so the checks show that the call wrote
    // them.
    float usage = -1, standby = -1;
    EXPECT_TRUE(services->batteryUsageTimes(usage, standby));
    EXPECT_EQ(usage, 5.0F);
    EXPECT_EQ(standby, 7.25F);
    EXPECT_TRUE(services->canSubmitDiagnostics());
    auto manager = consent::Manager::sharedManager();
    const auto snapshot = manager->snapshot();
    EXPECT_EQ(snapshot.status, 2U);
    ASSERT_TRUE(snapshot.queue);
    EXPECT_EQ(snapshot.queue->size(), 1U);
    EXPECT_EQ(manager->findEntryForBundleIdentifier("a")->parameterName, "alpha");
    EXPECT_FALSE(manager->findEntryForBundleIdentifier("b"));
    const auto providers = telephony::NetworkInfo().serviceSubscriberCellularProviders();
    // A subscription whose name is null still counts as a provider, just without a name. It comes
    // first because the providers are ordered by key, 1 before 2.
    ASSERT_EQ(providers.size(), 2U);
    EXPECT_EQ(providers.begin()->second.carrierName, std::nullopt);
    EXPECT_EQ(providers.rbegin()->second.carrierName, "Two");

    // A file with a wrong member answers nothing at all.
    rig.write("diagnostics", R"({"homeScreenUsageTime": "soon", "submitDiagnostics": true})");
    // The services object was fetched before the file was rewritten, so it must read the file
    // again on each call to notice the change.
    EXPECT_FALSE(services->canSubmitDiagnostics());
    EXPECT_FALSE(services->batteryUsageTimes(usage, standby));
    // 1e300 fits a double but not a float, whose largest value is about 3.4e38, so both times are
    // refused although the standby time is fine.
    rig.write("diagnostics", R"({"homeScreenUsageTime": 1e300, "homeScreenStandbyTime": 1})");
    EXPECT_FALSE(services->batteryUsageTimes(usage, standby));
}
