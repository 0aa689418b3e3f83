// A telephony service that a test scripts: each slot's MCC answers and cell information, the
// server's country answers, and cell-monitor updates pushed to every client's delegate on its
// queue. It counts what was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/telephony.h"

namespace platform::testing {

class FakeTelephony : public platform::telephony::Service, public std::enable_shared_from_this<FakeTelephony> {
public:
    struct Slot {
        platform::telephony::MccAnswer current;
        platform::telephony::MccAnswer lastKnown;
        std::optional<platform::Value> cellInfo;
        std::optional<platform::ErrorValue> cellInfoError;
    };

    FakeTelephony();
    ~FakeTelephony() override;
    // Makes one and installs it as the process's service (setService(nullptr) undoes it).
    static std::shared_ptr<FakeTelephony> install();

    std::shared_ptr<platform::telephony::Client> createClient(std::shared_ptr<platform::DispatchQueue> queue) override;
    std::shared_ptr<platform::telephony::ServerConnection>
    createServerConnection(const std::string &clientName, std::shared_ptr<platform::DispatchQueue> queue) override;

    // Slots 1 and 2.
    void setSlot(int slot, Slot state);
    void setIso(const std::string &mcc, platform::telephony::IsoAnswer answer);
    void setConnectionFails(bool fails);
    // Delivers to each client's delegate on its queue.
    void pushCellMonitorUpdate(int slot, const platform::Value &info);

    struct Counts {
        std::map<int, int> cellInfo;  // per slot
        std::map<int, int> current;   // current-MCC queries per slot
        std::map<int, int> lastKnown; // last-known-MCC queries per slot
        std::map<std::string, int> iso;
    };
    Counts counts() const;
    std::vector<std::string> connectionNames() const;

    struct State;

private:
    std::shared_ptr<State> fState;
};

// A cell dictionary, and cell information holding cells.
platform::Value servingCell(std::optional<int64_t> mcc, const char *rat = platform::telephony::kRatLte);
platform::Value cellInfo(platform::Array cells);

} // namespace platform::testing
