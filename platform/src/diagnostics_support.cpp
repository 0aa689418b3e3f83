/*
 * Answers diagnostics and consent queries, by default from a fixture named "diagnostics". The
 * fixture is parsed field by field into one Model, which a shared cache hands to both
 * fixture-backed services. The free functions and collectors at the end reach their implementation
 * through a service slot, where a setter can install another one. With no model, the fixture
 * services answer with false, an empty optional or a default snapshot.
 */
#include "platform/diagnostics_support.h"

#include <cmath>
#include <limits>
#include <map>

#include "fixture_fields.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::diagnostics {
namespace {

constexpr const char *kFixtureName = "diagnostics";

// Optional fields keep "absent from the fixture" apart from a present value, while the two
// booleans fall back to false. The members outside the consent snapshot answer their own queries.
struct Model {
    bool dravikActive = false;
    std::optional<Dictionary> callStatistics;
    std::optional<UserLog> latestUserLog;
    // Indexed by the kind passed to persistentIdentifier(), so only 0 and 1 are valid.
    std::optional<std::string> identifiers[2];
    std::optional<float> usageTime;
    std::optional<float> standbyTime;
    bool submitDiagnostics = false;
    consent::Snapshot consent;
    // Maps the type that findEntryForBundleIdentifier() looks up to the name placed in the entry
    // it returns.
    std::map<std::string, std::string> allowList;
};

// A missing key gives an empty optional without complaint. A key that is present with another type
// is refused at its path and also comes back empty, so callers need no separate error check.
std::optional<Date> date(fixture::Reader &reader, const Value &object, const std::string &key, const std::string &at) {
    const Value *v = object.find(key);
    if (v && !v->isDate()) {
        reader.refuse(fixture::pointer(at, key), "not a date");
    }
    return v && v->isDate() ? std::optional<Date>(*v->date()) : std::nullopt;
}

std::optional<double> number(fixture::Reader &reader, const Value &object, const std::string &key,
                             const std::string &at) {
    const Value *v = object.find(key);
    // Booleans are turned away before conversion, so true cannot pass as 1.
    const auto n = v && !v->isBool() ? v->doubleValue() : std::nullopt;
    // Testing v first keeps a missing key from being refused. NaN and infinity are refused along
    // with non-numbers.
    if (v && (!n || !std::isfinite(*n))) {
        reader.refuse(fixture::pointer(at, key), "not a number");
        return std::nullopt;
    }
    return n;
}

std::optional<uint64_t> unsignedNumber(fixture::Reader &reader, const Value &object, const std::string &key,
                                       const std::string &at) {
    const Value *v = object.find(key);
    // A double is refused even when it is whole: 3 is accepted but 3.0 is not. The value is read
    // as signed 64-bit, so the accepted range is 0 to 2^63 - 1.
    const auto n = v && !v->isBool() && !v->isDouble() ? v->int64Value() : std::nullopt;
    if (v && (!n || *n < 0)) {
        reader.refuse(fixture::pointer(at, key), "not an unsigned integer");
        return std::nullopt;
    }
    return n ? std::optional<uint64_t>(static_cast<uint64_t>(*n)) : std::nullopt;
}

// If the key check fails, the whole section keeps its defaults. Past that point each field stands
// alone, and a refused one does not stop the others from being read.
void parseConsent(fixture::Reader &reader, const Value &object, Model &model) {
    const std::string at = "/consent";
    if (!fixture::onlyKeys(reader, object, at,
                           {"status", "consent", "startDate", "endDate", "queue", "metadata", "allowList"})) {
        return;
    }
    model.consent.status = unsignedNumber(reader, object, "status", at).value_or(0);
    model.consent.consent = unsignedNumber(reader, object, "consent", at).value_or(0);
    model.consent.startDate = date(reader, object, "startDate", at);
    model.consent.endDate = date(reader, object, "endDate", at);
    if (const Array *queue = reader.array(object, "queue", at)) {
        // Engaged before the loop, so an empty array gives an empty queue rather than no queue.
        model.consent.queue.emplace();
        for (size_t i = 0; i < queue->size(); ++i) {
            const std::string entryAt = at + "/queue/" + std::to_string(i);
            // A rejected entry is left out, but paths keep the file's index. If entry 1 of three
            // is rejected, entry 2 is stored at position 1 and still reported as /consent/queue/2.
            if (fixture::onlyKeys(reader, (*queue)[i], entryAt, {"type", "executeAfter"})) {
                model.consent.queue->push_back({reader.string((*queue)[i], "type", entryAt, true).value_or(""),
                                                number(reader, (*queue)[i], "executeAfter", entryAt).value_or(0)});
            }
        }
    }
    if (const Dictionary *metadata = reader.dictionary(object, "metadata", at)) {
        model.consent.metadata = *metadata;
    }
    if (const Dictionary *allowList = reader.dictionary(object, "allowList", at)) {
        for (const auto &[type, name] : *allowList) {
            // Only the offending pair is skipped; the other pairs are still stored.
            if (!name.isString()) {
                reader.refuse(fixture::pointer(at + "/allowList", type), "not a string");
            } else {
                model.allowList[type] = *name.string();
            }
        }
    }
}

// Parsing goes on after a refused field, so one pass can report several refusals. The key check is
// the exception: its failure leaves the model untouched.
void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (!fixture::onlyKeys(reader, file, "",
                           {"dravikActive", "callStatistics", "latestUserLog", "persistentIdentifiers",
                            "homeScreenUsageTime", "homeScreenStandbyTime", "submitDiagnostics", "consent"})) {
        return;
    }
    model.dravikActive = reader.boolean(file, "dravikActive", "").value_or(false);
    if (const Dictionary *statistics = reader.dictionary(file, "callStatistics", "")) {
        model.callStatistics = *statistics;
    }
    if (const Value *log = file.find("latestUserLog")) {
        const std::string at = "/latestUserLog";
        if (fixture::onlyKeys(reader, *log, at, {"restoreDate", "updateDate"})) {
            // The log is engaged even if both dates turn out empty, which differs from having no
            // log at all.
            model.latestUserLog = UserLog{date(reader, *log, "restoreDate", at), date(reader, *log, "updateDate", at)};
        }
    }
    if (const Value *identifiers = file.find("persistentIdentifiers")) {
        const std::string at = "/persistentIdentifiers";
        if (fixture::onlyKeys(reader, *identifiers, at, {"0", "1"})) {
            model.identifiers[0] = reader.string(*identifiers, "0", at);
            model.identifiers[1] = reader.string(*identifiers, "1", at);
        }
    }
    // Float, as the service answers; a reading outside float's range is refused.
    auto seconds = [&](const char *key) -> std::optional<float> {
        auto n = number(reader, file, key, "");
        // Checked before the cast because converting a double beyond float's range is undefined.
        // For example, 1e39 is refused, since the largest float is about 3.4e38.
        if (n && std::fabs(*n) > std::numeric_limits<float>::max()) {
            reader.refuse(fixture::pointer("", key), "outside a float's range");
            return std::nullopt;
        }
        return n ? std::optional<float>(static_cast<float>(*n)) : std::nullopt;
    };
    model.usageTime = seconds("homeScreenUsageTime");
    model.standbyTime = seconds("homeScreenStandbyTime");
    model.submitDiagnostics = reader.boolean(file, "submitDiagnostics", "").value_or(false);
    if (const Value *consent = file.find("consent")) {
        parseConsent(reader, *consent, model);
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

// Built on first use and never deleted, so it stays usable while other statics are destroyed at
// exit.
fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

// Each method holds its own shared pointer to the model for the length of the call and returns
// copies, so a result does not depend on the model staying alive.
class FixtureSupportServices final : public SupportServices {
public:
    bool isDravikActive() override {
        auto model = cache().get();
        return model && model->dravikActive;
    }
    std::optional<Dictionary> aggregateCallStatistics() override {
        auto model = cache().get();
        return model ? model->callStatistics : std::nullopt;
    }
    std::optional<UserLog> latestUserLog() override {
        auto model = cache().get();
        return model ? model->latestUserLog : std::nullopt;
    }
    std::optional<std::string> persistentIdentifier(int kind) override {
        auto model = cache().get();
        // The range check must come before the indexing: a kind such as 2 or -1 gets an empty
        // optional instead of reading past the array.
        return model && (kind == 0 || kind == 1) ? model->identifiers[kind] : std::nullopt;
    }
    // The service answers both times or neither.
    bool batteryUsageTimes(float &usage, float &standby) override {
        auto model = cache().get();
        // When this returns false, usage and standby are left unwritten, so callers must check the
        // result before reading them.
        if (!model || !model->usageTime || !model->standbyTime) {
            return false;
        }
        usage = *model->usageTime;
        standby = *model->standbyTime;
        return true;
    }
    bool canSubmitDiagnostics() override {
        auto model = cache().get();
        return model && model->submitDiagnostics;
    }
};

// Reads the same cached model as the support services.
class FixtureConsentManager final : public consent::Manager {
public:
    consent::Snapshot snapshot() override {
        auto model = cache().get();
        return model ? model->consent : consent::Snapshot{};
    }
    std::optional<consent::AllowListEntry> findEntryForBundleIdentifier(const std::string &type) override {
        auto model = cache().get();
        if (!model) {
            return std::nullopt;
        }
        // The lookup is an exact match on the key; an unknown type gives an empty optional.
        auto it = model->allowList.find(type);
        return it == model->allowList.end()
                   ? std::nullopt
                   : std::optional<consent::AllowListEntry>(consent::AllowListEntry{it->second});
    }
};

} // namespace

std::shared_ptr<SupportServices> supportServices() {
    return detail::serviceSlot<SupportServices, FixtureSupportServices>().get();
}

void setSupportServices(std::shared_ptr<SupportServices> services) {
    detail::serviceSlot<SupportServices, FixtureSupportServices>().set(std::move(services));
}

// The slot is asked on each call, so callers need not hold on to a service that may be replaced.
bool isDravikActive() { return supportServices()->isDravikActive(); }

std::optional<UserLog> GeneralLogCollector::latestUserLog() { return supportServices()->latestUserLog(); }

std::shared_ptr<consent::Manager> consent::Manager::sharedManager() {
    return detail::serviceSlot<Manager, FixtureConsentManager>().get();
}

void consent::Manager::setSharedManager(std::shared_ptr<Manager> manager) {
    detail::serviceSlot<Manager, FixtureConsentManager>().set(std::move(manager));
}

// Only records the request. The query itself runs in getSynchronousResult(), which answers empty
// until this has been called.
void CallStatisticsAggregator::beginAggregation() { fBegun = true; }

std::optional<Dictionary> CallStatisticsAggregator::getSynchronousResult() {
    // The flag is not cleared here, so a repeated call asks the service again.
    return fBegun ? supportServices()->aggregateCallStatistics() : std::nullopt;
}

} // namespace platform::diagnostics
