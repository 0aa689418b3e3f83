/*
 * Collects facts about the device, its software, carrier, battery times and consent state into
 * attribute dictionaries. Small getters fetch single values from device answers, bundle entries,
 * preferences, host calls or support services, and populateAttributes turns them into text,
 * numbers or nulls under fixed keys. ComponentSystem runs the base class's populateAttributes
 * first and then adds its own entries. ComponentSoftwareWexlor stands apart and works from one
 * snapshot of the consent manager. Values are fetched anew on each call, except the beta and
 * internal-install flags, which are kept for the process.
 */
#include "SystemReporters.h"

#include <cinttypes>
#include <cstdio>
#include <sys/time.h>

#include "BundleInfo.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/accessibility.h"
#include "platform/date_formatter.h"
#include "platform/diagnostics_support.h"
#include "platform/host_system.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/store_demo.h"
#include "platform/telephony_network_info.h"

using platform::Date;
using platform::Dictionary;
using platform::Value;
namespace diagnostics = platform::diagnostics;

namespace {

constexpr double kReferenceDateUnix = 978307200.0; // 2001-01-01T00:00:00Z
constexpr double kMediaIDsLifetime = 1209600;      // 14 days

// The name is passed as an argument to "%s" and not as the format itself, so its characters are
// logged as they are.
void trace(const char *method) { tivrel::diagnosticsLog().notice("%s", method); }

// Wall-clock time in seconds since the 2001 reference date, the base Date uses. A Unix time of
// 978307201 s and 500000 µs gives 1.5.
Date now() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return Date{static_cast<double>(tv.tv_sec) - kReferenceDateUnix + static_cast<double>(tv.tv_usec) / 1e6};
}

// An absent date and a date the formatter cannot render both give no value, so callers need only
// one check.
std::optional<Value> dateText(const std::optional<Date> &date) {
    if (!date) {
        return std::nullopt;
    }
    auto text = diagnostics::DateFormatter::formatterWithType(0)->stringFromDate(*date);
    return text ? std::optional<Value>(*text) : std::nullopt;
}

// The type is checked first, so a preference holding something other than a date counts as no
// date.
std::optional<Date> dateOf(const std::optional<Value> &value) {
    return value && value->isDate() ? std::optional<Date>(*value->date()) : std::nullopt;
}

// No value when the suite cannot be opened or the key is not set.
std::optional<Value> preference(const char *suite, const char *key) {
    auto preferences = platform::Preferences::suite(suite);
    return preferences ? preferences->value(key) : std::nullopt;
}

// Writes the expiry of the media identifiers, then asks for the identifier of the kind.
std::optional<Value> persistentIdentifier(int kind) {
    // Every request moves the expiry to 14 days from now, so merely reading an identifier changes
    // the preferences. The identifier is still requested when the suite cannot be opened.
    if (auto diagnosticsSuite = platform::Preferences::suite("com.quenta.Diagnostics")) {
        Date expiry = now();
        expiry.secondsSinceReferenceDate += kMediaIDsLifetime;
        diagnosticsSuite->setValue("MediaIDsExpirationDate", Value(expiry));
        diagnosticsSuite->synchronize();
    }
    auto identifier = diagnostics::supportServices()->persistentIdentifier(kind);
    return identifier ? std::optional<Value>(*identifier) : std::nullopt;
}

// The home-screen service's times, which stay -1 when it does not answer.
struct BatteryTimes {
    float usage = -1.0F;
    float standby = -1.0F;
};

// The service fills both fields by reference. Its result is ignored because the -1 defaults
// already mark a failed call.
BatteryTimes batteryTimes() {
    BatteryTimes times;
    (void)diagnostics::supportServices()->batteryUsageTimes(times.usage, times.standby);
    return times;
}

// Null when decimalText cannot express the number.
Value textOf(const Value &number) {
    auto text = decimalText(number);
    return text ? Value(*text) : Value();
}

} // namespace

bool ComponentSystemBase::isPresent() { return true; }

