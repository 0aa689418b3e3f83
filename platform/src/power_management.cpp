/*
 * Answers power queries from a fixture named "power". The fixture is parsed into a Model held by
 * one process-wide cache, and each call takes a shared pointer to it, which keeps the entry it
 * looks up alive until the call returns. The two asynchronous queries pass their entry to start,
 * which returns a status at once and delivers the answer on the caller's queue. Power sources have
 * no completion and are returned directly.
 */
#include "platform/power_management.h"

#include <map>

#include "fixture_fields.h"
#include "platform/dispatch_group.h"
#include "platform/fixture.h"
#include "recorder_support.h"

namespace platform::power {
namespace {

constexpr const char *kFixtureName = "power";

struct Query {
    Status result = kSuccess;
    Nanoseconds delay{0};
    bool silent = false;
    Dictionary answer;
};

// A missing entry differs from one with an empty answer: the first makes the call return
// kNotFound, the second returns whatever result the entry holds.
struct Model {
    std::optional<Query> cycleCountData;
    std::map<int, Query> heatMaps;
    std::map<int, Array> powerSources;
};

// Returns nothing only when the key check fails. A bad field is reported through the reader, and
// the query is still returned with the rest of its fields.
std::optional<Query> readQuery(fixture::Reader &reader, const Value &value, const std::string &at) {
    if (!fixture::onlyKeys(reader, value, at, {"result", "delay", "silent", "answer"})) {
        return std::nullopt;
    }
    Query query;
    if (auto result = reader.integer(value, "result", at)) {
        // Both spellings of a 32-bit code are accepted: -1 and 4294967295 become the same bits
        // through the cast to uint32_t, while 4294967296 is refused.
        if (*result < INT32_MIN || *result > static_cast<int64_t>(UINT32_MAX)) {
            reader.refuse(fixture::pointer(at, "result"), "not a 32-bit result code");
        }
        query.result = static_cast<Status>(static_cast<uint32_t>(*result));
    }
    query.delay = fixture::delay(reader, value, at);
    query.silent = reader.boolean(value, "silent", at).value_or(false);
    if (const Dictionary *answer = reader.dictionary(value, "answer", at)) {
        query.answer = *answer;
    }
    return query;
}

// A bad entry is refused with its path and the loops go on to the next one, so a single pass can
// report several problems.
void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"cycleCountData", "heatMaps", "powerSources"})) {
        if (const Value *query = file.find("cycleCountData")) {
            model.cycleCountData = readQuery(reader, *query, "/cycleCountData");
        }
        if (const Dictionary *maps = reader.dictionary(file, "heatMaps", "")) {
            for (const auto &[key, query] : *maps) {
                const std::string at = fixture::pointer("/heatMaps", key);
                // Keys are text, so "1" becomes 1 here, while "3" lies above the bound and is
                // refused.
                auto type = fixture::integerKey(key, 2);
                if (!type) {
                    reader.refuse(at, "not a heat-map type from 0 to 2");
                } else if (auto q = readQuery(reader, query, at)) {
                    model.heatMaps[static_cast<int>(*type)] = std::move(*q);
                }
            }
        }
        if (const Dictionary *sources = reader.dictionary(file, "powerSources", "")) {
            for (const auto &[key, list] : *sources) {
                const std::string at = fixture::pointer("/powerSources", key);
                auto type = fixture::integerKey(key, INT32_MAX);
                const Array *array = list.array();
                if (!type) {
                    reader.refuse(at, "not a power-source type");
                } else if (!array) {
                    reader.refuse(at, "not an array");
                } else {
                    // Checks each element so that a refusal can point at its index; the array is
                    // stored as a whole afterwards.
                    for (size_t i = 0; i < array->size(); ++i) {
                        if (!(*array)[i].isDictionary()) {
                            reader.refuse(fixture::pointer(at, std::to_string(i)), "not an object");
                        }
                    }
                    model.powerSources[static_cast<int>(*type)] = *array;
                }
            }
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

fixture::Cache<Model> &cache() {
    // Created on first use and never destroyed, so it stays usable by code that runs while the
    // process exits.
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

// Answers each query as the fixture describes it; a query it does not describe fails at once and
// completes with an empty answer.
class FixturePowerManagement final : public PowerManagement {
public:
    Status copyCycleCountData(const std::shared_ptr<ConcurrentExecutor> &queue, Completion completion) override {
        auto model = cache().get();
        return start(model && model->cycleCountData ? &*model->cycleCountData : nullptr, queue, std::move(completion));
    }

    Status copyBatteryHeatMap(int type, const std::shared_ptr<ConcurrentExecutor> &queue,
                              Completion completion) override {
        auto model = cache().get();
        const Query *query = nullptr;
        if (model) {
            auto it = model->heatMaps.find(type);
            query = it == model->heatMaps.end() ? nullptr : &it->second;
        }
        return start(query, queue, std::move(completion));
    }

    // No model and a type the fixture does not list both give nothing; a type listed with an empty
    // array gives an empty array.
    std::optional<Array> copyPowerSources(int type) override {
        auto model = cache().get();
        if (!model) {
            return std::nullopt;
        }
        auto it = model->powerSources.find(type);
        return it == model->powerSources.end() ? std::nullopt : std::optional<Array>(it->second);
    }

private:
    // Without a queue or a completion there is no way to deliver an answer, so it returns before
    // using either. The query pointer is needed only during this call, because the answer is
    // copied into the block.
    static Status start(const Query *query, const std::shared_ptr<ConcurrentExecutor> &queue, Completion completion) {
        if (!queue || !completion) {
            return kNotFound;
        }
        if (!query) {
            queue->async([completion = std::move(completion)] { completion({}); });
            return kNotFound;
        }
        // A silent query returns its result, but its completion is never called. Otherwise the
        // answer is delivered whatever the result is, so a failing status can still be followed by
        // a completion.
        if (!query->silent) {
            dispatchAfter(query->delay, queue,
                          [completion = std::move(completion), answer = query->answer] { completion(answer); });
        }
        return query->result;
    }
};

} // namespace

std::shared_ptr<PowerManagement> powerManagement() {
    return detail::serviceSlot<PowerManagement, FixturePowerManagement>().get();
}

void setPowerManagement(std::shared_ptr<PowerManagement> service) {
    detail::serviceSlot<PowerManagement, FixturePowerManagement>().set(std::move(service));
}

} // namespace platform::power
