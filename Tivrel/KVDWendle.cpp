/*
 * Drives a multitouch device through numbered reports and some direct calls, to read versions and
 * error words, query chips, cycle power, schedule a wake and stream images. The object holds one
 * device, which init creates and starts and which startStreaming replaces with another started in
 * a different mode. Report traffic passes through _getMTReport and _setMTReport, which check the
 * arguments and log failures. Queries that need a command first set a request and then get the
 * shared answer report, so the two steps must stay together and in that order.
 */
#include "KVDWendle.h"

#include <algorithm>
#include <thread>

#include "TivrelLog.h"

using platform::Data;
using platform::Value;

// These texts also serve as identifiers: criticalErrorSet returns them and
// _wendleCriticalErrorDetected matches on them. Changing one changes what is reported, and two
// errors with equal text would merge in the set.
const char *const KVDWendleEEPROMHeaderInvalidKey = "EEPROM header invalid.";
const char *const KVDWendleEEPROMCalibrationInvalidKey = "EEPROM calibration invalid.";
const char *const KVDWendleEEPROMBaselineInvalidKey = "EEPROM baseline invalid.";
const char *const KVDWendleEEPROMVersionUnsupportedKey = "EEPROM version unsupported.";
const char *const KVDWendleEEPROMCalibrationChecksumErrorKey = "EEPROM calibration checksum error.";
const char *const KVDWendleEEPROMKelmarRevertDefaultsKey = "KELMAR revert defaults.";
const char *const KVDWendleEEPROMHostRefClkNotDetectedKey = "Host refclk not detected.";
const char *const KVDWendlePallorCriticalErrorKey = "Pallor critical error.";
const char *const KVDWendleGavrCriticalErrorKey = "Gavr critical error.";
const char *const KVDWendlePallorOffsetCalibrationChecksumKey = "Pallor offset calibration checksum error.";
const char *const KVDWendlePallorOffsetCalibrationMissingKey = "Pallor offset calibration missing.";
const char *const KVDWendlePallorForceCalibrationChecksumKey = "Pallor force calibration checksum error.";
const char *const KVDWendlePallorForceCalibrationMissingKey = "Pallor force calibration missing.";
const char *const KVDWendleEEPROMUnknownErrorKey = "Unknown Error";
const char *const KVDWendlePallorInertialCalibrationMissingKey = "Pallor inertial calibration missing.";
const char *const KVDWendlePallorInertialCalibrationChecksumKey = "Pallor inertial calibration checksum error.";