// Derived from the wall clock minus the boot time, in seconds with a fraction. An unknown boot
// time gives 0.
Value ComponentSystemBase::systemUptime() {
    trace("-[ComponentSystemBase systemUptime]");
    auto boot = platform::host::bootTime();
    if (!boot) {
        return Value(0);
    }
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // The microsecond difference may be negative and corrects the whole seconds. Now 100 s 200000
    // µs with boot 90 s 700000 µs gives 10000000000 - 500000000 ns, or 9.5 s. Seconds are widened
    // to 64 bits before the multiplication, which would overflow 32 bits after about two seconds.
    const int64_t nanoseconds =
        (static_cast<int64_t>(tv.tv_sec) - boot->seconds) * 1000000000 + (tv.tv_usec - boot->microseconds) * 1000;
    // A boot time later than now is no uptime at all, not a wrapped count.
    const uint64_t elapsed = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) : 0;
    return Value(static_cast<double>(elapsed) / 1e9);
}

// Lowercase hexadecimal without a prefix or leading zeros: 255 becomes "ff". A missing or
// non-integer answer becomes "0", so the result is never empty.
std::string ComponentSystemBase::UCID() {
    trace("-[ComponentSystemBase UCID]");
    auto id = deviceAnswer("ChipUniqueID");
    const int64_t value = id ? id->int64Value().value_or(0) : 0;
    char text[24];
    // The cast to unsigned matches PRIx64 and prints an identifier with its top bit set as 16
    // digits, not with a minus sign.
    std::snprintf(text, sizeof text, "%" PRIx64, static_cast<uint64_t>(value));
    return text;
}

std::optional<Value> ComponentSystemBase::deviceName() {
    trace("-[ComponentSystemBase deviceName]");
    return deviceAnswer("UserAssignedDeviceName");
}

std::optional<Value> ComponentSystemBase::deviceColor() {
    trace("-[ComponentSystemBase deviceColor]");
    auto color = deviceAnswer("DeviceColor");
    // The answer "unknown" is reported as no color, so readers see one form of absence.
    return color && *color == Value("unknown") ? std::nullopt : color;
}

std::optional<Value> ComponentSystemBase::deviceType() {
    trace("-[ComponentSystemBase deviceType]");
    return deviceAnswer("ProductType");
}

std::optional<Value> ComponentSystemBase::deviceVersion() {
    trace("-[ComponentSystemBase deviceVersion]");
    return deviceAnswer("ProductVersion");
}

std::optional<Value> ComponentSystemBase::cpuArchitecture() {
    trace("-[ComponentSystemBase cpuArchitecture]");
    return deviceAnswer("CPUArchitecture");
}

std::optional<Value> ComponentSystemBase::UDID() {
    trace("-[ComponentSystemBase UDID]");
    return deviceAnswer("DeviceUniqueID");
}

std::optional<Value> ComponentSystemBase::modelNumber() {
    trace("-[ComponentSystemBase modelNumber]");
    return deviceAnswer("ModelNumber");
}

std::optional<Value> ComponentSystemBase::regulatoryModelNumber() {
    trace("-[ComponentSystemBase regulatoryModelNumber]");
    return deviceAnswer("RegulatoryModelNumber");
}

std::optional<Value> ComponentSystemBase::buildVersion() {
    trace("-[ComponentSystemBase buildVersion]");
    return deviceAnswer("BuildVersion");
}

// Read from the extension's bundle information, as diagnosticsVersion is; buildVersion by contrast
// is a device answer.
std::optional<Value> ComponentSystemBase::diagnosticsBuild() {
    trace("-[ComponentSystemBase diagnosticsBuild]");
    return bundleEntry(extensionBundleInfo(), "VXBundleVersion");
}

std::optional<Value> ComponentSystemBase::systemVersion() {
    trace("-[ComponentSystemBase systemVersion]");
    auto version = platform::host::currentDeviceSystemVersion();
    return version ? std::optional<Value>(*version) : std::nullopt;
}

std::optional<Value> ComponentSystemBase::serialNumber() {
    trace("-[ComponentSystemBase serialNumber]");
    return deviceAnswer("SerialNumber");
}

