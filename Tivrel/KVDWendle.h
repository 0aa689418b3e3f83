// The touch controller behind the default multitouch device: firmware versions and reset count
// from its registry entry, feature reports by id, the critical-error word as texts, the Pallor
// sensor, the gavr image stream, the Ferrow variant's registers, power cycles and system wakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "platform/multitouch.h"

extern const char *const KVDWendleEEPROMHeaderInvalidKey;
extern const char *const KVDWendleEEPROMCalibrationInvalidKey;
extern const char *const KVDWendleEEPROMBaselineInvalidKey;
extern const char *const KVDWendleEEPROMVersionUnsupportedKey;
extern const char *const KVDWendleEEPROMCalibrationChecksumErrorKey;
extern const char *const KVDWendleEEPROMKelmarRevertDefaultsKey;
extern const char *const KVDWendleEEPROMHostRefClkNotDetectedKey;
extern const char *const KVDWendlePallorCriticalErrorKey;
extern const char *const KVDWendleGavrCriticalErrorKey;
extern const char *const KVDWendlePallorOffsetCalibrationChecksumKey;
extern const char *const KVDWendlePallorOffsetCalibrationMissingKey;
extern const char *const KVDWendlePallorForceCalibrationChecksumKey;
extern const char *const KVDWendlePallorForceCalibrationMissingKey;
extern const char *const KVDWendleEEPROMUnknownErrorKey;
extern const char *const KVDWendlePallorInertialCalibrationMissingKey;
extern const char *const KVDWendlePallorInertialCalibrationChecksumKey;

class KVDWendle {
public:
    using Device = platform::multitouch::Device;
    using ImageCallback = platform::multitouch::ImageCallback;

    // A controller whose device is created and started (mode 0x10000001); null when that fails.
    // `wait` is how long enabling gavr and starting a stream pause.
    static std::shared_ptr<KVDWendle> init(std::chrono::milliseconds wait = std::chrono::seconds(1));
    KVDWendle(std::shared_ptr<Device> device, std::chrono::milliseconds wait);

    // The default device started in the mode, or null (logged; a device that fails to start is
    // released).
    static std::shared_ptr<Device> _createMTDevice(uint32_t mode);
    const std::shared_ptr<Device> &device() const { return _wendleDevice; }

    bool _refreshWendleProperties();
    uint32_t multitouchFirmwareVersion();
    std::optional<std::string> constructedFirmwareVersion();
    std::optional<std::string> bcdVersion();
    int64_t resetCount();

    bool _getMTReport(uint8_t reportId, uint8_t *payloadBuffer, uint32_t *bufferSize);
    bool _setMTReport(uint8_t reportId, const uint8_t *payloadBuffer, uint32_t bufferSize);

    std::optional<std::set<std::string>> criticalErrorSet(uint64_t *word);
    bool _wendleCriticalErrorDetected(const std::set<std::string> &texts);
    std::optional<std::set<std::string>> pallorErrorDetected();
    bool gavrErrorDetected();
    std::optional<platform::Data> pallorChipID();
    bool _setPallorImageFrameType(int32_t frameType);
    bool setPallorImageGapMode();
    bool setPallorImageCapacitanceMode();
    bool isWendlePowered();
    void resetWendle();
    // Delays above 65 s are refused: the report carries milliseconds in 16 bits.
    bool scheduleSystemWake(uint32_t seconds);

    bool _isGavrEnabled();
    bool _enableGavr(bool on);
    bool _registerForGavr(ImageCallback callback);
    bool _unregisterForGavr(ImageCallback callback);
    // Switches to a new device started in mode 0 and streams gavr images to the callback.
    void startStreaming(ImageCallback callback);
    void cleanupStreaming(ImageCallback callback);

    bool isFerrow();
    bool didFerrowErrorOccur();
    std::optional<std::string> getFerrowSiliconVersion();
    std::optional<platform::Data> getFerrowError();
    // Sets the report named by the buffer's first byte to the `length` bytes after it, then
    // reads the answer.
    std::optional<platform::Data> _getMTReportErrorFromCommandBuffer(std::span<const uint8_t> commandBuffer,
                                                                     uint32_t length);
    std::optional<platform::Data> getFerrowDataRegister();
    uint32_t getFerrowReferenceSignalEvents();

private:
    std::optional<platform::Data> getReport(uint8_t reportId, uint32_t capacity);

    std::shared_ptr<Device> _wendleDevice;
    std::optional<std::string> _constructedFirmwareVersion;
    std::optional<std::string> _bcdVersion;
    int64_t _resetCount = 0;
    std::chrono::milliseconds fWait;
};
