/*
 * Plays a driver with canned replies, per-operation failures and call counts. Driver operations
 * first pass through enter(), which counts the call and picks the status, and then fill their
 * outputs from public-style data members. In the other direction, the post methods put callbacks
 * on the queue received from setDispatchQueue(). The service type at the end registers the driver
 * so that clients can find it. The mutex covers counts, failures and the queue, so replies should
 * be set up before other threads use the driver.
 */
#include "platform/testing/fake_lumo_driver.h"

#include <algorithm>
#include <cstring>

namespace platform::testing {

void FakeLumoDriver::fail(Op op, Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    // The failure stays until replaced; setting registry::kSuccess makes the operation work again.
    fFailures[op] = status;
}

size_t FakeLumoDriver::calls(Op op) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fCalls.find(op);
    return it == fCalls.end() ? 0 : it->second;
}

LumoDriver::Status FakeLumoDriver::enter(Op op) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Counted before the status is chosen, so calls() includes failed attempts.
    ++fCalls[op];
    auto it = fFailures.find(op);
    return it == fFailures.end() ? registry::kSuccess : it->second;
}

bool FakeLumoDriver::hasQueue() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fQueue != nullptr;
}

// Copies the queue pointer under the lock and queues outside it. With no queue set, the block is
// dropped. The blocks built below capture this, so the driver must live until they have run.
void FakeLumoDriver::post(Block block) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        queue = fQueue;
    }
    if (queue) {
        queue->async(std::move(block));
    }
}

void FakeLumoDriver::drain() {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        queue = fQueue;
    }
    if (queue) {
        // Waits for an empty block; on a serial queue that means the blocks posted earlier have
        // finished.
        queue->sync([] {});
    }
}

void FakeLumoDriver::postEvent(std::vector<uint8_t> bytes) {
    // The block owns the bytes, so the caller's buffer may go away, but the callback gets a
    // pointer valid just during the call. The callback is looked up when the block runs, so one
    // registered after posting can still receive the event.
    post([this, bytes = std::move(bytes)] {
        if (fEventCallback) {
            fEventCallback(fEventContext, bytes.data(), bytes.size());
        }
    });
}

void FakeLumoDriver::postEventRaw(const uint8_t *bytes, size_t count) {
    // Pointer and count are passed on unchanged and unread, including null or a count that does
    // not match. Memory behind a real pointer must stay alive until the block has run, for example
    // until drain() returns on a serial queue.
    post([this, bytes, count] {
        if (fEventCallback) {
            fEventCallback(fEventContext, bytes, count);
        }
    });
}

void FakeLumoDriver::postCrash(std::array<uint8_t, kCrashlogDescriptorSize> descriptor) {
    // The descriptor travels by value inside the block, unlike in the raw variant, where the
    // caller keeps the memory alive.
    post([this, descriptor] {
        if (fCrashCallback) {
            fCrashCallback(fCrashContext, descriptor.data());
        }
    });
}

void FakeLumoDriver::postCrashRaw(const uint8_t *descriptor) {
    post([this, descriptor] {
        if (fCrashCallback) {
            fCrashCallback(fCrashContext, descriptor);
        }
    });
}

void FakeLumoDriver::postFirmwareState(uint32_t state) {
    post([this, state] {
        if (fStateCallback) {
            fStateCallback(fStateContext, state);
        }
    });
}

void FakeLumoDriver::postFirmwareStateWithNullContext(uint32_t state) {
    post([this, state] {
        if (fStateCallback) {
            // Passes null in place of the registered context, to exercise a callback that has to
            // cope without one.
            fStateCallback(nullptr, state);
        }
    });
}

void FakeLumoDriver::postErrorReport(uint32_t code, std::vector<uint8_t> payload) {
    post([this, code, payload = std::move(payload)] {
        if (fErrorCallback) {
            fErrorCallback(fErrorContext, code, payload.data(), payload.size());
        }
    });
}

LumoDriver::Status FakeLumoDriver::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    Status status = enter(Op::SetDispatchQueue);
    std::lock_guard<std::mutex> lock(fMutex);
    // The queue is replaced even when the status is a failure, so posts go to the new one
    // regardless.
    fQueue = std::move(queue);
    return status;
}

