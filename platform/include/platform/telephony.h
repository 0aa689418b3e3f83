// Telephony: the SIM slots' mobile country codes and the cells they see, and the telephony
// server's answers (the country of a mobile country code). A client is bound to a queue; its
// delegate's calls and its completions arrive there. The process's service reports no SIM
// unless the simulator or a test installed another; the country answers come from the
// system's mobile provider table in every case (see mcc_country_table.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::telephony {

// Cell information: a dictionary whose kCellsKey holds a list of cell dictionaries.
inline constexpr const char *kCellsKey = "Cells";
inline constexpr const char *kCellTypeKey = "CellType"; // string
inline constexpr const char *kCellTypeServing = "Serving";
inline constexpr const char *kCellTypeNeighbor = "Neighbor";
inline constexpr const char *kCellMccKey = "MCC";                       // number
inline constexpr const char *kCellMncKey = "MNC";                       // number
inline constexpr const char *kCellRatKey = "RAT";                       // string, one of the kRat values
inline constexpr const char *kCellSidKey = "SID";                       // number (CDMA)
inline constexpr const char *kCellNidKey = "NID";                       // number (CDMA)
inline constexpr const char *kCellDerivedMccListKey = "DerivedMCCList"; // list of numbers (CDMA)
inline constexpr const char *kRatGsm = "GSM";
inline constexpr const char *kRatUmts = "UMTS";
inline constexpr const char *kRatLte = "LTE";
inline constexpr const char *kRatNr = "NR";
inline constexpr const char *kRatCdma1x = "CDMA1x";
inline constexpr const char *kRatCdmaEvdo = "CDMAEVDO";
inline constexpr const char *kRatCdmaHybrid = "CDMAHybrid";

inline constexpr const char *kErrorDomain = "com.quenta.telephony";
inline constexpr int64_t kErrorNoSim = 1;     // no SIM, or no service, in the slot
inline constexpr int64_t kErrorNoCountry = 2; // a code with no country
inline constexpr int64_t kErrorNoTable = 3;   // the country table cannot be read

// One SIM subscription; the slots are numbered 1 and 2.
struct SubscriptionContext {
    int slot = 0;
    std::string description() const;
};

struct MccAnswer {
    std::optional<std::string> mcc; // three digits
    std::optional<ErrorValue> error;
};

// The server's country for a code: domain 0 with a code (empty: the code has no country), or a
// non-zero domain with an error number and no code.
struct IsoAnswer {
    int32_t domain = 0;
    int32_t error = 0;
    std::optional<std::string> iso;
};

class ClientDelegate {
public:
    virtual ~ClientDelegate() = default;
    virtual void cellMonitorUpdate(const SubscriptionContext &context, const Value &info) = 0;
    virtual void cellChanged(const SubscriptionContext &context, const Value &cell) = 0;
};

using CellInfoCompletion = std::function<void(std::optional<Value> info, std::optional<ErrorValue> error)>;

class Client {
public:
    virtual ~Client() = default;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<ClientDelegate> delegate) = 0;
    // The completion runs on the client's queue, later.
    virtual void copyCellInfo(const SubscriptionContext &context, CellInfoCompletion completion) = 0;
    virtual MccAnswer copyMobileCountryCode(const SubscriptionContext &context) = 0;
    virtual MccAnswer copyLastKnownMobileCountryCode(const SubscriptionContext &context) = 0;
};

class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    virtual IsoAnswer copyIsoForMcc(const std::string &mcc) = 0;
};

class Service {
public:
    virtual ~Service() = default;
    virtual std::shared_ptr<Client> createClient(std::shared_ptr<DispatchQueue> queue) = 0;
    // Null when the server cannot be reached.
    virtual std::shared_ptr<ServerConnection> createServerConnection(const std::string &clientName,
                                                                     std::shared_ptr<DispatchQueue> queue) = 0;
};

// The process's service; null restores the default, which has no SIM.
std::shared_ptr<Service> service();
void setService(std::shared_ptr<Service> service);

// A connection answering from the system's mobile provider table (read once per process).
std::shared_ptr<ServerConnection> systemServerConnection();

// An error of kErrorDomain.
ErrorValue makeError(int64_t code, const std::string &description);

} // namespace platform::telephony
