/*
 * Answers whether a screen reader is on and searches an element tree. The setting comes from a
 * replaceable service whose default implementation reads the accessibility fixture through a
 * cache.
 */
#include "platform/accessibility.h"

#include "fixture_fields.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::accessibility {
namespace {

constexpr const char *kFixtureName = "accessibility";

struct Model {
    bool screenReader = false;
};

void parse(fixture::Reader &reader, const Value &file, Model &model) {
    // An absent key leaves the setting false, and so does a file that fails the key check.
    if (fixture::onlyKeys(reader, file, "", {"screenReaderEnabled"})) {
        model.screenReader = reader.boolean(file, "screenReaderEnabled", "").value_or(false);
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

class FixtureSettings final : public Settings {
public:
    bool isScreenReaderEnabled() override {
        auto model = cache().get();
        // A null model, when there is no usable fixture, counts as no screen reader.
        return model && model->screenReader;
    }
};

} // namespace

std::shared_ptr<Settings> settings() { return detail::serviceSlot<Settings, FixtureSettings>().get(); }

void setSettings(std::shared_ptr<Settings> s) { detail::serviceSlot<Settings, FixtureSettings>().set(std::move(s)); }

bool isScreenReaderEnabled() { return settings()->isScreenReaderEnabled(); }

// Searches depth first and never tests the root itself. With children A and B, and A1 under A, the
// order is A, A1, B; the first match ends the search, and null means there was none.
Element *findDescendant(const Element &root, const std::function<bool(const Element &)> &predicate) {
    for (Element *child : root.accessibilityChildren()) {
        if (!child) {
            continue;
        }
        if (predicate(*child)) {
            return child;
        }
        if (Element *found = findDescendant(*child, predicate)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace platform::accessibility
