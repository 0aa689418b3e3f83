// The power-log service's registered queries for tests: each name answers as the test set it,
// after a delay, or not at all until the test lets the silent ones go (they then answer
// nothing). Calls are recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/powerlog_queries.h"

namespace platform::testing {

class FakePowerLogQueries : public powerlog::Queries {
public:
    struct Answer {
        std::optional<Dictionary> answer; // none: the query answers nothing
        Nanoseconds delay{0};
        bool silent = false;
    };
    struct Call {
        int32_t client;
        std::string name;
    };

    // A name that was not set answers nothing at once.
    void set(const std::string &name, Answer answer);
    std::optional<Dictionary> registeredQuery(int32_t client, const std::string &name,
                                              const Dictionary &arguments) override;

    // Lets every silent query, and every later one, return with nothing.
    void releaseSilent();
    std::vector<Call> calls() const;
    // Queries that have returned.
    size_t returned() const;
    bool waitReturned(size_t n, Nanoseconds timeout) const;

private:
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::map<std::string, Answer> fAnswers;
    std::vector<Call> fCalls;
    size_t fReturned = 0;
    bool fReleased = false;
};

} // namespace platform::testing