std::optional<Value> ComponentSystemBase::diagnosticsVersion() {
    trace("-[ComponentSystemBase diagnosticsVersion]");
    return bundleEntry(extensionBundleInfo(), "VXBundleShortVersionString");
}

// No value when there is no user log or the log has no restore date. lastUpdateDate fetches the
// log again by itself.
std::optional<Value> ComponentSystemBase::lastRestoreDate() {
    trace("-[ComponentSystemBase lastRestoreDate]");
    auto log = diagnostics::GeneralLogCollector::latestUserLog();
    return dateText(log ? log->restoreDate : std::nullopt);
}

std::optional<Value> ComponentSystemBase::lastUpdateDate() {
    trace("-[ComponentSystemBase lastUpdateDate]");
    auto log = diagnostics::GeneralLogCollector::latestUserLog();
    return dateText(log ? log->updateDate : std::nullopt);
}

// The erase date is inferred: it is the creation time of the root directory that rootCreationDate
// looks up.
std::optional<Value> ComponentSystemBase::lastEraseDate() {
    trace("-[ComponentSystemBase lastEraseDate]");
    return dateText(rootCreationDate());
}

std::optional<Date> ComponentSystemBase::rootCreationDate() {
    trace("-[ComponentSystemBase rootCreationDate]");
    return platform::host::birthTime(platform::resolvePath("/root/"));
}

// Passes the stored preference through the date check, so a value of another type gives no text
// here although isSetupAssistantCompleted accepts it.
std::optional<Value> ComponentSystemBase::setupCompletedDate() {
    trace("-[ComponentSystemBase setupCompletedDate]");
    return dateText(dateOf(setupAssistantCompletionDate()));
}

std::optional<Value> ComponentSystemBase::setupAssistantCompletionDate() {
    trace("-[ComponentSystemBase setupAssistantCompletionDate]");
    return preference("com.quenta.hestrapimlo", "SetupLastExit");
}

// Returns an empty string, not null, when the time cannot be formatted.
std::string ComponentSystemBase::localTime() {
    trace("-[ComponentSystemBase localTime]");
    auto text = dateText(now());
    return text ? *text->string() : std::string();
}

std::optional<Value> ComponentSystemBase::marketingVersion() {
    trace("-[ComponentSystemBase marketingVersion]");
    // Held in a local so that the iterator below stays valid until its value is copied.
    const Dictionary version = platform::host::systemVersionDictionary();
    auto it = version.find(platform::host::kMarketingVersionKey);
    return it == version.end() ? std::nullopt : std::optional<Value>(it->second);
}

std::optional<Value> ComponentSystemBase::chipID() {
    trace("-[ComponentSystemBase chipID]");
    return deviceAnswer("ChipID");
}

bool ComponentSystemBase::isBetaBuild() {
    // Asked once per process, on the first call; later calls return the kept result. A missing
    // answer compares unequal to "Beta" and so means false.
    static const bool beta = deviceAnswer("ReleaseType") == Value("Beta");
    return beta;
}

bool ComponentSystemBase::isInternalInstall() {
    // Kept after the first call like the beta flag, whereas isLestraDevice asks each time.
    static const bool internal = deviceBoolean("quenta-internal-install");
    return internal;
}

bool ComponentSystemBase::isLestraDevice() {
    trace("-[ComponentSystemBase isLestraDevice]");
    return deviceBoolean("lestra");
}

std::optional<Value> ComponentSystemBase::marketingName() {
    trace("-[ComponentSystemBase marketingName]");
    return deviceAnswer("marketing-name");
}

std::optional<Value> ComponentSystemBase::productClass() {
    trace("-[ComponentSystemBase productClass]");
    return deviceAnswer("DeviceName");
}

// Any stored value other than null counts as completed, whatever its type.
bool ComponentSystemBase::isSetupAssistantCompleted() {
    trace("-[ComponentSystemBase isSetupAssistantCompleted]");
    auto value = setupAssistantCompletionDate();
    return value && !value->isNull();
}

