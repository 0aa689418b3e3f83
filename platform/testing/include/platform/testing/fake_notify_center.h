// A notification center for tests: states set by name, and registrations or reads that fail
// with the status the test gives.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/notify.h"

namespace platform::testing {

class FakeNotifyCenter : public notify::Center {
public:
    void setState(const std::string &name, uint64_t state);
    void setRegisterStatus(notify::Status status);
    void setGetStateStatus(notify::Status status);

    notify::Status registerCheck(const std::string &name, int &token) override;
    notify::Status getState(int token, uint64_t &state) override;
    notify::Status cancel(int token) override;
    // Tokens registered and not cancelled.
    size_t openTokens() const;

private:
    mutable std::mutex fMutex;
    std::map<std::string, uint64_t> fStates;
    std::map<int, std::string> fTokens;
    int fNextToken = 1;
    notify::Status fRegisterStatus = notify::kStatusOK;
    notify::Status fGetStateStatus = notify::kStatusOK;
};

} // namespace platform::testing
