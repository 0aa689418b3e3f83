/*
 * Stands in for power assertions and transactions by keeping them in memory and logging what would
 * be taken or released. Each recorder guards its state with one mutex, and an entry made by create
 * stays listed until release is given the same id or handle. The status and failing setters make
 * later calls refuse, which leaves the lists and counts untouched. The free functions at the top
 * get and set the service for each interface through one slot type, so a getter and its setter
 * must name the same pair of types.
 */
#include "platform/power.h"

#include <algorithm>
#include <cerrno>

#include "platform/log.h"
#include "recorder_support.h"

namespace platform {
std::shared_ptr<PowerAssertions> powerAssertions() {
    return detail::serviceSlot<PowerAssertions, RecordingPowerAssertions>().get();
}
void setPowerAssertions(std::shared_ptr<PowerAssertions> service) {
    detail::serviceSlot<PowerAssertions, RecordingPowerAssertions>().set(std::move(service));
}
std::shared_ptr<Transactions> transactions() {
    return detail::serviceSlot<Transactions, RecordingTransactions>().get();
}
void setTransactions(std::shared_ptr<Transactions> service) {
    detail::serviceSlot<Transactions, RecordingTransactions>().set(std::move(service));
}

// A nonzero create status is returned unchanged with id 0, before an id is drawn or anything is
// recorded, so refusals leave no gaps in the numbering.
PowerAssertionResult RecordingPowerAssertions::create(const std::string &type, uint32_t level,
                                                      const std::string &name) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fCreateStatus != 0) {
        log::platformChannel().info("power: assertion %s \"%s\" refused with %d", type, name, fCreateStatus);
        return {fCreateStatus, 0};
    }
    PowerAssertionId id = fNextId++;
    fHeld.push_back({id, type, level, name});
    ++fCreated;
    log::platformChannel().info("power: would take assertion %u %s level %u \"%s\"", id, type, level, name);
    return {0, id};
}

// A nonzero release status wins over the lookup: the assertion stays held and can be released once
// the status is 0 again. An id that is not held, such as one already released, gives ENOENT and is
// not counted.
int32_t RecordingPowerAssertions::release(PowerAssertionId id) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fReleaseStatus != 0) {
        log::platformChannel().info("power: release of assertion %u refused with %d", id, fReleaseStatus);
        return fReleaseStatus;
    }
    auto it = std::find_if(fHeld.begin(), fHeld.end(), [id](const Held &h) { return h.id == id; });
    if (it == fHeld.end()) {
        return ENOENT;
    }
    log::platformChannel().info("power: would release assertion %u \"%s\"", id, it->name);
    fHeld.erase(it);
    ++fReleased;
    return 0;
}

// Returns a copy made under the lock, so the caller can walk it while other threads create and
// release.
std::vector<RecordingPowerAssertions::Held> RecordingPowerAssertions::held() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHeld;
}

size_t RecordingPowerAssertions::createdCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCreated;
}

size_t RecordingPowerAssertions::releasedCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fReleased;
}

void RecordingPowerAssertions::setCreateStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCreateStatus = status;
}

void RecordingPowerAssertions::setReleaseStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fReleaseStatus = status;
}

TransactionHandle RecordingTransactions::create(const std::string &name) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fFailing) {
        log::platformChannel().info("power: transaction \"%s\" refused", name);
        return nullptr;
    }
    auto handle = std::make_shared<const Transaction>(Transaction{fNextId++, name});
    // The list shares the handle with the caller. Release compares pointers, so two transactions
    // of the same name stay distinct.
    fOpen.push_back(handle);
    ++fCreated;
    log::platformChannel().info("power: would open transaction %llu \"%s\"", handle->id, name);
    return handle;
}

// A null handle, or one that is no longer open, is ignored, so releasing twice does no harm to the
// list.
void RecordingTransactions::release(const TransactionHandle &transaction) {
    if (!transaction) {
        return;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = std::find(fOpen.begin(), fOpen.end(), transaction);
    if (it != fOpen.end()) {
        log::platformChannel().info("power: would close transaction %llu \"%s\"", transaction->id, transaction->name);
        fOpen.erase(it);
    }
}

std::vector<std::string> RecordingTransactions::openNames() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<std::string> names;
    for (const auto &t : fOpen) {
        names.push_back(t->name);
    }
    return names;
}

size_t RecordingTransactions::createdCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCreated;
}

// Only create looks at this flag; transactions already open can still be released while it is set.
void RecordingTransactions::setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(fMutex);
    fFailing = failing;
}

} // namespace platform