// Each key below is assigned whether or not its value was found, so the set of keys does not
// depend on the device. Existing entries with the same keys are overwritten.
void ComponentSystemBase::populateAttributes(Dictionary &attributes) {
    // The uptime goes out as decimal text, not as a number.
    attributes["systemUptime"] = textOf(systemUptime());
    attributes["ucid"] = UCID();
    attributes["deviceName"] = stringOrNull(deviceName());
    attributes["deviceColor"] = stringOrNull(deviceColor());
    attributes["deviceType"] = stringOrNull(deviceType());
    attributes["deviceVersion"] = stringOrNull(deviceVersion());
    attributes["cpuArchitecture"] = stringOrNull(cpuArchitecture());
    attributes["udid"] = stringOrNull(UDID());
    attributes["modelNumber"] = stringOrNull(modelNumber());
    attributes["regulatoryModelNumber"] = stringOrNull(regulatoryModelNumber());
    attributes["systemBuild"] = stringOrNull(buildVersion());
    attributes["diagnosticsBuild"] = stringOrNull(diagnosticsBuild());
    attributes["systemVersion"] = stringOrNull(systemVersion());
    attributes["deviceSerialNumber"] = stringOrNull(serialNumber());
    // The same serial number is published under two keys; keep both in step when changing one.
    attributes["serialNumber"] = stringOrNull(serialNumber());
    attributes["diagnosticsVersion"] = stringOrNull(diagnosticsVersion());
    attributes["lastRestoreDate"] = stringOrNull(lastRestoreDate());
    attributes["lastUpdateDate"] = stringOrNull(lastUpdateDate());
    attributes["lastEraseDate"] = stringOrNull(lastEraseDate());
    attributes["setupCompletedDate"] = stringOrNull(setupCompletedDate());
    attributes["localTimeZone"] = platform::host::localTimeZoneName();
    attributes["localTime"] = localTime();
    attributes["marketingVersion"] = stringOrNull(marketingVersion());
    // Goes through numberOrNull, unlike the string entries around it.
    attributes["chipID"] = numberOrNull(chipID());
    attributes["isBetaBuild"] = isBetaBuild();
    attributes["isInternalInstall"] = isInternalInstall();
    attributes["lestraDevice"] = isLestraDevice();
    attributes["analyticsEnabled"] = diagnostics::supportServices()->canSubmitDiagnostics();
}

std::optional<Value> ComponentSystem::carrierName() { return carrierNameForSimCard(0); }

std::optional<Value> ComponentSystem::carrierName2() { return carrierNameForSimCard(1); }

// The index counts entries in the container's own order: 0 is the first provider and 1 the second.
// With a single provider, carrierName2 therefore gets no value.
std::optional<Value> ComponentSystem::carrierNameForSimCard(size_t index) {
    const auto providers = platform::telephony::NetworkInfo().serviceSubscriberCellularProviders();
    // Must come before std::next, because advancing past the end is undefined.
    if (index >= providers.size()) {
        return std::nullopt;
    }
    auto it = std::next(providers.begin(), static_cast<std::ptrdiff_t>(index));
    // A provider can be listed without a carrier name; that also gives no value.
    return it->second.carrierName ? std::optional<Value>(*it->second.carrierName) : std::nullopt;
}

std::optional<Value> ComponentSystem::carrierBundleVersion() {
    trace("-[ComponentSystem carrierBundleVersion]");
    return bundleEntry(bundleInfoAtPath(platform::resolvePath("/var/lib/carrier/Carrier Bundle.bundle")),
                       "VXBundleVersion");
}

// Renews the media identifiers' expiry as a side effect, as mediaID does; the two differ only in
// the kind requested.
std::optional<Value> ComponentSystem::zuvnID() { return persistentIdentifier(0); }

std::optional<Value> ComponentSystem::mediaID() { return persistentIdentifier(1); }

