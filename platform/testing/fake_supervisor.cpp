/*
 * Publishes a fake supervisor service in the registry, together with a HID service for sending
 * input reports. Opening the registry service creates a Handler, whose method calls are logged and
 * then answered from scripts or from a small property store. The fake and its handlers share one
 * State through shared_ptr, so a connection may outlive the fake. The mutex in State guards all of
 * that shared data.
 */
#include "platform/testing/fake_supervisor.h"

namespace platform::testing {

// Counts are kept apart here: opens grows with each attempt, refused ones included, while live
// follows the handlers that currently exist.
struct FakeSupervisor::State {
    mutable std::mutex mutex;
    registry::Status openStatus = registry::kSuccess;
    std::map<uint32_t, std::pair<registry::Status, std::optional<std::vector<uint8_t>>>> scripts;
    std::map<uint32_t, std::vector<uint8_t>> properties;
    std::vector<Call> calls;
    size_t opens = 0;
    size_t live = 0;
};

class FakeSupervisor::Handler : public registry::UserClientHandler {
public:
    explicit Handler(std::shared_ptr<State> state) : fState(std::move(state)) {}
    ~Handler() override {
        // The lock is released at the end of this body, before fState is destroyed, so the mutex
        // outlives its guard even if this handler holds the last reference.
        std::lock_guard<std::mutex> lock(fState->mutex);
        --fState->live;
    }

    registry::Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                                std::span<const uint8_t> structInput, std::vector<uint8_t> &structOutput,
                                size_t structOutputCapacity) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        // Logged before scripts are consulted, so calls that are scripted to fail also show up in
        // calls().
        fState->calls.push_back({selector,
                                 {scalarInput.begin(), scalarInput.end()},
                                 {structInput.begin(), structInput.end()},
                                 structOutputCapacity});
        // The first scalar selects the property. Only its low 32 bits count, so 0x100000007
        // selects type 7, and a call without scalars selects type 0.
        const uint32_t type = scalarInput.empty() ? 0 : static_cast<uint32_t>(scalarInput[0]);
        registry::Status status = registry::kSuccess;
        auto script = fState->scripts.find(selector);
        if (script != fState->scripts.end()) {
            status = script->second.first;
            // A scripted reply ends the call here, even with a failing status, and bypasses the
            // property store. A set call scripted with a reply therefore stores nothing.
            if (script->second.second) {
                structOutput = *script->second.second;
                return status;
            }
        }
        // A script without a reply only decides the status: failure stops here, while kSuccess
        // falls through to the normal property handling.
        if (status != registry::kSuccess) {
            return status;
        }
        if (selector == kSetProperty) {
            fState->properties[type].assign(structInput.begin(), structInput.end());
        } else if (selector == kGetProperty) {
            auto it = fState->properties.find(type);
            if (it == fState->properties.end()) {
                return registry::kNotFound;
            }
            structOutput = it->second;
        }
        // Other selectors succeed and leave structOutput as it was.
        return status;
    }

private:
    std::shared_ptr<State> fState;
};

FakeSupervisor::FakeSupervisor()
    : fState(std::make_shared<State>()),
      fHIDService(
          hid::Service::create({{hid::kPrimaryUsagePageKey, Value(0xFF00)}, {hid::kPrimaryUsageKey, Value(0x1B)}})) {
    registry::ServiceDescription description;
    description.name = "lumo-supervisor";
    description.className = "QuentaSPUInterface";
    description.openUserClient =
        [state = fState](uint32_t type, registry::Status &status) -> std::unique_ptr<registry::UserClientHandler> {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->opens;
        // User client types other than 0 are unsupported whatever setOpenStatus() was given.
        status = type == 0 ? state->openStatus : registry::kUnsupported;
        if (status != registry::kSuccess) {
            return nullptr;
        }
        // Balanced by the decrement in the Handler destructor, so live rises only for opens that
        // produce a handler.
        ++state->live;
        return std::make_unique<Handler>(state);
    };
    fRegistration = registry::registerService(std::move(description));
}

FakeSupervisor::~FakeSupervisor() = default;

void FakeSupervisor::setOpenStatus(registry::Status status) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->openStatus = status;
}

void FakeSupervisor::script(uint32_t selector, registry::Status status, std::optional<std::vector<uint8_t>> reply) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->scripts[selector] = {status, std::move(reply)};
}

std::vector<FakeSupervisor::Call> FakeSupervisor::calls() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->calls;
}

size_t FakeSupervisor::openCount() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->opens;
}

size_t FakeSupervisor::openConnections() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->live;
}

// Sees values written by clients as well as those set by setPropertyValue(), since both use the
// same store. A type without a value gives nullopt, which differs from a stored empty value.
std::optional<std::vector<uint8_t>> FakeSupervisor::property(uint32_t type) const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    auto it = fState->properties.find(type);
    if (it == fState->properties.end()) {
        return std::nullopt;
    }
    return it->second;
}

void FakeSupervisor::setPropertyValue(uint32_t type, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->properties[type] = std::move(value);
}

// Goes directly to the HID service, so it needs no open registry connection and leaves the call
// log alone.
void FakeSupervisor::sendReport(std::vector<uint8_t> bytes, uint64_t timestamp) {
    fHIDService->dispatch({timestamp, std::move(bytes)});
}

} // namespace platform::testing
