/*
 * Decides which sensors the device has and reads temperatures, an ambient light serial number and
 * the motion coprocessor's state. Temperatures go through a HID client that is set up, queried and
 * released within each reading. The coprocessor path first finds a service name, kept for the
 * whole process behind a lock, then reads a state word and may ping the service. The remaining
 * reporters are plain look-ups of device-tree entries, with a registry name or a sensor region as
 * a second source for some.
 */
#include "SensorReporters.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "DAComponentUtil.h"
#include "DAGavrinManager.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/registry.h"

using platform::Dictionary;
using platform::Value;
namespace hid = platform::hid;
namespace registry = platform::registry;

namespace {

// The name found for the process, written once under the lock.
struct CoprocessorName {
    // Guards name; hold it for both reading and writing.
    std::mutex mutex;
    std::optional<std::string> name;
};

// Allocated once and deliberately not deleted, so the mutex stays usable even while other static
// objects are being destroyed at exit. The first call is thread-safe because the static is local
// to the function.
CoprocessorName &coprocessorName() {
    static auto *name = new CoprocessorName;
    return *name;
}

// The location as a signed 32-bit number, when the value holds exactly one.
std::optional<int32_t> location(const std::optional<Value> &value) {
    // A boolean is refused by its own test, so true cannot turn into location 1.
    if (!value || !value->isNumber() || value->isBool()) {
        return std::nullopt;
    }
    if (value->isDouble()) {
        const double d = *value->doubleValue();
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        // The range must be checked before the cast, since converting an out-of-range double is
        // undefined. 65.0 passes, 65.5 does not.
        if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) ||
            std::trunc(d) != d) {
            return std::nullopt;
        }
        return static_cast<int32_t>(d);
    }
    const int64_t i = *value->int64Value();
    // Refuses rather than wraps: 4294967295 would otherwise become -1.
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(i);
}

} // namespace

std::shared_ptr<hid::EventSystemClient> ComponentSensorTemperature::HIDEventSystem() {
    // A failed creation is not remembered, so the next call tries again.
    if (!fClient) {
        fClient = hid::EventSystemClient::create(hid::EventSystemClient::Type::Simple);
        if (!fClient) {
            tivrel::diagnosticsLog().error("[ERROR] - Could not create HID event system.");
        }
    }
    return fClient;
}

// The client given here serves only until the next systemClientRelease; after that HIDEventSystem
// makes its own.
void ComponentSensorTemperature::setHIDEventSystem(std::shared_ptr<hid::EventSystemClient> client) {
    fClient = std::move(client);
}

bool ComponentSensorTemperature::systemClientSetup() {
    auto client = HIDEventSystem();
    if (!client) {
        return false;
    }
    client->setMatching({{hid::kPrimaryUsagePageKey, Value(hid::kTemperatureUsagePage)},
                         {hid::kPrimaryUsageKey, Value(hid::kTemperatureUsage)}});
    return true;
}

// Leaves fClient null, so code that uses fClient directly must call systemClientSetup again and
// see it succeed.
void ComponentSensorTemperature::systemClientRelease() { fClient.reset(); }

std::string ComponentSensorTemperature::parseHIDLocationID(int32_t location) {
    // 0x54503031 has the top byte 0x54 and becomes "TP01". Location 5 has the top byte 0 and
    // becomes "  5 ", and a negative location is always printed as a number.
    const int32_t top = location >> 24; // with its sign
    // Printable ASCII only; the control characters are 0x00-0x1F and 0x7F.
    if (top < 0x20 || top >= 0x7F) {
        // The longest result, "-2147483648 ", takes 12 characters and the terminator.
        char text[16];
        std::snprintf(text, sizeof text, "%3ld ", static_cast<long>(location));
        return text;
    }
    const auto bits = static_cast<uint32_t>(location);
    const char bytes[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                           static_cast<char>(bits)};
    // Only the top byte was checked, so the others may be zero or above 0x7F. The explicit length
    // keeps zero bytes in the text.
    return latin1ToUtf8(std::string_view(bytes, 4));
}

// A missing event and an event without the field both end as the null value.
Value ComponentSensorTemperature::celsiusTemperatureFromService(const hid::ServiceClient &service) {
    auto event = service.copyEvent(hid::kEventTypeTemperature);
    auto degrees = event ? event->field(hid::kFieldTemperatureLevel) : std::nullopt;
    return degrees ? Value(*degrees) : Value();
}