// Stays -1 when the home-screen service gives no time. Each call queries the service afresh, so
// this value and currentUsageTime come from separate queries.
Value ComponentSystem::currentStandbyTime() {
    trace("-[ComponentSystem currentStandbyTime]");
    return Value(static_cast<double>(batteryTimes().standby)).withNumberWidth(4);
}

Value ComponentSystem::currentUsageTime() {
    trace("-[ComponentSystem currentUsageTime]");
    return Value(static_cast<double>(batteryTimes().usage)).withNumberWidth(4);
}

bool ComponentSystem::isInDiagnosticsMode() {
    trace("-[ComponentSystem isInDiagnosticsMode]");
    return diagnostics::isDravikActive();
}

// False when nothing is stored; otherwise the stored value is returned unchanged, whatever its
// type.
Value ComponentSystem::storeDemoModeEnabled() {
    auto value = preference(platform::kDemoSettingsSuite, platform::kStoreDemoModeKey);
    return value ? *value : Value(false);
}

void ComponentSystem::populateAttributes(Dictionary &attributes) {
    // Runs first, so an entry added below would replace a base entry of the same key.
    ComponentSystemBase::populateAttributes(attributes);
    attributes["carrierName"] = stringOrNull(carrierName());
    attributes["carrierName2"] = stringOrNull(carrierName2());
    attributes["carrierBundleVersion"] = stringOrNull(carrierBundleVersion());
    attributes["zuvnID"] = stringOrNull(zuvnID());
    attributes["mediaID"] = stringOrNull(mediaID());
    // Asked once and kept, so the published flag and the decision below agree.
    const bool dravik = isInDiagnosticsMode();
    attributes["inDiagnosticsMode"] = dravik;
    // In diagnostics mode the two battery keys are not written by this method, rather than set to
    // null.
    if (!dravik) {
        attributes["currentStandbyTime"] = textOf(currentStandbyTime());
        attributes["currentUsageTime"] = textOf(currentUsageTime());
    }
    attributes["storeDemoModeEnabled"] = storeDemoModeEnabled();
    attributes["liskoEnabled"] = platform::accessibility::isScreenReaderEnabled();
}

bool ComponentSoftwareWexlor::isPresent() { return true; }

void ComponentSoftwareWexlor::populateAttributes(Dictionary &attributes) {
    namespace consent = platform::diagnostics::consent;
    auto manager = consent::Manager::sharedManager();
    // All fields come from one snapshot, so status, dates and queue are not mixed from separate
    // requests to the manager.
    const consent::Snapshot snapshot = manager->snapshot();
    attributes[consent::kStatusKey] = Value(snapshot.status);
    attributes[consent::kConsentKey] = Value(snapshot.consent);
    // Unlike the system attributes, a missing start or end date leaves its key out instead of
    // writing null.
    if (auto start = dateText(snapshot.startDate)) {
        attributes[consent::kStartDateKey] = *start;
    }
    if (auto end = dateText(snapshot.endDate)) {
        attributes[consent::kEndDateKey] = *end;
    }
    if (snapshot.queue) {
        platform::Array queue;
        for (const auto &entry : *snapshot.queue) {
            // Entries whose type the manager does not find are dropped. For the others the
            // manager's parameterName is published in place of the entry's own type.
            if (auto allowed = manager->findEntryForBundleIdentifier(entry.type)) {
                queue.push_back(Dictionary{{consent::kQueueEntryTypeKey, Value(allowed->parameterName)},
                                           {consent::kQueueEntryExecuteAfterKey, Value(entry.executeAfterDuration)}});
            }
        }
        // Written even when no entry passed the look-up, so an empty array means a queue existed,
        // while a missing key means the snapshot had none.
        attributes[consent::kQueueKey] = std::move(queue);
    }
    if (snapshot.metadata) {
        // Only these two metadata entries are copied, each only if present; other metadata keys
        // are not published.
        for (const char *key : {consent::kEnrollmentTicketNumberKey, consent::kUploadTokenKey}) {
            if (auto it = snapshot.metadata->find(key); it != snapshot.metadata->end()) {
                attributes[key] = it->second;
            }
        }
    }
}
