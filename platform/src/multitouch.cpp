/*
 * Supplies a multitouch device that answers from a description and records what is asked of it.
 * The description comes from a fixture that is checked as a whole before use, unless a custom
 * factory provides the device instead. Each scripted device works on its own copy of the
 * description, under its own mutex, so the recorded calls can be read while other threads use the
 * device.
 */
#include "platform/multitouch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/fixture.h"
#include "platform/json.h"

namespace platform::multitouch {
namespace {

constexpr const char *kFixtureName = "multitouch";

// Accepts 0x and one or two hexadecimal digits: "0x5" is padded to "05" and gives 5, "0xd1" gives
// 209, while "0x" and "0x100" fail the length test. "0x5" and "0x05" name the same report, so the
// one read later replaces the other.
std::optional<uint8_t> reportId(const std::string &key) {
    if (key.size() < 3 || key.size() > 4 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X')) {
        return std::nullopt;
    }
    auto bytes = json::hexDecode(key.size() == 3 ? "0" + key.substr(2) : key.substr(2));
    if (!bytes || bytes->size() != 1) {
        return std::nullopt;
    }
    return (*bytes)[0];
}

// Gives null when there is no fixture or it does not hold up. Reading goes on after a refusal, so
// several mistakes in one fixture can be reported together.
std::shared_ptr<const Description> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        return nullptr;
    }
    fixture::Reader reader(kFixtureName);
    Description d;
    if (!value->isDictionary()) {
        reader.refuse("", "not an object");
        reader.finish();
        return nullptr;
    }
    // Must list each key that is read below; a new field whose key is missing here would be
    // refused as unknown.
    static const char *const kKeys[] = {"registryEntry", "firmwareVersion", "startResult", "powered",
                                        "supportsForce", "reports",         "answers",     "regions"};
    for (const auto &entry : *value->dictionary()) {
        const std::string &key = entry.first;
        if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char *k) { return key == k; })) {
            reader.refuse(fixture::pointer("", key), "unknown key");
        }
    }
    d.registryEntry = reader.string(*value, "registryEntry", "").value_or("");
    if (auto version = reader.integer(*value, "firmwareVersion", "")) {
        // Checked before the cast, which would wrap: 4294967296 would become 0 and -1 would become
        // 4294967295. A missing version leaves the field unset.
        if (*version < 0 || *version > std::numeric_limits<uint32_t>::max()) {
            reader.refuse("/firmwareVersion", "out of range");
        }
        d.firmwareVersion = static_cast<uint32_t>(*version);
    }
    if (auto start = reader.integer(*value, "startResult", "")) {
        if (*start < std::numeric_limits<int32_t>::min() || *start > std::numeric_limits<int32_t>::max()) {
            reader.refuse("/startResult", "out of range");
        }
        d.startResult = static_cast<Status>(*start);
    }
    // A fixture that says nothing describes a device that is powered and has no force support.
    d.powered = reader.boolean(*value, "powered", "").value_or(true);
    d.supportsForce = reader.boolean(*value, "supportsForce", "").value_or(false);
    if (const Dictionary *reports = reader.dictionary(*value, "reports", "")) {
        for (const auto &[key, answer] : *reports) {
            auto id = reportId(key);
            if (!id) {
                reader.refuse(fixture::pointer("/reports", key), "not a report id (0x00 to 0xFF)");
            } else if (!answer.isData()) {
                reader.refuse(fixture::pointer("/reports", key), "not data");
            } else {
                d.reports[*id] = *answer.data();
            }
        }
    }
    if (const Dictionary *answers = reader.dictionary(*value, "answers", "")) {
        for (const auto &[key, answer] : *answers) {
            // The key is the whole request in hexadecimal: "0102" holds the answer to the two
            // bytes 01 02. getReport looks for an exact match, so a longer request with the same
            // beginning does not find it.
            auto request = json::hexDecode(key);
            if (!request) {
                reader.refuse(fixture::pointer("/answers", key), "not a request in hexadecimal");
            } else if (!answer.isData()) {
                reader.refuse(fixture::pointer("/answers", key), "not data");
            } else {
                d.answers[*request] = *answer.data();
            }
        }
    }
    if (const Dictionary *regions = reader.dictionary(*value, "regions", "")) {
        for (const auto &[key, region] : *regions) {
            char *end = nullptr;
            // Parses a decimal number and leaves end at the first character not used, so "12a" is
            // refused. An empty key would otherwise pass as 0, and strtoul takes a minus sign and
            // wraps the value, so both are tested separately.
            const unsigned long type = std::strtoul(key.c_str(), &end, 10);
            if (key.empty() || *end != '\0' || key[0] == '-' || type > std::numeric_limits<uint32_t>::max()) {
                reader.refuse(fixture::pointer("/regions", key), "not a region type");
            } else if (!region.isData() || region.data()->size() != kRegionSize) {
                reader.refuse(fixture::pointer("/regions", key), "not 7 bytes of data");
            } else {
                std::array<uint8_t, kRegionSize> bytes{};
                // The size was tested above, so the copy fills the array exactly.
                std::copy(region.data()->begin(), region.data()->end(), bytes.begin());
                d.regions[static_cast<uint32_t>(type)] = bytes;
            }
        }
    }
    // Nothing is used from a fixture the reader did not accept, including values stored above
    // after a refusal.
    if (!reader.finish()) {
        return nullptr;
    }
    return std::make_shared<const Description>(std::move(d));
}

