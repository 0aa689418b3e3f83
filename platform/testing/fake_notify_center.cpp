/*
 * Imitates a notification centre in memory: names carry a 64-bit state, and registering a name
 * yields a token through which that state is read. Tests set states by name and can force
 * registration or reads to fail. One mutex guards the tables and the forced statuses.
 */
#include "platform/testing/fake_notify_center.h"

namespace platform::testing {

void FakeNotifyCenter::setState(const std::string &name, uint64_t state) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStates[name] = state;
}

void FakeNotifyCenter::setRegisterStatus(notify::Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fRegisterStatus = status;
}

void FakeNotifyCenter::setGetStateStatus(notify::Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fGetStateStatus = status;
}

notify::Status FakeNotifyCenter::registerCheck(const std::string &name, int &token) {
    std::lock_guard<std::mutex> lock(fMutex);
    // A forced failure leaves the token argument untouched and uses up no number.
    if (fRegisterStatus != notify::kStatusOK) {
        return fRegisterStatus;
    }
    // Registering the same name twice gives two separate tokens, and each must be cancelled on its
    // own.
    token = fNextToken++;
    fTokens[token] = name;
    return notify::kStatusOK;
}

notify::Status FakeNotifyCenter::getState(int token, uint64_t &state) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fTokens.find(token);
    // An unknown or cancelled token is reported as invalid even when a forced read status is set.
    if (it == fTokens.end()) {
        return notify::kStatusInvalidToken;
    }
    if (fGetStateStatus != notify::kStatusOK) {
        return fGetStateStatus;
    }
    auto state_ = fStates.find(it->second);
    // A name whose state was not set reads as 0 with an OK status.
    state = state_ == fStates.end() ? 0 : state_->second;
    return notify::kStatusOK;
}

notify::Status FakeNotifyCenter::cancel(int token) {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTokens.erase(token) ? notify::kStatusOK : notify::kStatusInvalidToken;
}

size_t FakeNotifyCenter::openTokens() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTokens.size();
}

} // namespace platform::testing
