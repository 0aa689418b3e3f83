// The simulated location service, fed by the scenario's `location` section on scenario time.
// Every identity starts with the scenario's authorization; asking for when-in-use authorization
// grants it to an identity that has not been asked yet (status 0), and each manager of that
// identity hears the new status. A manager reports its identity's status when made. While it
// updates it receives the latest fix at once and each later fix at its time, whatever accuracy
// it asks for; a fix carries the scenario's accuracies, fix type and ground-altitude estimate
// (this one only when the manager switched estimates on), stamped with its own time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/yarrow.h"
#include "sim/world.h"

namespace sim {

class SimulatedYarrow : public platform::yarrow::Service, public std::enable_shared_from_this<SimulatedYarrow> {
public:
    static std::shared_ptr<SimulatedYarrow> create(std::weak_ptr<const World> world);

    std::shared_ptr<platform::yarrow::Manager> createManager(const std::string &effectiveBundleIdentifier,
                                                             std::weak_ptr<platform::yarrow::ManagerDelegate> delegate,
                                                             std::shared_ptr<platform::DispatchQueue> queue) override;

    int authorization(const std::string &identity) const;

    class Manager;

private:
    explicit SimulatedYarrow(std::weak_ptr<const World> world) : fWorld(std::move(world)) {}
    void requestAuthorization(const std::string &identity);

    const std::weak_ptr<const World> fWorld;
    mutable std::mutex fMutex;
    std::map<std::string, int> fAuthorizations; // identities asked about so far
    std::vector<std::weak_ptr<Manager>> fManagers;
};

} // namespace sim
