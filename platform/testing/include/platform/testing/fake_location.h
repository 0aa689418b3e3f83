// A location service that a test drives: it records each manager's accuracy and updating state
// and delivers fixes, errors and authorization to a manager's delegate on its queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/location.h"

namespace platform::testing {

class FakeLocation : public platform::location::Service {
public:
    struct Manager;

    FakeLocation();
    ~FakeLocation() override;
    // Makes one and installs it (setService(nullptr) undoes it).
    static std::shared_ptr<FakeLocation> install();

    std::shared_ptr<platform::location::Manager>
    createManager(const std::string &bundlePath, std::weak_ptr<platform::location::ManagerDelegate> delegate,
                  std::shared_ptr<platform::DispatchQueue> queue) override;

    // While set, no manager is made.
    void setCreateFails(bool fails);
    size_t managerCount() const;
    std::vector<std::string> bundles() const;
    // Of the newest manager.
    bool updating() const;
    std::optional<double> accuracy() const;
    // Every accuracy set and every start and stop, in order ("accuracy -1.0", "start", "stop").
    std::vector<std::string> calls() const;

    // To the newest manager's delegate, on its queue; a null list stands for a missing one.
    void deliverFixes(std::optional<std::vector<platform::location::Fix>> fixes);
    void deliverError(const platform::ErrorValue &error);
    void deliverAuthorization(int status);

private:
    mutable std::mutex fMutex;
    std::vector<std::shared_ptr<Manager>> fManagers;
    std::vector<std::string> fBundles;
    bool fCreateFails = false;
};

} // namespace platform::testing
