/*
 * Answers state queries by registered name, with values taken from a fixture model instead of a
 * live service. Registering a name yields a token, and a query turns the token back into the name
 * and looks that up in the cached model. The token table is guarded by a mutex, while the model
 * comes from a cache shared by the whole process. A name the fixture does not list reads as state
 * 0, not as an error.
 */
#include "platform/notify.h"

#include <map>
#include <mutex>

#include "fixture_fields.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::notify {
namespace {

constexpr const char *kFixtureName = "notify";

using Model = std::map<std::string, uint64_t>;

// A bad entry is refused under its own pointer and skipped, so the loop still reports the other
// bad entries in the same file.
void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"states"})) {
        if (const Dictionary *states = reader.dictionary(file, "states", "", true)) {
            for (const auto &[name, state] : *states) {
                if (!state.isInteger() || *state.int64Value() < 0) {
                    reader.refuse(fixture::pointer("/states", name), "not an integer from 0 to 2^63 - 1");
                    continue;
                }
                model[name] = static_cast<uint64_t>(*state.int64Value());
            }
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

fixture::Cache<Model> &cache() {
    // Allocated once and not deleted, so code that runs during static destruction can still use
    // it.
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

class FixtureCenter final : public Center {
public:
    Status registerCheck(const std::string &name, int &token) override {
        if (name.empty()) {
            return kStatusInvalidName;
        }
        std::lock_guard<std::mutex> lock(fMutex);
        // Tokens count up from 1 and are not reused after cancel. Registering one name twice gives
        // two independent tokens.
        token = fNextToken++;
        fTokens[token] = name;
        return kStatusOK;
    }

    Status getState(int token, uint64_t &state) override {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            auto it = fTokens.find(token);
            if (it == fTokens.end()) {
                return kStatusInvalidToken;
            }
            // The name is copied so that the lock can be dropped before the cache, which may have
            // to read the fixture, is asked for the model.
            name = it->second;
        }
        auto model = cache().get();
        // Without a model this iterator is only a placeholder; the next line tests the model first
        // and so does not compare it.
        auto it = model ? model->find(name) : Model::const_iterator();
        state = model && it != model->end() ? it->second : 0;
        return kStatusOK;
    }

    Status cancel(int token) override {
        std::lock_guard<std::mutex> lock(fMutex);
        return fTokens.erase(token) ? kStatusOK : kStatusInvalidToken;
    }

private:
    std::mutex fMutex;
    std::map<int, std::string> fTokens;
    int fNextToken = 1;
};

} // namespace

std::shared_ptr<Center> center() { return detail::serviceSlot<Center, FixtureCenter>().get(); }

void setCenter(std::shared_ptr<Center> center) { detail::serviceSlot<Center, FixtureCenter>().set(std::move(center)); }

} // namespace platform::notify
