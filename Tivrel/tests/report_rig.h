// What the reporter tests share: a state root with device fixtures, the platform services'
// test doubles installed for the test's life, device properties, and a time zone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ReporterRegistry.h"
#include "platform/device.h"
#include "platform/diagnostics_support.h"
#include "platform/notify.h"
#include "platform/power_management.h"
#include "platform/powerlog_queries.h"
#include "platform/telephony_health.h"
#include "platform/testing/fake_notify_center.h"
#include "platform/testing/fake_power_management.h"
#include "platform/testing/fake_powerlog_queries.h"
#include "platform/testing/fake_radio_health.h"
#include "platform/testing/fake_support_services.h"
#include "platform/testing/fixture_root.h"
#include "platform/testing/time_zone.h"

namespace tivrel::testing {

class Rig : public platform::testing::FixtureRoot {
public:
    Rig() : fZone("UTC") {
        platform::power::setPowerManagement(power);
        platform::powerlog::setQueries(powerLog);
        platform::notify::setCenter(notify);
        platform::diagnostics::setSupportServices(support);
        platform::telephony::setRadioHealthService(radio);
    }
    ~Rig() {
        powerLog->releaseSilent();
        platform::power::setPowerManagement(nullptr);
        platform::powerlog::setQueries(nullptr);
        platform::notify::setCenter(nullptr);
        platform::diagnostics::setSupportServices(nullptr);
        platform::telephony::setRadioHealthService(nullptr);
    }

    // Device properties answered from the dictionary (after any fixture write, which resets them).
    void setDevice(platform::Dictionary settings) {
        platform::setDeviceProperties(std::make_shared<platform::DeviceSettings>(std::move(settings)));
    }

    std::shared_ptr<platform::testing::FakePowerManagement> power =
        std::make_shared<platform::testing::FakePowerManagement>();
    std::shared_ptr<platform::testing::FakePowerLogQueries> powerLog =
        std::make_shared<platform::testing::FakePowerLogQueries>();
    std::shared_ptr<platform::testing::FakeNotifyCenter> notify =
        std::make_shared<platform::testing::FakeNotifyCenter>();
    std::shared_ptr<platform::testing::FakeSupportServices> support =
        std::make_shared<platform::testing::FakeSupportServices>();
    std::shared_ptr<platform::testing::FakeRadioHealth> radio = std::make_shared<platform::testing::FakeRadioHealth>();

private:
    platform::testing::ScopedTimeZone fZone;
};

// A new reporter of the class, asked for presence, then for attributes into a dictionary that
// holds one key of the host's ("kept"), which is taken out again.
struct Outcome {
    bool present = false;
    platform::Dictionary attributes;
};

inline Outcome report(const std::string &className) {
    auto reporter = tivrel::makeReporter(className);
    if (!reporter) {
        ADD_FAILURE() << className << " is no reporter";
        return {};
    }
    Outcome out{reporter->isPresent(), {{"kept", "as passed"}}};
    reporter->populateAttributes(out.attributes);
    if (out.attributes.erase("kept") != 1) {
        ADD_FAILURE() << className << " changed the host's key";
    }
    return out;
}

} // namespace tivrel::testing
