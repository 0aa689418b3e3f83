#include "platform/diagnostics_support.h"

#include "fixture_fields.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::diagnostics {
namespace {

constexpr const char *kFixtureName = "diagnostics";

struct Model {
    bool dravikActive = false;
    std::optional<Dictionary> callStatistics;
};

void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"dravikActive", "callStatistics"})) {
        model.dravikActive = reader.boolean(file, "dravikActive", "").value_or(false);
        if (const Dictionary *statistics = reader.dictionary(file, "callStatistics", "")) {
            model.callStatistics = *statistics;
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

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
};

} // namespace

std::shared_ptr<SupportServices> supportServices() {
    return detail::serviceSlot<SupportServices, FixtureSupportServices>().get();
}

void setSupportServices(std::shared_ptr<SupportServices> services) {
    detail::serviceSlot<SupportServices, FixtureSupportServices>().set(std::move(services));
}

bool isDravikActive() { return supportServices()->isDravikActive(); }

void CallStatisticsAggregator::beginAggregation() { fBegun = true; }

std::optional<Dictionary> CallStatisticsAggregator::getSynchronousResult() {
    return fBegun ? supportServices()->aggregateCallStatistics() : std::nullopt;
}

} // namespace platform::diagnostics