Dictionary ComponentSensorTemperature::temperatureData() {
    Dictionary readings;
    if (!systemClientSetup()) {
        return readings;
    }
    if (auto services = fClient->copyServices()) {
        for (const auto &service : *services) {
            auto id = location(service->property(hid::kLocationIDKey));
            // -1 is treated like a missing location. A sensor that passes here but gives no
            // reading keeps its key with a null value.
            if (!id || *id == -1) {
                continue;
            }
            // Two sensors with the same location text share one key, and the later one wins.
            readings[parseHIDLocationID(*id)] = celsiusTemperatureFromService(*service);
        }
    }
    systemClientRelease();
    return readings;
}

bool ComponentSensorTemperature::isPresent() {
    if (!systemClientSetup()) {
        return false;
    }
    // Taken before the release, which clears fClient. It asks whether a list came back, not how
    // many sensors it holds.
    const bool listed = fClient->copyServices().has_value();
    systemClientRelease();
    return listed;
}

void ComponentSensorTemperature::populateAttributes(Dictionary &attributes) {
    for (auto &[key, value] : temperatureData()) {
        attributes[key] = std::move(value);
    }
}

std::optional<std::string> ComponentMotionCoprocessor::motionCoprocessorServiceName() {
    CoprocessorName &shared = coprocessorName();
    // Held during the whole search, so concurrent callers do not search twice once a name is
    // found, and the returned copy is made under the lock.
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.name) {
        // Device-tree entry, then the service name it stands for. The order is the precedence when
        // several entries exist. A search that finds none stores nothing and is repeated on the
        // next call.
        const std::pair<const char *, const char *> entries[] = {
            {"festra", "QuentaFestraProcessor"}, {"aop", "aop"}, {"SPUApp", "SPUApp"}};
        for (const auto &[entry, name] : entries) {
            if (findDeviceWithName(entry)) {
                shared.name = name;
                break;
            }
        }
    }
    return shared.name;
}

// Succeeds only if the state is not 1, the service opens and its method 4 returns success. An
// unreadable state counts as 1, so it ends the ping before the service is touched.
bool ComponentMotionCoprocessor::pingFestraMotionCoprocessor() {
    if (festraState() == 1) {
        return false;
    }
    auto service = registry::getMatchingService(registry::serviceMatching("QuentaFestraProcessor"));
    if (!service) {
        return false;
    }
    std::shared_ptr<registry::UserClient> connection;
    if (service->openUserClient(0, connection) != registry::kSuccess || !connection) {
        return false;
    }
    uint32_t outputs = 0;
    return connection->callMethod(4, {}, nullptr, &outputs, {}, nullptr, nullptr) == registry::kSuccess;
}

uint64_t ComponentMotionCoprocessor::festraState() {
    const auto name = motionCoprocessorServiceName();
    auto bytes = DAComponentUtil::getBrakelRegistryClass(name ? name->c_str() : nullptr, "festra-state", std::nullopt);
    if (!bytes) {
        return 1;
    }
    uint64_t state = 0;
    for (size_t i = 0; i < 8 && i < bytes->size(); ++i) {
        // Each byte is widened before the shift, since shifting an int by 32 or more is undefined.
        // Bytes 02 01 give 0x0102, or 258; bytes absent from a short value count as zero.
        state |= uint64_t{(*bytes)[i]} << (8 * i);
    }
    return state;
}

// The festra processor must answer the ping, while for the other two the device-tree entry is
// enough. Without a name every comparison is false.
bool ComponentMotionCoprocessor::isPresent() {
    const auto name = motionCoprocessorServiceName();
    if (name == "QuentaFestraProcessor") {
        return pingFestraMotionCoprocessor();
    }
    return name == "aop" || name == "SPUApp";
}

bool ComponentBarometer::isPresent() { return findDeviceWithName("pressure"); }

bool ComponentGyro::isPresent() { return findDeviceWithName("gyro"); }

bool ComponentCompass::isPresent() { return findDeviceWithName("compass"); }

bool ComponentAccelerometer::isPresent() { return findDeviceWithName("accelerometer") || findDeviceWithName("accel"); }

bool ComponentSensorHomeButton::isPresent() { return findDeviceWithName("ondry"); }

// Null when the property cannot be read or utf8Text yields no text.
Value ComponentALS::serialNumber() {
    auto text =
        utf8Text(DAComponentUtil::getBrakelRegistryName("product", "ambient-light-sensor-serial-num", std::nullopt));
    return text ? Value(*text) : Value();
}

bool ComponentALS::isPresent() {
    return DAComponentUtil::BrakelRegistryNameExists("als", std::nullopt) || findDeviceWithName("als") ||
           findDeviceWithName("als-i2c3");
}

void ComponentALS::populateAttributes(Dictionary &attributes) { attributes["serialNumber"] = serialNumber(); }

// The manager is asked for its region only when the "gavr" entry is not found.
bool ComponentGavrinSensor::isPresent() {
    return findDeviceWithName("gavr") || !DAGavrinManager::sharedInstance()->sensorRegion().empty();
}