namespace {

constexpr uint32_t kStartMode = 0x10000001;
constexpr uint32_t kStreamingMode = 0;
constexpr uint32_t kReportCapacity = 128;
constexpr uint8_t kReportRequest = 0x2C;
constexpr uint8_t kReportAnswer = 0x2D;
constexpr uint8_t kReportFrameType = 0x3B;
constexpr uint8_t kReportCriticalError = 0x7F;
constexpr uint8_t kReportGavrEnable = 0xA9;
constexpr uint8_t kReportDataRegister = 0xC4;
constexpr uint8_t kReportSystemWake = 0xF4;
constexpr uint32_t kKelmarGavrParameter = 0xAC;
constexpr uint32_t kMaxWakeSeconds = 65;

constexpr uint8_t kPallorChipIdRequest[] = {0x60, 0xB1, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
// The first byte is the report id and the other eight are the payload, which is why callers pass a
// length of 8 for nine bytes. kPallorChipIdRequest above has no id byte and is sent whole.
constexpr uint8_t kFerrowSiliconCommand[] = {0x2C, 0x58, 0xC1, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
constexpr uint8_t kFerrowErrorA0Command[] = {0x2C, 0x58, 0xC1, 0x01, 0x00, 0x00, 0x94, 0x00, 0x00};
constexpr uint8_t kFerrowErrorTCCommand[] = {0x2C, 0x58, 0xC1, 0x01, 0x00, 0x02, 0x80, 0x00, 0x00};

// Maps single bits of the error word to texts. A set bit without a row here adds no text, though
// criticalErrorSet still logs the whole word.
const struct {
    uint32_t bit;
    const char *const *text;
} kCriticalErrors[] = {
    {0x00000001, &KVDWendleEEPROMHeaderInvalidKey},
    {0x00000002, &KVDWendleEEPROMCalibrationInvalidKey},
    {0x00000004, &KVDWendleEEPROMBaselineInvalidKey},
    {0x00000008, &KVDWendleEEPROMVersionUnsupportedKey},
    {0x00000010, &KVDWendleEEPROMCalibrationChecksumErrorKey},
    {0x00000800, &KVDWendleEEPROMKelmarRevertDefaultsKey},
    {0x00004000, &KVDWendleEEPROMHostRefClkNotDetectedKey},
    {0x00020000, &KVDWendlePallorCriticalErrorKey},
    {0x00080000, &KVDWendleGavrCriticalErrorKey},
    {0x00100000, &KVDWendlePallorOffsetCalibrationChecksumKey},
    {0x00200000, &KVDWendlePallorOffsetCalibrationMissingKey},
    {0x00400000, &KVDWendlePallorForceCalibrationChecksumKey},
    {0x00800000, &KVDWendlePallorForceCalibrationMissingKey},
    {0x80000000, &KVDWendleEEPROMUnknownErrorKey},
};

const platform::log::Channel &wlog() { return tivrel::diagnosticsLog(); }

// Takes a string as it is and turns an integer into text. A value of another type is treated like
// a missing key.
std::optional<std::string> textProperty(const platform::Dictionary &properties, const char *key) {
    auto it = properties.find(key);
    if (it == properties.end()) {
        return std::nullopt;
    }
    if (it->second.isString()) {
        return *it->second.string();
    }
    if (it->second.isInteger()) {
        return it->second.description();
    }
    return std::nullopt;
}

} // namespace

// Gives null when the device cannot be created or started, so an object obtained here begins with
// a started device.
std::shared_ptr<KVDWendle> KVDWendle::init(std::chrono::milliseconds wait) {
    auto device = _createMTDevice(kStartMode);
    return device ? std::make_shared<KVDWendle>(std::move(device), wait) : nullptr;
}

KVDWendle::KVDWendle(std::shared_ptr<Device> device, std::chrono::milliseconds wait)
    : _wendleDevice(std::move(device)), fWait(wait) {}

std::shared_ptr<KVDWendle::Device> KVDWendle::_createMTDevice(uint32_t mode) {
    auto device = platform::multitouch::createDefaultDevice();
    if (!device) {
        wlog().error("Could not create default MTDevice.");
        return nullptr;
    }
    const platform::multitouch::Status status = device->start(mode);
    if (status != platform::multitouch::kSuccess) {
        wlog().error("Unable to start MTDevice with code: %d", status);
        return nullptr; // released here
    }
    return device;
}

// The members change after the properties have been read, so a failed refresh keeps the earlier
// values. A successful one also clears the versions whose keys are gone.
bool KVDWendle::_refreshWendleProperties() {
    platform::Dictionary properties;
    auto service = _wendleDevice ? _wendleDevice->registryService() : nullptr;
    if (!service || service->allProperties(properties) != platform::registry::kSuccess) {
        wlog().error("BrakelRegistryEntryCreateVXProperties failure for QuentaMultitouchSPI.");
        return false;
    }
    _constructedFirmwareVersion = textProperty(properties, "Constructed Firmware Version");
    _bcdVersion = textProperty(properties, "bcdVersion");
    auto reset = properties.find("ResetCount");
    // A missing or non-numeric count becomes 0, so 0 does not prove that the key was there.
    _resetCount = reset != properties.end() && reset->second.isNumber() ? *reset->second.int64Value() : 0;
    return true;
}

// Zero stands for both no device and no known version.
uint32_t KVDWendle::multitouchFirmwareVersion() {
    return _wendleDevice ? _wendleDevice->firmwareVersion().value_or(0) : 0;
}

// Refreshes on each call. When that fails, the answer is the value of the last successful refresh,
// or empty if there was none.
std::optional<std::string> KVDWendle::constructedFirmwareVersion() {
    _refreshWendleProperties();
    return _constructedFirmwareVersion;
}

std::optional<std::string> KVDWendle::bcdVersion() {
    _refreshWendleProperties();
    return _bcdVersion;
}

int64_t KVDWendle::resetCount() {
    _refreshWendleProperties();
    return _resetCount;
}

// The size is the buffer's capacity on entry and the number of bytes read on success; a failure
// leaves it unchanged. A null buffer is accepted when the capacity is zero.
bool KVDWendle::_getMTReport(uint8_t reportId, uint8_t *payloadBuffer, uint32_t *bufferSize) {
    if (!bufferSize || !_wendleDevice || (!payloadBuffer && *bufferSize > 0)) {
        return false;
    }
    uint32_t read = 0;
    const platform::multitouch::Status status = _wendleDevice->getReport(reportId, payloadBuffer, *bufferSize, read);
    if (status != platform::multitouch::kSuccess) {
        wlog().error("Failed to get MT report with code: %d (0x%x)", status, status);
        return false;
    }
    *bufferSize = std::min(read, *bufferSize);
    return true;
}

// A null payload is accepted with size 0, for a report that carries no bytes. False covers both
// refused arguments and a failed device call, and the latter is logged.
bool KVDWendle::_setMTReport(uint8_t reportId, const uint8_t *payloadBuffer, uint32_t bufferSize) {
    if (!_wendleDevice || (!payloadBuffer && bufferSize > 0)) {
        return false;
    }
    const platform::multitouch::Status status = _wendleDevice->setReport(reportId, payloadBuffer, bufferSize);
    if (status != platform::multitouch::kSuccess) {
        wlog().error("Failed to set MT report with code: %d (0x%x)", status, status);
        return false;
    }
    return true;
}

// Allocates the full capacity and then cuts the buffer to what was read. A report of zero bytes
// comes back as empty data, not as a missing value, so callers must check the length before
// indexing.
std::optional<Data> KVDWendle::getReport(uint8_t reportId, uint32_t capacity) {
    Data buffer(capacity);
    uint32_t size = capacity;
    if (!_getMTReport(reportId, buffer.data(), &size)) {
        return std::nullopt;
    }
    buffer.resize(size);
    return buffer;
}

// Reads the error word and collects the text for each known bit. An absent result means the read
// failed, while an empty set means no known bit was set. The caller's word is written just on
// success.
std::optional<std::set<std::string>> KVDWendle::criticalErrorSet(uint64_t *word) {
    uint8_t bytes[4] = {};
    uint32_t size = sizeof bytes;
    if (!_getMTReport(kReportCriticalError, bytes, &size)) {
        wlog().error("getMTReport failed");
        return std::nullopt;
    }
    // A shorter answer is refused, since the bytes not delivered would read as zeros and hide
    // errors.
    if (size != sizeof bytes) {
        wlog().error("Unexpected number of bytes returned from MTReport");
        return std::nullopt;
    }
    // The lowest byte comes first: 01 00 02 00 gives 0x00020001, which yields "EEPROM header
    // invalid." and "Pallor critical error."
    const uint32_t value =
        uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    if (word) {
        *word = value;
    }
    wlog().notice("Processing \"0x%x\" for wendle critical errors.", value);
    std::set<std::string> texts;
    for (const auto &error : kCriticalErrors) {
        if (value & error.bit) {
            wlog().error("Found Wendle critical error: %@", *error.text);
            texts.insert(*error.text);
        }
    }
    return texts;
}

// True when at least one of the given texts is among the current errors. A failed read also
// answers true, so callers cannot tell an unreadable state from a real error except by the log.
bool KVDWendle::_wendleCriticalErrorDetected(const std::set<std::string> &texts) {
    auto found = criticalErrorSet(nullptr);
    if (!found) {
        wlog().error("Unable to read critical errors. Please check wendle is powered on");
        return true;
    }
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return found->count(t) > 0; });
}

