// Power assertions (keep the system from idle sleep) and transactions (mark the process busy).
// The default implementations only log and record; a test installs its own recorder to read
// what happened and to make calls fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char *kPowerAssertionPreventIdleSleep = "PreventIdleSleep";
inline constexpr uint32_t kPowerAssertionLevelOn = 255;

using PowerAssertionId = uint32_t;

struct PowerAssertionResult {
    int32_t status = 0; // 0 on success, else an errno value
    PowerAssertionId id = 0;
};

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;
    virtual PowerAssertionResult create(const std::string &type, uint32_t level, const std::string &name) = 0;
    // 0 on success, else an errno value (ENOENT for an id that is not held).
    virtual int32_t release(PowerAssertionId id) = 0;
};

struct Transaction {
    uint64_t id = 0;
    std::string name;
};
using TransactionHandle = std::shared_ptr<const Transaction>;

class Transactions {
public:
    virtual ~Transactions() = default;
    // Null on failure.
    virtual TransactionHandle create(const std::string &name) = 0;
    virtual void release(const TransactionHandle &transaction) = 0;
};

std::shared_ptr<PowerAssertions> powerAssertions();
void setPowerAssertions(std::shared_ptr<PowerAssertions> service); // null restores the default
std::shared_ptr<Transactions> transactions();
void setTransactions(std::shared_ptr<Transactions> service);

class RecordingPowerAssertions : public PowerAssertions {
public:
    struct Held {
        PowerAssertionId id;
        std::string type;
        uint32_t level;
        std::string name;
    };

    PowerAssertionResult create(const std::string &type, uint32_t level, const std::string &name) override;
    int32_t release(PowerAssertionId id) override;

    std::vector<Held> held() const;
    size_t createdCount() const;
    size_t releasedCount() const;
    // Later calls fail with the status until it is set back to 0.
    void setCreateStatus(int32_t status);
    void setReleaseStatus(int32_t status);

private:
    mutable std::mutex fMutex;
    std::vector<Held> fHeld;
    PowerAssertionId fNextId = 1;
    size_t fCreated = 0;
    size_t fReleased = 0;
    int32_t fCreateStatus = 0;
    int32_t fReleaseStatus = 0;
};

class RecordingTransactions : public Transactions {
public:
    TransactionHandle create(const std::string &name) override;
    void release(const TransactionHandle &transaction) override;

    std::vector<std::string> openNames() const;
    size_t createdCount() const;
    // While set, create returns null.
    void setFailing(bool failing);

private:
    mutable std::mutex fMutex;
    std::vector<TransactionHandle> fOpen;
    uint64_t fNextId = 1;
    size_t fCreated = 0;
    bool fFailing = false;
};

} // namespace platform