fixture::Cache<Description> &fixtureCache() {
    // Not destroyed, so it can still be used while the process exits.
    static auto *cache = new fixture::Cache<Description>(readFixture);
    return *cache;
}

struct Factory {
    std::mutex mutex;
    std::function<std::shared_ptr<Device>()> factory;
};

Factory &factory() {
    static auto *f = new Factory;
    return *f;
}

} // namespace

Device::~Device() = default;

// Returns a copy, so changes by the caller do not reach the cached description.
std::optional<Description> fixtureDescription() {
    auto d = fixtureCache().get();
    return d ? std::optional<Description>(*d) : std::nullopt;
}

// A custom factory decides alone: if it returns null, so does this, without trying the fixture.
// With neither a factory nor a usable fixture the result is null as well.
std::shared_ptr<Device> createDefaultDevice() {
    std::function<std::shared_ptr<Device>()> custom;
    {
        std::lock_guard<std::mutex> lock(factory().mutex);
        // Copied so that the factory runs without the lock and may replace itself.
        custom = factory().factory;
    }
    if (custom) {
        return custom();
    }
    auto description = fixtureCache().get();
    return description ? std::make_shared<ScriptedDevice>(*description) : nullptr;
}

// An empty function brings back the device built from the fixture.
void setDefaultDeviceFactory(std::function<std::shared_ptr<Device>()> f) {
    std::lock_guard<std::mutex> lock(factory().mutex);
    factory().factory = std::move(f);
}

ScriptedDevice::ScriptedDevice(Description description) : fDescription(std::move(description)) {}

// Like the other getters of recorded calls, returns a copy taken under the lock, which later calls
// on the device do not change.
std::vector<ScriptedDevice::Set> ScriptedDevice::sets() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSets;
}

std::vector<uint32_t> ScriptedDevice::starts() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStarts;
}

size_t ScriptedDevice::stops() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStops;
}

std::vector<bool> ScriptedDevice::powerChanges() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPowerChanges;
}

std::vector<uint32_t> ScriptedDevice::inputDetectionModes() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fInputDetectionModes;
}

std::vector<std::pair<uint32_t, uint32_t>> ScriptedDevice::kelmarParameters() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fKelmarParameters;
}

bool ScriptedDevice::hasImageCallback() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fImageCallback != nullptr;
}

bool ScriptedDevice::hasGavrinCallback() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fGavrinCallback != nullptr;
}

// The mode is recorded even when the scripted result is a failure. No running state is kept, so
// repeated starts are answered alike.
Status ScriptedDevice::start(uint32_t mode) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStarts.push_back(mode);
    return fDescription.startResult;
}

Status ScriptedDevice::stop() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fStops;
    return kSuccess;
}

// The name is copied first so that the registry is searched without the device's lock. An empty
// name means the device has no registry entry.
std::shared_ptr<registry::Service> ScriptedDevice::registryService() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        name = fDescription.registryEntry;
    }
    return name.empty() ? nullptr : registry::getMatchingService(registry::nameMatching(name));
}