// Returns the texts for all known bits, not just those that mention Pallor.
std::optional<std::set<std::string>> KVDWendle::pallorErrorDetected() { return criticalErrorSet(nullptr); }

bool KVDWendle::gavrErrorDetected() { return _wendleCriticalErrorDetected({KVDWendleGavrCriticalErrorKey}); }

// The request has to go out before the read, because the Ferrow commands use the same answer
// report. The id is the first two bytes of the answer; anything shorter gives no value.
std::optional<Data> KVDWendle::pallorChipID() {
    (void)_setMTReport(kReportRequest, kPallorChipIdRequest, sizeof kPallorChipIdRequest);
    auto answer = getReport(kReportAnswer, kReportCapacity);
    if (!answer || answer->size() < 2) {
        return std::nullopt;
    }
    return Data(answer->begin(), answer->begin() + 2);
}

// One byte is sent, so just the low eight bits of the frame type count.
bool KVDWendle::_setPallorImageFrameType(int32_t frameType) {
    const uint8_t byte = static_cast<uint8_t>(frameType & 0xFF);
    return _setMTReport(kReportFrameType, &byte, 1);
}

bool KVDWendle::setPallorImageGapMode() { return _setPallorImageFrameType(0xA5); }

bool KVDWendle::setPallorImageCapacitanceMode() { return _setPallorImageFrameType(0); }

