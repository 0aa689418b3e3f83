// A location service that a test drives: it records what each manager is asked (authorization
// requests, accuracies, starts and stops, in order) and delivers authorization statuses, fixes and
// errors to a manager's delegate on its queue. Nothing is reported unless the test says so.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/yarrow.h"

namespace platform::testing {

class FakeYarrow : public platform::yarrow::Service {
public:
    struct Manager;

    FakeYarrow();
    ~FakeYarrow() override;

    std::shared_ptr<platform::yarrow::Manager> createManager(const std::string &effectiveBundleIdentifier,
                                                             std::weak_ptr<platform::yarrow::ManagerDelegate> delegate,
                                                             std::shared_ptr<platform::DispatchQueue> queue) override;

    // While set, no manager is made.
    void setCreateFails(bool fails);
    size_t managerCount() const;
    std::vector<std::string> identities() const;
    // Of the newest manager.
    bool updating() const;
    std::optional<double> accuracy() const;
    bool groundAltitudeEnabled() const;
    // What the newest manager was asked, in order: "authorize", "accuracy 100", "start", "stop".
    std::vector<std::string> calls() const;

    // To the newest manager's delegate, on its queue.
    void deliverAuthorization(int status);
    void deliverFixes(std::vector<platform::yarrow::Fix> fixes);
    void deliverError(const platform::ErrorValue &error);

private:
    std::shared_ptr<Manager> newest() const;

    mutable std::mutex fMutex;
    std::vector<std::shared_ptr<Manager>> fManagers;
    bool fCreateFails = false;
};

} // namespace platform::testing
