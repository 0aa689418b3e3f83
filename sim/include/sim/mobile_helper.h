// The telephony daemon's mobile-helper service as the simulated device serves it: applications'
// preferences (the user's languages among them) copied as property lists, answer statuses that
// a test sets, and a stop that invalidates every session once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/telephony_helpers.h"
#include "platform/value.h"

namespace sim {

class MobileHelper : public platform::telephony::HelperService, public std::enable_shared_from_this<MobileHelper> {
public:
    static constexpr const char *kServiceName = "com.quenta.tessik.mobile-helper";
    static constexpr const char *kAnyApplication = "any-application";
    static constexpr const char *kLanguagesKey = "QuentaLanguages";

    // Registered under kServiceName, serving these languages to any application.
    static std::shared_ptr<MobileHelper> start(std::vector<std::string> languages = {"en"});
    ~MobileHelper() override;

    // Takes the name off and invalidates every session; their requests then fail.
    void stop();

    void setLanguages(const std::vector<std::string> &languages);
    // Absent: the preference is answered with no value.
    void setPreference(const std::string &applicationId, const std::string &key, std::optional<platform::Value> value);
    // Non-zero: check-ins, or preference copies, are refused with it.
    void setCheckInStatus(int32_t status);
    void setPreferenceStatus(int32_t status);
    // Set: every preference copy answers these bytes as they are.
    void setRawReply(std::optional<std::string> bytes);

    std::shared_ptr<platform::telephony::HelperSession> checkIn(int32_t &status) override;

    size_t checkIns() const;
    std::vector<std::pair<std::string, std::string>> requests() const;

    struct State;

private:
    MobileHelper();
    std::shared_ptr<State> fState;
};

} // namespace sim
