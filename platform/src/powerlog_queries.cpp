/*
 * Answers registered queries from a fixture named "powerlog". Parsing flattens the nested clients
 * object into one map keyed by client number and query name, so a lookup is a single find on that
 * pair. The parsed model sits in a process-wide cache, and each lookup holds a shared pointer to
 * it while copying the answer out.
 */
#include "platform/powerlog_queries.h"

#include <map>
#include <utility>

#include "fixture_fields.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::powerlog {
namespace {

constexpr const char *kFixtureName = "powerlog";

// Answers by client identifier and query name.
using Model = std::map<std::pair<int32_t, std::string>, Dictionary>;

void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"clients"})) {
        if (const Dictionary *clients = reader.dictionary(file, "clients", "", true)) {
            for (const auto &[key, queries] : *clients) {
                const std::string at = fixture::pointer("/clients", key);
                auto client = fixture::integerKey(key, INT32_MAX);
                // A bad client key skips all the queries below it, since they would have no number
                // to be stored under.
                if (!client) {
                    reader.refuse(at, "not a client identifier");
                    continue;
                }
                const Dictionary *byName = queries.dictionary();
                if (!byName) {
                    reader.refuse(at, "not an object");
                    continue;
                }
                for (const auto &[name, answer] : *byName) {
                    if (!answer.isDictionary()) {
                        reader.refuse(fixture::pointer(at, name), "not an object");
                        continue;
                    }
                    // For example, query "a" under client "5" is stored under the pair {5, "a"}.
                    model[{static_cast<int32_t>(*client), name}] = *answer.dictionary();
                }
            }
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

fixture::Cache<Model> &cache() {
    // Never destroyed, so lookups made during process exit still find it.
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

class FixtureQueries final : public Queries {
public:
    // The arguments dictionary is ignored: a client and name get the same answer whatever is
    // passed. Nothing is returned when there is no model or no such pair.
    std::optional<Dictionary> registeredQuery(int32_t client, const std::string &name, const Dictionary &) override {
        auto model = cache().get();
        if (!model) {
            return std::nullopt;
        }
        auto it = model->find({client, name});
        return it == model->end() ? std::nullopt : std::optional<Dictionary>(it->second);
    }
};

} // namespace

std::shared_ptr<Queries> queries() { return detail::serviceSlot<Queries, FixtureQueries>().get(); }

void setQueries(std::shared_ptr<Queries> service) {
    detail::serviceSlot<Queries, FixtureQueries>().set(std::move(service));
}

} // namespace platform::powerlog