LumoDriver::Status FakeLumoDriver::resetChip() { return enter(Op::ResetChip); }

// Builds a getter whose parameter type follows the reply field. On failure the caller's value is
// left untouched.
#define FAKE_GETTER(method, op, field)                                                                                 \
    LumoDriver::Status FakeLumoDriver::method(decltype(field) &value) {                                                \
        Status status = enter(op);                                                                                     \
        if (status == registry::kSuccess) {                                                                            \
            value = field;                                                                                             \
        }                                                                                                              \
        return status;                                                                                                 \
    }

FAKE_GETTER(getChipId, Op::GetChipId, chipId)
FAKE_GETTER(getBoardId, Op::GetBoardId, boardId)
FAKE_GETTER(getUCID, Op::GetUCID, ucid)
FAKE_GETTER(getBootMode, Op::GetBootMode, bootMode)
FAKE_GETTER(getProductionMode, Op::GetProductionMode, prodMode)
FAKE_GETTER(getSecureMode, Op::GetSecureMode, secureMode)
FAKE_GETTER(getSecurityDomain, Op::GetSecurityDomain, securityDomain)
FAKE_GETTER(getFirmwareState, Op::GetFirmwareState, firmwareState)
#undef FAKE_GETTER

LumoDriver::Status FakeLumoDriver::timeSync(Dictionary &times) {
    Status status = enter(Op::TimeSync);
    if (status == registry::kSuccess) {
        // Writes these two entries and keeps others already in the dictionary; on failure nothing
        // is changed.
        times["lumo_time"] = lumoTime;
        times["continuous_time"] = continuousTime;
    }
    return status;
}

LumoDriver::Status FakeLumoDriver::performCommand(const uint8_t *command, size_t commandLength, uint8_t *response,
                                                  size_t responseCapacity, uint64_t *responseLength) {
    Status status = enter(Op::PerformCommand);
    // Commands are recorded even when the operation is set to fail, so a test can inspect what was
    // sent.
    commands.emplace_back(command, command + commandLength);
    if (status != registry::kSuccess) {
        return status;
    }
    // Copies what fits but reports the full reply size: a 100-byte reply into a 64-byte buffer
    // copies 64 and reports 100, which tells the caller it was cut short.
    std::memcpy(response, commandReply.data(), std::min(commandReply.size(), responseCapacity));
    *responseLength = commandReply.size();
    return status;
}

LumoDriver::Status FakeLumoDriver::pauseFirmwareLogs() { return enter(Op::PauseFirmwareLogs); }
LumoDriver::Status FakeLumoDriver::resumeFirmwareLogs() { return enter(Op::ResumeFirmwareLogs); }

LumoDriver::Status FakeLumoDriver::dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) {
    Status status = enter(Op::DequeueFirmwareLogs);
    if (status != registry::kSuccess) {
        return status;
    }
    // Logs are consumed as they are read: 10 stored bytes with a capacity of 4 come out as 4, 4, 2
    // and then 0.
    const size_t n = std::min(capacity, firmwareLogs.size());
    // memcpy must not be given null pointers even for zero bytes, and an empty vector may have a
    // null data pointer.
    if (n > 0) {
        std::memcpy(buffer, firmwareLogs.data(), n);
    }
    firmwareLogs.erase(firmwareLogs.begin(), firmwareLogs.begin() + static_cast<ptrdiff_t>(n));
    *count = n;
    return status;
}

LumoDriver::Status FakeLumoDriver::registerEventCallback(EventCallback callback, void *context) {
    Status status = enter(Op::RegisterEventCallback);
    // Stored whatever the status, as in the other register methods. Passing null turns delivery
    // off, since the posted blocks check for it.
    fEventCallback = callback;
    fEventContext = context;
    return status;
}

LumoDriver::Status FakeLumoDriver::triggerCrashLog(bool fatal) {
    // Keeps the fatal flag of each request, failed ones included. No crash log or callback results
    // from it; a test supplies those itself.
    crashTriggers.push_back(fatal);
    return enter(Op::TriggerCrashLog);
}