// A power state that the device cannot tell is reported as not powered.
bool KVDWendle::isWendlePowered() { return _wendleDevice && _wendleDevice->powered().value_or(false); }

// Power must go off before it comes on. A failed power-off is logged but does not skip the
// power-on, so the device is not left off on purpose.
void KVDWendle::resetWendle() {
    if (!_wendleDevice) {
        return;
    }
    if (const auto status = _wendleDevice->setPowered(false); status != platform::multitouch::kSuccess) {
        wlog().notice("Power off : %u", static_cast<uint32_t>(status));
    }
    if (const auto status = _wendleDevice->setPowered(true); status != platform::multitouch::kSuccess) {
        wlog().notice("Power on : %u", static_cast<uint32_t>(status));
    }
}

// The delay travels as milliseconds in two bytes, low byte first, which sets the limit: 65 s is
// 65000, or 0xFDE8, sent as E8 FD, while 66 s would be 66000 and exceed 65535. The check comes
// before the multiplication, so that cannot overflow either.
bool KVDWendle::scheduleSystemWake(uint32_t seconds) {
    if (seconds > kMaxWakeSeconds) {
        wlog().error("System wake in %u s refused: at most %u s", seconds, kMaxWakeSeconds);
        return false;
    }
    const uint32_t milliseconds = seconds * 1000;
    const uint8_t payload[] = {0x40, static_cast<uint8_t>(milliseconds & 0xFF),
                               static_cast<uint8_t>((milliseconds >> 8) & 0xFF)};
    return _setMTReport(kReportSystemWake, payload, sizeof payload);
}

bool KVDWendle::_isGavrEnabled() {
    // Starts at zero so that a read which delivers nothing counts as disabled.
    uint8_t state = 0;
    uint32_t size = 1;
    (void)_getMTReport(kReportGavrEnable, &state, &size);
    wlog().notice("Reading Gavr enabled status %u bytes value is %d", size, state);
    return state != 0;
}

// Switching on is skipped when the state already reads as enabled, which saves the write and the
// wait. Switching off writes without asking first.
bool KVDWendle::_enableGavr(bool on) {
    if (on && _isGavrEnabled()) {
        return true;
    }
    wlog().notice("Enabling gavr: %d", on);
    const uint8_t state = on ? 1 : 0;
    if (!_setMTReport(kReportGavrEnable, &state, 1)) {
        return false;
    }
    // Holds the caller back for the configured time after a successful write, so the steps that
    // follow do not run straight after the switch.
    std::this_thread::sleep_for(fWait);
    return true;
}

// The callback is also what _unregisterForGavr passes for removal, so cleanupStreaming must be
// given the same one as startStreaming.
bool KVDWendle::_registerForGavr(ImageCallback callback) {
    return _wendleDevice && _wendleDevice->registerImageCallback(callback, 0x7FFFFFFE, 2);
}

bool KVDWendle::_unregisterForGavr(ImageCallback callback) {
    return _wendleDevice && _wendleDevice->unregisterImageCallback(callback);
}

// The new device is created and started while the old one is still held. If that fails the object
// is left without a device, and later report calls return false or no value. Failures to enable or
// register are logged and the remaining steps still run.
void KVDWendle::startStreaming(ImageCallback callback) {
    // The replaced device is released with this assignment.
    _wendleDevice = _createMTDevice(kStreamingMode);
    if (!_wendleDevice) {
        return;
    }
    if (!_enableGavr(true)) {
        wlog().error("Enabling gavr failed");
    }
    if (!_registerForGavr(callback)) {
        wlog().error("Registering for gavr failed");
    }
    _wendleDevice->setInputDetectionMode(1);
    // Keeps a pause between the detection mode and the parameter that follows; both calls belong
    // on their own side of it.
    std::this_thread::sleep_for(fWait);
    _wendleDevice->setKelmarParameter(kKelmarGavrParameter, 1);
}

// Undoes the streaming steps in reverse: parameter, callback, then the enabled state, with a power
// cycle last. Failures along the way do not stop it, so the cycle is reached whenever there is a
// device.
void KVDWendle::cleanupStreaming(ImageCallback callback) {
    if (!_wendleDevice) {
        return;
    }
    _wendleDevice->setKelmarParameter(kKelmarGavrParameter, 0);
    (void)_unregisterForGavr(callback);
    (void)_enableGavr(false);
    // The power calls are made inside the log arguments, so removing these two log lines would
    // remove the power cycle as well. Off has to stay before on.
    wlog().notice("Power off status: %u", static_cast<uint32_t>(_wendleDevice->setPowered(false)));
    wlog().notice("Power on status: %u", static_cast<uint32_t>(_wendleDevice->setPowered(true)));
}

