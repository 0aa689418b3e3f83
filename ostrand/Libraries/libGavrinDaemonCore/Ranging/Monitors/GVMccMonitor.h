// Watches the telephony client for the mobile country code of each of the two SIM slots, turns
// each code into an ISO country code or a special regulatory key, and reports every change per
// slot, with whether the value is current or only last known. Quiet while airplane mode is on;
// the cells are asked again when it goes off. Everything runs on the owner's serial queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "LumoRegulatoryCompliance.h"
#include "QYClientDelegate.h"
#include "platform/dispatch.h"
#include "platform/telephony.h"

inline constexpr const char *kMccMonitorClientName = "com.quenta.Gavrin.GVMccMonitor";

class GVMccMonitor {
public:
    // The telephony client numbers the same slots 1 and 2.
    enum class SimSlot : int32_t { Sim1 = 0, Sim2 = 1 };

    struct MccIsoUpdate {
        bool valid = false;
        std::string iso;
        bool isLastKnown = false;
    };

    using Callback = std::function<void(SimSlot slot, const std::string &iso, bool isLastKnown)>;

    // The serving cell's code: valid only for a non-zero number; "000" for 0 or a number that is
    // no integer; empty without one.
    struct MccFromCellInfo {
        bool valid = false;
        std::string mcc;
    };

    GVMccMonitor(std::shared_ptr<platform::DispatchQueue> queue, Callback callback,
                 LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance());
    ~GVMccMonitor();
    GVMccMonitor(const GVMccMonitor &) = delete;
    GVMccMonitor &operator=(const GVMccMonitor &) = delete;

    bool startMonitoring();
    void setAirplaneMode(bool on);
    void processMcc(SimSlot slot, const std::string &mcc, bool isLastKnown);
    void onCellMonitorUpdate(const platform::telephony::SubscriptionContext &context, const platform::Value &info);
    void queryCellInfoAndMcc(int telephonySlot);
    void queryCellInfo(int telephonySlot);
    void queryCellInfoOfBothSlots();
    bool handleMccQueryResult(SimSlot slot, const platform::telephony::MccAnswer &answer, bool isLastKnown);
    std::string getIsoFromMcc(const std::string &mcc);
    // Nothing when the server could not answer: such a failure is not remembered.
    std::optional<std::string> convertMccToIso(const std::string &mcc);
    std::optional<std::string> toCountryIso(const std::string &mcc);
    static std::optional<SimSlot> slotFromContext(const platform::telephony::SubscriptionContext &context);
    static MccFromCellInfo mccFromCellInfo(const platform::Value *info);
    void bubbleUp(SimSlot slot, std::string iso, bool isLastKnown);

private:
    void onCellMonitorBlock(const platform::telephony::SubscriptionContext *context, const platform::Value *info);

    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::shared_ptr<QYClientDelegate> fDelegate;
    std::shared_ptr<platform::telephony::Client> fClient;
    std::shared_ptr<platform::telephony::ServerConnection> fConnection;
    std::map<SimSlot, std::string> fCurrentIsoFromMcc;
    Callback fCallback;
    std::map<std::string, std::string> fMccCache;
    bool fAirplaneMode = false;
    std::map<SimSlot, MccIsoUpdate> fLastReports;
    std::atomic<bool> fMonitoring{false};
    LumoRegulatoryCompliance &fCompliance;
    std::optional<std::string> fTestMcc; // read at the first conversion
    std::shared_ptr<int> fAlive;         // work queued on the queue holds it weakly
};