LumoDriver::Status FakeLumoDriver::dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity,
                                                   uint64_t *size) {
    Status status = enter(Op::DequeueCrashLog);
    if (status != registry::kSuccess) {
        return status;
    }
    // Indexing creates an empty list for an unknown core, so such a core reports size 0 with
    // success.
    auto &pending = crashLogs[core];
    if (pending.empty()) {
        *size = 0;
        return status;
    }
    const CrashLog &next = pending.front();
    // A size query leaves the log queued and the header unfilled, so the caller can allocate a
    // buffer and call again for the same log.
    if (buffer == nullptr || capacity == 0) {
        *size = next.bytes.size(); // size query only
        return status;
    }
    // A short buffer loses the rest: with 100 bytes stored and room for 60, 60 are copied and
    // reported, then the whole log is removed.
    const size_t n = std::min(capacity, next.bytes.size());
    if (n > 0) {
        std::memcpy(buffer, next.bytes.data(), n);
    }
    if (header != nullptr) {
        std::memcpy(header, next.header.data(), kLogHeaderSize);
    }
    *size = n;
    // Must come last, because next refers to the element being removed.
    pending.pop_front();
    return status;
}

LumoDriver::Status FakeLumoDriver::getCoreDumpInfo(uint8_t core, uint8_t *header) {
    Status status = enter(Op::GetCoreDumpInfo);
    auto it = coreDumps.find(core);
    // A core without a dump still returns success and leaves the header as the caller had it.
    if (status == registry::kSuccess && it != coreDumps.end()) {
        std::memcpy(header, it->second.header.data(), kLogHeaderSize);
    }
    return status;
}

LumoDriver::Status FakeLumoDriver::readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer,
                                                uint64_t *count) {
    Status status = enter(Op::ReadCoreDump);
    if (status != registry::kSuccess) {
        return status;
    }
    auto it = coreDumps.find(core);
    size_t n = 0;
    // This check also keeps the unsigned subtraction below from wrapping. A 1000-byte dump read
    // 400 at a time gives 400, 400 and 200, and then 0 at offset 1000 to mark the end. Reading
    // does not consume the dump.
    if (it != coreDumps.end() && offset < it->second.bytes.size()) {
        n = std::min(capacity, it->second.bytes.size() - offset);
        std::memcpy(buffer, it->second.bytes.data() + offset, n);
    }
    *count = n;
    return status;
}

LumoDriver::Status FakeLumoDriver::registerCrashCallback(CrashCallback callback, void *context) {
    Status status = enter(Op::RegisterCrashCallback);
    fCrashCallback = callback;
    fCrashContext = context;
    return status;
}

LumoDriver::Status FakeLumoDriver::registerFirmwareStateCallback(StateCallback callback, void *context) {
    Status status = enter(Op::RegisterFirmwareStateCallback);
    fStateCallback = callback;
    fStateContext = context;
    return status;
}

LumoDriver::Status FakeLumoDriver::registerErrorReportCallback(ErrorCallback callback, void *context) {
    Status status = enter(Op::RegisterErrorReportCallback);
    fErrorCallback = callback;
    fErrorContext = context;
    return status;
}

FakeLumoService::FakeLumoService(std::shared_ptr<FakeLumoDriver> driver) : FakeLumoService(std::move(driver), {}) {}

FakeLumoService::FakeLumoService(std::shared_ptr<FakeLumoDriver> driver, Options options) : fDriver(std::move(driver)) {
    registry::ServiceDescription description;
    description.name = kLumoServiceName;
    description.className = "LumoController";
    if (options.withUCID) {
        // Copied at registration; a later change to the driver's ucid does not reach the published
        // property.
        description.properties["UCID"] = Value(fDriver->ucid);
    }
    description.plugInType = options.plugInType;
    description.interfaceId = options.interfaceId;
    if (options.withChild) {
        // The factory hands out the same driver on each call and shares its ownership. Without a
        // child the factory stays unset.
        description.driverFactory = [driver = fDriver]() -> std::shared_ptr<LumoDriver> { return driver; };
    }
    fRegistration = registry::registerService(std::move(description));
}

} // namespace platform::testing
