#include "platform/accessibility.h"

#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::accessibility {
namespace {

constexpr const char *kFixtureName = "accessibility";

struct Model {
    bool screenReader = false;
};

std::shared_ptr<const Model> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        return nullptr;
    }
    fixture::Reader reader(kFixtureName);
    Model model;
    if (!value->isDictionary()) {
        reader.refuse("", "not an object");
    } else {
        for (const auto &member : *value->dictionary()) {
            if (member.first != "screenReaderEnabled") {
                reader.refuse(fixture::pointer("", member.first), "unknown key");
            }
        }
        model.screenReader = reader.boolean(*value, "screenReaderEnabled", "").value_or(false);
    }
    if (!reader.finish()) {
        return nullptr;
    }
    return std::make_shared<const Model>(model);
}

fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

class FixtureSettings final : public Settings {
public:
    bool isScreenReaderEnabled() override {
        auto model = cache().get();
        return model && model->screenReader;
    }
};

} // namespace

std::shared_ptr<Settings> settings() { return detail::serviceSlot<Settings, FixtureSettings>().get(); }

void setSettings(std::shared_ptr<Settings> s) { detail::serviceSlot<Settings, FixtureSettings>().set(std::move(s)); }

bool isScreenReaderEnabled() { return settings()->isScreenReaderEnabled(); }

} // namespace platform::accessibility