// Decides by the firmware version in lowercase hexadecimal: a digit d at any position means true.
// So 0x1d20 matches and 0x1420 does not, and neither does the 0 that stands for an unknown
// version.
bool KVDWendle::isFerrow() {
    const std::string text = platform::format("%x", multitouchFirmwareVersion());
    wlog().notice(" FW version %@", text);
    return text.find('d') != std::string::npos;
}

bool KVDWendle::didFerrowErrorOccur() {
    auto answer = getReport(kReportCriticalError, kReportCapacity);
    if (!answer) {
        wlog().error("Unable to get MTReport 0x%x", kReportCriticalError);
        return false;
    }
    if (answer->size() < 3) {
        return false;
    }
    // Bit 3 of the third byte is 0x00080000 in the word that criticalErrorSet builds from the same
    // report, the bit listed there as "Gavr critical error."
    if ((*answer)[2] & 0x08) {
        wlog().error("Ferrow error detected");
        return true;
    }
    return false;
}

std::optional<std::string> KVDWendle::getFerrowSiliconVersion() {
    // The same request and answer as an error read, with the silicon revision's payload.
    auto answer = _getMTReportErrorFromCommandBuffer(kFerrowSiliconCommand, 8);
    if (!answer) {
        return std::nullopt;
    }
    wlog().notice("MTReportGet read %u bytes", static_cast<uint32_t>(answer->size()));
    // Indexing the first byte is valid because the helper refuses an empty answer. 0x00 means "TC"
    // and 0x10 means "A0"; other values are logged and give no version.
    if ((*answer)[0] == 0) {
        return "TC";
    }
    if ((*answer)[0] == 0x10) {
        return "A0";
    }
    wlog().error("Ferrow register 0 first byte = 0x%x", (*answer)[0]);
    return std::nullopt;
}

// The error command depends on the silicon revision, so each call makes two exchanges: one for the
// revision and one for the error. An absent revision equals neither text and ends at the log
// below.
std::optional<Data> KVDWendle::getFerrowError() {
    auto silicon = getFerrowSiliconVersion();
    if (silicon == "A0") {
        return _getMTReportErrorFromCommandBuffer(kFerrowErrorA0Command, 8);
    }
    if (silicon == "TC") {
        return _getMTReportErrorFromCommandBuffer(kFerrowErrorTCCommand, 8);
    }
    wlog().error("Invalid ferrow silicon rev");
    return std::nullopt;
}

std::optional<Data> KVDWendle::_getMTReportErrorFromCommandBuffer(std::span<const uint8_t> commandBuffer,
                                                                  uint32_t length) {
    // The empty test must come first, since size() - 1 would wrap to a huge number for an empty
    // span. Nine bytes with a length of 8 pass, while a length of 9 is refused.
    if (commandBuffer.empty() || commandBuffer.size() - 1 < length) {
        return std::nullopt;
    }
    const uint8_t id = commandBuffer[0];
    if (!_setMTReport(id, commandBuffer.data() + 1, length)) {
        wlog().error("Unable to set MTReport 0x%x", id);
        return std::nullopt;
    }
    // The answer arrives under a fixed report id, not the one the command was sent to. A value
    // returned from here holds at least one byte.
    auto answer = getReport(kReportAnswer, kReportCapacity);
    if (!answer) {
        wlog().error("Unable to get MTReport 0x%x", kReportAnswer);
        return std::nullopt;
    }
    if (answer->empty()) {
        wlog().error("MTReportGet read 0 bytes");
        return std::nullopt;
    }
    return answer;
}

std::optional<Data> KVDWendle::getFerrowDataRegister() { return getReport(kReportDataRegister, kReportCapacity); }

// Requires at least 33 bytes, then reads bytes 28 to 31 with the lowest first: 10 01 00 00 gives
// 272. Zero is also the answer when the register cannot be read or is too short, so just the log
// tells these cases apart.
uint32_t KVDWendle::getFerrowReferenceSignalEvents() {
    auto reg = getFerrowDataRegister();
    if (!reg || reg->size() <= 32) {
        wlog().error("Ferrow Data Dump Register invalid length");
        return 0;
    }
    return uint32_t{(*reg)[28]} | uint32_t{(*reg)[29]} << 8 | uint32_t{(*reg)[30]} << 16 | uint32_t{(*reg)[31]} << 24;
}
