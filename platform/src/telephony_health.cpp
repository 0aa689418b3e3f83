// The radio boot health and the subscriptions' providers, both from telephony.json.
#include "platform/telephony_health.h"
#include "platform/telephony_network_info.h"

#include "fixture_fields.h"
#include "platform/dispatch_group.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::telephony {
namespace {

constexpr const char *kFixtureName = "telephony";

// The defaults are what callers see for entries the file leaves out.
struct Model {
    bool present = false; // the file has a "radioBootHealth" entry
    bool healthy = false;
    std::optional<std::string> error;
    Nanoseconds delay{0};
    bool silent = false;
    CellularProviders providers;
};

// Fills the model from the file's root value. Nothing is read unless the root passes the key
// check, and the two entries are then handled independently, so either may be absent.
void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"radioBootHealth", "subscriptions"})) {
        if (const Dictionary *subscriptions = reader.dictionary(file, "subscriptions", "")) {
            for (const auto &[identifier, carrier] : *subscriptions) {
                if (!carrier.isString() && !carrier.isNull()) {
                    // The bad entry is reported with its own path and skipped, so the loop still
                    // checks the subscriptions after it.
                    reader.refuse(fixture::pointer("/subscriptions", identifier), "not a string or null");
                    continue;
                }
                // A null carrier still makes an entry, one without a name. This keeps a known
                // subscription with no carrier apart from an identifier the file does not list.
                model.providers[identifier] =
                    CellularProvider{carrier.isString() ? std::optional<std::string>(*carrier.string()) : std::nullopt};
            }
        }
        if (const Value *health = file.find("radioBootHealth")) {
            const std::string at = "/radioBootHealth";
            if (fixture::onlyKeys(reader, *health, at, {"healthy", "error", "delay", "silent"})) {
                // Set before the fields are read: it records that the entry exists with acceptable
                // keys, not that each field was good.
                model.present = true;
                // A missing or unreadable flag counts as unhealthy.
                model.healthy = reader.boolean(*health, "healthy", at, true).value_or(false);
                model.error = reader.string(*health, "error", at);
                model.delay = fixture::delay(reader, *health, at);
                model.silent = reader.boolean(*health, "silent", at).value_or(false);
            }
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

// Both fixture services read through this one cache, so the health and the providers come from the
// same model. It is never destroyed, which keeps it usable while the process exits.
fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

ErrorValue radioError(int64_t code, const std::string &text) {
    return ErrorValue{kRadioHealthErrorDomain, code,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(text)}})};
}

class FixtureRadioHealth final : public RadioHealthService {
public:
    // Ends in one of four ways: no call at all without a queue or completion, an unavailable error
    // when the model or its health entry is missing, deliberate silence, or the recorded answer
    // after the recorded delay. The completion is handed to the queue and does not run inside this
    // call.
    void checkRadioBootHealth(const std::shared_ptr<ConcurrentExecutor> &queue,
                              RadioBootHealthCompletion completion) override {
        if (!queue || !completion) {
            return;
        }
        auto model = cache().get();
        if (!model || !model->present) {
            queue->async([completion = std::move(completion)] {
                completion(false, radioError(kRadioHealthErrorUnavailable, "The radio's boot health is unavailable"));
            });
            return;
        }
        // The completion is dropped without being called, so a caller that must go on needs a time
        // limit of its own.
        if (model->silent) {
            return;
        }
        std::optional<ErrorValue> error;
        // The error does not change the healthy flag: a file with healthy true and an error text
        // delivers both.
        if (model->error) {
            error = radioError(kRadioHealthErrorReported, *model->error);
        }
        // The flag and the error are copied into the block, so it does not depend on the model
        // living until the delay ends.
        dispatchAfter(model->delay, queue, [completion = std::move(completion), healthy = model->healthy, error] {
            completion(healthy, error);
        });
    }
};

class FixtureNetworkInfo final : public NetworkInfoService {
public:
    CellularProviders serviceSubscriberCellularProviders() override {
        auto model = cache().get();
        // A missing model looks the same as a file without subscriptions: an empty map.
        return model ? model->providers : CellularProviders{};
    }
};

} // namespace

std::shared_ptr<NetworkInfoService> networkInfoService() {
    return detail::serviceSlot<NetworkInfoService, FixtureNetworkInfo>().get();
}

void setNetworkInfoService(std::shared_ptr<NetworkInfoService> service) {
    detail::serviceSlot<NetworkInfoService, FixtureNetworkInfo>().set(std::move(service));
}

// The service is looked up on each call, so an existing NetworkInfo follows a later
// setNetworkInfoService().
CellularProviders NetworkInfo::serviceSubscriberCellularProviders() const {
    return networkInfoService()->serviceSubscriberCellularProviders();
}

std::shared_ptr<RadioHealthService> radioHealthService() {
    return detail::serviceSlot<RadioHealthService, FixtureRadioHealth>().get();
}

void setRadioHealthService(std::shared_ptr<RadioHealthService> service) {
    detail::serviceSlot<RadioHealthService, FixtureRadioHealth>().set(std::move(service));
}

RadioHealthClient::RadioHealthClient(std::shared_ptr<ConcurrentExecutor> queue) : fQueue(std::move(queue)) {}

// The service is looked up for each check and not kept, so a replacement also reaches clients made
// earlier. The client adds only its queue.
void RadioHealthClient::checkRadioBootHealth(RadioBootHealthCompletion completion) {
    radioHealthService()->checkRadioBootHealth(fQueue, std::move(completion));
}

} // namespace platform::telephony
