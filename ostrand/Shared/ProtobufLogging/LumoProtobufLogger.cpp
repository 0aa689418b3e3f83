/*
 * Appends finished log records to one time-named file for the life of a Logger. The constructor
 * composes the name, prunes the directory, opens the stream and settles whether recording is on;
 * the destructor closes the stream and prunes again. Record builders fill a Root with help from
 * the detail functions, which stamp the time and convert plain values to their protobuf form, then
 * pass it to logProtobuf. That method turns records away while recording is off, and otherwise
 * serializes them and appends under fMutex, the lock the stream queries share.
 */
#include "LumoProtobufLogger.h"

#include <ctime>
#include <exception>
#include <utility>

#include "GVCommon.h"
#include "GVUtilities.h"
#include "LogFilePruning.h"
#include "LoggerRecordSupport.h"
#include "LumoLog.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace lumo::protobuf {

namespace {

// The wall clock in UTC as "yyyy_MM_dd_HH_mm_ss"; nothing when the time cannot be broken down.
std::optional<std::string> timePart(int64_t wallSeconds) {
    const time_t seconds = static_cast<time_t>(wallSeconds);
    tm broken{};
    if (::gmtime_r(&seconds, &broken) == nullptr) {
        return std::nullopt;
    }
    char text[64];
    // Zero seconds gives "1970_01_01_00_00_00", 19 characters, well within the buffer. strftime
    // returns 0 when the text does not fit, and the buffer's content is then unspecified, so it
    // must not be used.
    const size_t length = std::strftime(text, sizeof(text), "%Y_%m_%d_%H_%M_%S", &broken);
    if (length == 0) {
        return std::nullopt;
    }
    return std::string(text, length);
}

} // namespace

// An internal build wins without looking at the settings. Otherwise a missing reader means off.
bool isProtobufLoggingEnabled(bool internalBuild, const GVDebugSettingsReader *settings) {
    if (internalBuild) {
        return true;
    }
    return settings != nullptr && settings->boolForKey(kProtobufLoggingEnabledKey);
}

Logger::Logger(std::string directory, std::string prefix, std::shared_ptr<const GVDebugSettingsReader> settings)
    : fStream(std::make_shared<platform::RecordOutputStream>()), fDirectory(std::move(directory)),
      fPrefix(std::move(prefix)) {
    std::string name = fDirectory + "/" + fPrefix;
    if (auto time = timePart(platform::clock::wallTime().seconds)) {
        name += *time;
    } else {
        generalLog().error("Failed to format protobuf file name");
        name += platform::format("%f", GVCommonGetHostContinuousTimeSec());
    }
    name += kLogFileSuffix;
    fPath = platform::resolvePath(name);

    pruneLogFiles(fDirectory.empty() ? std::string() : platform::resolvePath(fDirectory), fPrefix);
    // The name resolves to one second, so two loggers with the same directory and prefix can share
    // a file; append mode keeps what is already there. The file is opened even when recording
    // turns out to be off.
    fStream->open(fPath, platform::RecordOutputStream::kModeAppend);
    fEnabled = isProtobufLoggingEnabled(GVIsInternalBuild(), settings.get());
}

Logger::~Logger() {
    // Nothing may leave a destructor: a failure here is logged and the rest still runs.
    try {
        if (fStream->isOpen()) {
            fStream->close();
        }
        pruneLogFiles(fDirectory.empty() ? std::string() : platform::resolvePath(fDirectory), fPrefix);
    } catch (const std::exception &e) {
        generalLog().error("Logger: closing the log failed: %s", e.what());
    } catch (...) {
        generalLog().error("Logger: closing the log failed");
    }
}

bool Logger::hasOpenStream() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStream->isOpen();
}

std::string Logger::streamPath() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // An empty string means that no stream is open.
    return fStream->isOpen() ? fStream->path() : std::string();
}

bool Logger::logProtobuf(const TQB::LogEntry::LogEntry &record) {
    if (!fEnabled) {
        return false;
    }
    std::string bytes;
    const bool serialized = record.SerializeToString(&bytes);
    // Serializing needs no lock because it touches only the record and a local string. Holding the
    // lock over both append and flush keeps records from different threads apart.
    std::lock_guard<std::mutex> lock(fMutex);
    const bool appended = serialized && fStream->append(bytes);
    fStream->flush();
    if (!appended) {
        generalLog().error("logProtobuf: error writing to %s", fStream->path());
    }
    return appended;
}

namespace detail {

// On failure the time field stays unset, and each caller decides whether the record is still worth
// writing.
bool populateTimestamps(Root &root) {
    double wall = 0, absolute = 0, continuous = 0;
    if (!GVCommonGetHostTimes(&wall, &absolute, &continuous)) {
        generalLog().error("GVProtobufLogger failed to populate logEntry timestamps");
        return false;
    }
    auto *time = root.mutable_event_record_time();
    time->set_vx_absolute_time_s(wall);
    time->set_host_absolute_time_s(absolute);
    time->set_host_continuous_time_s(continuous);
    return true;
}

// A failed clock sample does not stop the message. The returned pointer belongs to root.
lce::LumoMessage *makeLumoMessage(Root &root, lce::LumoMessageCategory category, lce::LumoMessageType type) {
    populateTimestamps(root);
    auto *message = root.mutable_private_data_capture()->mutable_lumo_log_entry()->mutable_lumo_message_event();
    message->set_message_category(category);
    message->set_message_type(type);
    return message;
}

std::optional<lce::LumoErrorCode> toPbErrorCode(int value) {
    if (!lce::LumoErrorCode_IsValid(value)) {
        generalLog().error("Error code not supported by protobuf %d", value);
        return std::nullopt;
    }
    return static_cast<lce::LumoErrorCode>(value);
}

std::optional<lce::LumoSessionType> toPbSessionType(int value) {
    if (!lce::LumoSessionType_IsValid(value)) {
        generalLog().error("Session type not supported by protobuf %d", value);
        return std::nullopt;
    }
    return static_cast<lce::LumoSessionType>(value);
}

bool fillSessionStatusEntry(lce::SessionStatusEntry *entry, int status, uint16_t sessionId) {
    // An unknown code returns before the entry is touched, so its session id is not set either.
    const auto code = toPbErrorCode(status);
    if (!code) {
        return false;
    }
    entry->set_error_code(*code);
    entry->mutable_session_id()->set_session_id(sessionId);
    return true;
}

// Unlike the converters above, this one cannot fail: values outside 1 to 4, such as 0, become
// W301.
ost::DeviceType toPbDeviceType(int deviceType) {
    switch (deviceType) {
    case 1:
        return ost::DEVICE_TYPE_M521;
    case 2:
        return ost::DEVICE_TYPE_M531;
    case 3:
        return ost::DEVICE_TYPE_OTHER;
    case 4:
        return ost::DEVICE_TYPE_UNKNOWN;
    default:
        return ost::DEVICE_TYPE_W301;
    }
}

std::string addressBytes(uint64_t address) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 8; ++i) {
        // Lowest byte first, whatever the host's byte order: 0x0102030405060708 becomes 08 07 06
        // 05 04 03 02 01.
        bytes[i] = static_cast<char>(address >> (8 * i));
    }
    return bytes;
}

std::string addressBytes(const std::array<uint8_t, 8> &address) { return std::string(address.begin(), address.end()); }

} // namespace detail

} // namespace lumo::protobuf
