// A logger under a fresh state root with the log directory in place, a fixed fake clock, and the
// records of its file read back.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "LumoProtobufLogger.h"
#include "platform/paths.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_root.h"

namespace lumo::protobuf::testing {

inline constexpr int64_t kFixedWallSeconds = 1614834367; // 2021-03-04 05:06:07 UTC
inline constexpr const char *kLogDirectory = "/var/db/ostrand/";
inline constexpr const char *kLogPrefix = "ostrand-new-";

inline std::shared_ptr<const GVDebugSettingsReader> enabledSettings() {
    return std::make_shared<FakeDebugSettings>(kProtobufLoggingEnabledKey, platform::Value(true));
}

class LoggerFixture : public ::testing::Test {
protected:
    LoggerFixture() {
        std::filesystem::create_directories(platform::resolvePath(kLogDirectory));
        clock->setWallTime({kFixedWallSeconds, 250000000});
        clock->setTicks(5000000000ull, 7000000000ull); // 5 s absolute, 7 s continuous
    }

    std::unique_ptr<Logger> makeLogger(std::shared_ptr<const GVDebugSettingsReader> settings = enabledSettings()) {
        return std::make_unique<Logger>(kLogDirectory, kLogPrefix, std::move(settings));
    }

    // Every record of the logger's file; fails the test when the file does not parse.
    std::vector<TQB::LogEntry::LogEntry> entries() const {
        auto file = readLogFile(logger->path());
        EXPECT_TRUE(file.has_value()) << "log file does not parse";
        if (!file) {
            return {};
        }
        return {file->entry().begin(), file->entry().end()};
    }
    // The file's last record.
    TQB::LogEntry::LogEntry lastEntry() const {
        auto all = entries();
        EXPECT_FALSE(all.empty());
        return all.empty() ? TQB::LogEntry::LogEntry() : all.back();
    }
    // The single record the last builder wrote.
    TQB::LogEntry::LogEntry onlyEntry() const {
        auto all = entries();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? TQB::LogEntry::LogEntry() : all.back();
    }

    platform::testing::TempStateRoot root;
    platform::testing::ScopedFakeClock clock;
    std::unique_ptr<Logger> logger;
};

} // namespace lumo::protobuf::testing