std::optional<uint32_t> ScriptedDevice::firmwareVersion() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDescription.firmwareVersion;
}

// For the answer report, looks first for an answer to the last request and then falls back to the
// fixed report of the same id; other ids use the fixed reports alone. When there is no answer,
// read stays 0 and the buffer is untouched.
Status ScriptedDevice::getReport(uint8_t id, uint8_t *buffer, uint32_t capacity, uint32_t &read) {
    std::lock_guard<std::mutex> lock(fMutex);
    read = 0;
    const Data *answer = nullptr;
    if (id == kAnswerReport) {
        auto it = fDescription.answers.find(fLastRequest);
        answer = it == fDescription.answers.end() ? nullptr : &it->second;
    }
    if (!answer) {
        auto it = fDescription.reports.find(id);
        answer = it == fDescription.reports.end() ? nullptr : &it->second;
    }
    if (!answer) {
        return kNoAnswer;
    }
    // A longer answer is cut to the capacity and still succeeds: 7 bytes into room for 4 copies 4
    // and sets read to 4.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(answer->size(), capacity));
    // With nothing to copy the buffer is not touched, so it may be null when the capacity is 0.
    if (n > 0) {
        std::memcpy(buffer, answer->data(), n);
    }
    read = n;
    return kSuccess;
}

// A request stays in effect until the next one replaces it, so its answer can be read more than
// once. The payload must hold at least length bytes.
Status ScriptedDevice::setReport(uint8_t id, const uint8_t *payload, uint32_t length) {
    std::lock_guard<std::mutex> lock(fMutex);
    Data bytes(payload, payload + length);
    if (id == kRequestReport) {
        // Copied before the bytes are moved into the record below; in the other order the request
        // would be lost.
        fLastRequest = bytes;
    }
    fSets.push_back({id, std::move(bytes)});
    return kSuccess;
}

std::optional<bool> ScriptedDevice::powered() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDescription.powered;
}

// Records each call, even one that changes nothing, and updates the description so that powered
// reads the new state back.
Status ScriptedDevice::setPowered(bool on) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPowerChanges.push_back(on);
    fDescription.powered = on;
    return kSuccess;
}

void ScriptedDevice::setInputDetectionMode(uint32_t mode) {
    std::lock_guard<std::mutex> lock(fMutex);
    fInputDetectionModes.push_back(mode);
}

void ScriptedDevice::setKelmarParameter(uint32_t parameter, uint32_t value) {
    std::lock_guard<std::mutex> lock(fMutex);
    fKelmarParameters.emplace_back(parameter, value);
}

// There is one slot: a new callback replaces the earlier one, and a null callback is refused
// without clearing it.
bool ScriptedDevice::registerImageCallback(ImageCallback callback, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!callback) {
        return false;
    }
    fImageCallback = callback;
    return true;
}

bool ScriptedDevice::unregisterImageCallback(ImageCallback callback) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Just the callback now in the slot can be removed. After A is replaced by B, unregistering A
    // returns false and leaves B in place.
    if (!callback || callback != fImageCallback) {
        return false;
    }
    fImageCallback = nullptr;
    return true;
}

bool ScriptedDevice::supportsForce() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDescription.supportsForce;
}

// When the type has no entry, region keeps what the caller had in it.
Status ScriptedDevice::sensorRegion(uint32_t type, std::array<uint8_t, kRegionSize> &region) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fDescription.regions.find(type);
    if (it == fDescription.regions.end()) {
        return kNoAnswer;
    }
    region = it->second;
    return kSuccess;
}

// The callback and its context are stored under one lock, so they change as a pair.
void ScriptedDevice::registerGavrinChangedCallback(GavrinChangedCallback callback, void *context) {
    std::lock_guard<std::mutex> lock(fMutex);
    fGavrinCallback = callback;
    fGavrinContext = context;
}

void ScriptedDevice::unregisterGavrinChangedCallback(GavrinChangedCallback callback) {
    std::lock_guard<std::mutex> lock(fMutex);
    // A callback that was replaced earlier no longer matches and leaves the current pair alone.
    // The context is not compared.
    if (callback == fGavrinCallback) {
        fGavrinCallback = nullptr;
        fGavrinContext = nullptr;
    }
}

} // namespace platform::multitouch
