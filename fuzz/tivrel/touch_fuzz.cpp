// Arbitrary bytes as the touch controller's answers (firmware version, start result, reports,
// request answers, the sensor region), then every call of the touch-controller and gavrin-sensor
// classes. Layout: 4 bytes firmware version, 1 byte flags, then records of
// [kind][id][length][bytes]: kind 0 a report, 1 an answer to the request of that many bytes
// before it, 2 the region.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "DAGavrinManager.h"
#include "KVDWendle.h"

namespace mt = platform::multitouch;

namespace {

// Builds the scripted device's description from the input. It accepts any length: fields whose
// bytes are missing keep their defaults, and a later record with the same id or request replaces
// the earlier one.
mt::Description describe(const uint8_t *data, size_t size) {
    mt::Description d;
    if (size >= 4) {
        d.firmwareVersion =
            uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    }
    if (size >= 5) {
        d.startResult = (data[4] & 1) ? 5 : 0;
        d.powered = data[4] & 2;
        d.supportsForce = data[4] & 4;
    }
    // An input shorter than the header never enters the loop. The smallest one with a record has 8
    // bytes: 5 of header and an empty record of 3.
    size_t at = 5;
    while (at + 3 <= size) {
        const uint8_t kind = data[at], id = data[at + 1], length = data[at + 2];
        at += 3;
        // A record that claims more bytes than remain ends the parsing; the records before it are
        // kept.
        if (at + length > size) {
            break;
        }
        platform::Data bytes(data + at, data + at + length);
        at += length;
        if (kind % 3 == 0) {
            d.reports[id] = bytes;
        } else if (kind % 3 == 1) {
            // For an answer, the id is the length of the request, capped at the bytes present.
            // With id 2 and five bytes, the first two are the request and the other three its
            // answer; with id 9 all five are the request and the answer is empty.
            const size_t split = std::min<size_t>(id, bytes.size());
            d.answers[platform::Data(bytes.begin(), bytes.begin() + split)] =
                platform::Data(bytes.begin() + split, bytes.end());
        } else if (bytes.size() >= mt::kRegionSize) {
            std::array<uint8_t, mt::kRegionSize> region{};
            std::copy(bytes.begin(), bytes.begin() + mt::kRegionSize, region.begin());
            d.regions[id] = region;
        }
    }
    return d;
}

// Ignores its frames: streaming only needs some callback, and the same one is passed to start and
// cleanup.
void image(mt::Device *, const uint8_t *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const mt::Description description = describe(data, size);
    // The factory refers to the local description, so it must be removed before this function
    // returns. Each call makes a separate device from the same script.
    mt::setDefaultDeviceFactory([&] { return std::make_shared<mt::ScriptedDevice>(description); });
    if (auto w = KVDWendle::init(std::chrono::milliseconds(0))) {
        uint64_t word = 0;
        w->criticalErrorSet(&word);
        w->pallorErrorDetected();
        w->gavrErrorDetected();
        w->pallorChipID();
        w->setPallorImageGapMode();
        w->setPallorImageCapacitanceMode();
        w->isWendlePowered();
        w->resetWendle();
        w->scheduleSystemWake(size % 100);
        w->multitouchFirmwareVersion();
        w->constructedFirmwareVersion();
        w->bcdVersion();
        w->resetCount();
        w->isFerrow();
        w->didFerrowErrorOccur();
        w->getFerrowSiliconVersion();
        w->getFerrowError();
        w->getFerrowDataRegister();
        w->getFerrowReferenceSignalEvents();
        w->_isGavrEnabled();
        w->startStreaming(image);
        w->cleanupStreaming(image);
    }
    {
        // The inner scope destroys the manager while the factory is still in place.
        DAGavrinManager manager;
        (void)manager.sensorRegion();
        manager.startGavrinSensorUpdatesWithHandler([](int32_t, platform::Date) {});
        manager.handleNewGavrinValue(static_cast<int32_t>(size));
        manager.stopGavrinSensorUpdates();
        // The second stop is deliberate: stopping when already stopped must be harmless.
        manager.stopGavrinSensorUpdates();
    }
    // Without this the factory would outlive the description it refers to, and the next device
    // request would read a dead local.
    mt::setDefaultDeviceFactory(nullptr);
    return 0;
}
