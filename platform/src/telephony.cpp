/*
 * Answers telephony questions for a system without a SIM, unless another service has been
 * installed. The default service makes clients that report a missing SIM or an empty cell list.
 * Country lookups take a separate path, through one process-wide connection backed by a table. The
 * getter and setter of the service must name the same pair of types, because that pair selects the
 * slot they share.
 */
#include "platform/telephony.h"

#include "platform/log.h"
#include "platform/mcc_country_table.h"
#include "recorder_support.h"

namespace platform::telephony {
namespace {

class TableConnection final : public ServerConnection {
public:
    IsoAnswer copyIsoForMcc(const std::string &mcc) override {
        static auto *table = new MccCountryTable(); // never destroyed: queues may ask at exit
        IsoAnswer answer;
        if (std::optional<std::string> country = table->countryFor(mcc)) {
            answer.iso = std::move(*country);
        } else {
            // A miss is reported through domain and error, and iso keeps its default.
            answer.domain = 1;
            answer.error = static_cast<int32_t>(kErrorNoTable);
        }
        return answer;
    }
};

// No SIM in either slot and no cells.
class NoSimClient final : public Client {
public:
    explicit NoSimClient(std::shared_ptr<DispatchQueue> queue) : fQueue(std::move(queue)) {}
    void setDelegate(std::weak_ptr<ClientDelegate>) override {}
    // The completion is posted to the client's queue and does not run inside this call. An empty
    // array with no error tells the caller that there are no cells, which is different from a
    // failure. Without a queue or a completion, nothing is posted.
    void copyCellInfo(const SubscriptionContext &, CellInfoCompletion completion) override {
        if (fQueue && completion) {
            fQueue->async([completion] { completion(Value(Dictionary{{kCellsKey, Value(Array{})}}), std::nullopt); });
        }
    }
    MccAnswer copyMobileCountryCode(const SubscriptionContext &) override {
        return {std::nullopt, makeError(kErrorNoSim, "no SIM")};
    }
    MccAnswer copyLastKnownMobileCountryCode(const SubscriptionContext &) override {
        return {std::nullopt, makeError(kErrorNoSim, "no SIM")};
    }

private:
    std::shared_ptr<DispatchQueue> fQueue;
};

class NoSimService final : public Service {
public:
    std::shared_ptr<Client> createClient(std::shared_ptr<DispatchQueue> queue) override {
        return std::make_shared<NoSimClient>(std::move(queue));
    }
    // Both arguments are ignored, so callers share the system connection.
    std::shared_ptr<ServerConnection> createServerConnection(const std::string &,
                                                             std::shared_ptr<DispatchQueue>) override {
        return systemServerConnection();
    }
};

} // namespace

std::string SubscriptionContext::description() const { return "<subscription slot " + std::to_string(slot) + ">"; }

ErrorValue makeError(int64_t code, const std::string &description) {
    // The text goes under the key that ErrorValue::localizedDescription() reads.
    return ErrorValue{kErrorDomain, code,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(description)}})};
}

std::shared_ptr<ServerConnection> systemServerConnection() {
    // The shared_ptr itself lives on the heap and is never destroyed, so its reference keeps the
    // connection alive during exit. Callers get copies.
    static auto *connection = new std::shared_ptr<ServerConnection>(std::make_shared<TableConnection>());
    return *connection;
}

std::shared_ptr<Service> service() { return detail::serviceSlot<Service, NoSimService>().get(); }

void setService(std::shared_ptr<Service> s) { detail::serviceSlot<Service, NoSimService>().set(std::move(s)); }

} // namespace platform::telephony
