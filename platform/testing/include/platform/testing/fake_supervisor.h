// A scripted supervisor for tests: the "lumo-supervisor" registry service (class
// "QuentaSPUInterface") with its user client, and the HID service of its reports (usage page
// 0xFF00, usage 0x1B). Properties written are kept and read back; command replies and failures
// are scripted per selector; every call is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hid.h"
#include "platform/registry.h"

namespace platform::testing {

class FakeSupervisor {
public:
    static constexpr uint32_t kSetProperty = 1;
    static constexpr uint32_t kGetProperty = 2;
    static constexpr uint32_t kCommand = 3;

    struct Call {
        uint32_t selector = 0;
        std::vector<uint64_t> scalars;
        std::vector<uint8_t> input;
        size_t outputCapacity = 0;
    };

    FakeSupervisor();
    ~FakeSupervisor();

    // Opening the user client fails with this status (kSuccess: it opens).
    void setOpenStatus(registry::Status status);
    // Calls of a selector return this status; the reply (when set) replaces the normal one,
    // and is reported by its full length even beyond the caller's capacity.
    void script(uint32_t selector, registry::Status status, std::optional<std::vector<uint8_t>> reply = {});

    std::vector<Call> calls() const;
    size_t openCount() const;
    size_t openConnections() const;
    std::optional<std::vector<uint8_t>> property(uint32_t type) const;
    void setPropertyValue(uint32_t type, std::vector<uint8_t> value);

    // Dispatches a report from the supervisor's HID service.
    void sendReport(std::vector<uint8_t> bytes, uint64_t timestamp);
    const std::shared_ptr<hid::Service> &hidService() const { return fHIDService; }

private:
    struct State;
    class Handler;
    std::shared_ptr<State> fState;
    std::shared_ptr<hid::Service> fHIDService;
    registry::Registration fRegistration;
};

} // namespace platform::testing
