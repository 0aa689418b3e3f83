// A debug manager on the scripted driver under a fresh state root, with what reaches its client
// recorded, and the driver's crash-log records built as the driver lays them out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumoDebugManager.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/temp_root.h"

namespace lumotest {

using platform::testing::FakeLumoDriver;

// Lays out the 15-byte header: id in bytes 0 to 7 and size in bytes 8 to 11, both low byte first,
// then the corrupted flag, the core and the type. A size of 0x1234 gives 0x34 in byte 8 and 0x12
// in byte 9. Type 0 marks a crash log and type 1 a core dump.
inline std::array<uint8_t, 15> logHeader(uint64_t id, uint32_t size, uint8_t core, uint8_t type = 0,
                                         bool corrupted = false) {
    std::array<uint8_t, 15> header{};
    for (size_t i = 0; i < 8; ++i) {
        header[i] = static_cast<uint8_t>(id >> (8 * i));
    }
    for (size_t i = 0; i < 4; ++i) {
        header[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    header[12] = corrupted ? 1 : 0;
    header[13] = core;
    header[14] = type;
    return header;
}

inline FakeLumoDriver::CrashLog crashLog(uint64_t id, uint8_t core, std::vector<uint8_t> bytes,
                                         bool corrupted = false) {
    // The size is read before the bytes are moved away, because a braced list is evaluated from
    // left to right.
    return {logHeader(id, static_cast<uint32_t>(bytes.size()), core, 0, corrupted), std::move(bytes)};
}

inline FakeLumoDriver::CrashLog coreDump(uint64_t id, uint8_t core, std::vector<uint8_t> bytes,
                                         bool corrupted = false) {
    return {logHeader(id, static_cast<uint32_t>(bytes.size()), core, 1, corrupted), std::move(bytes)};
}

// The driver's crash report: per core a crash-log header, then a core-dump header.
struct Descriptor {
    // Two cores of 30 bytes, each two 15-byte headers. A slot that is not filled stays all zero.
    std::array<uint8_t, 60> bytes{};
    Descriptor &crashLog(const FakeLumoDriver::CrashLog &log, uint8_t core) {
        // The core argument picks the slot whatever core the header itself names, and must be 0 or
        // 1 to stay inside the array. For core 1 the crash log takes bytes 30 to 44 and the core
        // dump bytes 45 to 59.
        std::memcpy(bytes.data() + core * 30, log.header.data(), 15);
        return *this;
    }
    Descriptor &coreDump(const FakeLumoDriver::CrashLog &dump, uint8_t core) {
        std::memcpy(bytes.data() + core * 30 + 15, dump.header.data(), 15);
        return *this;
    }
};

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code overloads turn a missing folder into an empty list instead of an exception.
    // Directory order is unspecified, hence the sort below.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Local time is UTC while it lives.
class UtcTime {
public:
    UtcTime() {
        if (const char *tz = std::getenv("TZ")) {
            // Copied, since the pointer from getenv may not survive the setenv that follows.
            fPrevious = tz;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcTime() {
        // An unset TZ is kept apart from an empty one, so that the destructor restores exactly
        // what was there.
        if (fPrevious) {
            ::setenv("TZ", fPrevious->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the zone a second time, perhaps while another instance still needs UTC.
    UtcTime(const UtcTime &) = delete;
    UtcTime &operator=(const UtcTime &) = delete;

private:
    std::optional<std::string> fPrevious;
};

// Only the member that belongs to the type is filled; the others keep their defaults.
struct RecordedMetric {
    Lumo::MetricType type;
    Lumo::FirmwareCrashMetric crash;
    Lumo::CrashReasonNotExtractedMetric notExtracted;
    uint8_t core = 0;
};

class DebugRig {
public:
    struct Options {
        std::chrono::milliseconds timer{10000};
        bool firmwareLogs = true;
        bool saveCrashLogs = true;
        std::string owner = "_ostrand";
    };

    // The manager is created last, in the body, when the booter file and the log folder exist and
    // the mutex and vectors its callbacks use are constructed.
    explicit DebugRig(Options options) : fOptions(options) {
        const std::filesystem::path booter = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(booter.parent_path());
        std::filesystem::copy_file(TEST_BOOTER_PATH, booter, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
        manager.emplace(
            &controller, [this](Lumo::DebugManagerEvent e) { record(e); },
            [this](Lumo::MetricType type, void *payload) { recordMetric(type, payload); }, options.timer,
            options.owner);
    }
    DebugRig() : DebugRig(Options{}) {}
    ~DebugRig() {
        // Members declared after the manager would be destroyed before it, so it is reset here,
        // while its callbacks can still lock the mutex and append.
        manager.reset();
        controller.disconnect();
    }

    void connect() {
        // A failed assertion only leaves this method; the calling test runs on unless it checks
        // for the failure.
        ASSERT_TRUE(manager->connect(queue, fOptions.firmwareLogs, fOptions.saveCrashLogs));
        ASSERT_TRUE(controller.connect(queue));
    }
    void drain() {
        queue->sync([] {});
    }
    // The events so far, waiting (bounded) until there are at least `count`.
    std::vector<Lumo::DebugManagerEvent> events(size_t count = 0) {
        std::unique_lock<std::mutex> lock(fMutex);
        // The result of the wait is ignored: after five seconds the caller gets what has arrived
        // and its own assertion reports the shortage. A count of 0 returns at once.
        fChanged.wait_for(lock, std::chrono::seconds(5), [&] { return fEvents.size() >= count; });
        return fEvents;
    }
    // Takes what is there without waiting, so drain first when a metric may still be due from the
    // queue.
    std::vector<RecordedMetric> metrics() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fMetrics;
    }
    void crash(const Descriptor &descriptor) {
        driver->postCrash(descriptor.bytes);
        drain();
    }

    std::string folder() const { return platform::resolvePath("/var/log/crashreports/Lumo/"); }
    std::string staging() const { return platform::resolvePath("/var/log/"); }
    std::vector<std::string> dumps() const { return entries(folder()); }
    // The only dump directory, with a trailing slash; empty when there is not exactly one.
    std::string onlyDump() const {
        const auto names = dumps();
        // folder() already ends in a slash, so the name can be appended directly.
        return names.size() == 1 ? folder() + names[0] + "/" : std::string();
    }

    // Declared first, so that it is constructed before and destroyed after the members that work
    // with paths under it.
    platform::testing::TempStateRoot root;
    std::shared_ptr<FakeLumoDriver> driver = std::make_shared<FakeLumoDriver>();
    platform::testing::FakeLumoService service{driver};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    Lumo::LumoControllerInterface controller{[](std::vector<uint8_t> &, bool) {}};
    std::optional<Lumo::LumoDebugManager> manager;

private:
    void record(Lumo::DebugManagerEvent event) {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back(event);
        fChanged.notify_all();
    }
    void recordMetric(Lumo::MetricType type, void *payload) {
        // The payload is copied into the record, so nothing here depends on the pointer after the
        // callback returns.
        RecordedMetric metric{type, {}, {}, 0};
        if (type == Lumo::MetricType::FirmwareCrash) {
            metric.crash = *static_cast<Lumo::FirmwareCrashMetric *>(payload);
        } else if (type == Lumo::MetricType::CrashReasonNotExtracted) {
            metric.notExtracted = *static_cast<Lumo::CrashReasonNotExtractedMetric *>(payload);
        } else {
            // For the remaining types the payload is read as a single byte, the core number.
            metric.core = *static_cast<uint8_t *>(payload);
        }
        std::lock_guard<std::mutex> lock(fMutex);
        fMetrics.push_back(metric);
    }

    Options fOptions;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<Lumo::DebugManagerEvent> fEvents;
    std::vector<RecordedMetric> fMetrics;
};

} // namespace lumotest
