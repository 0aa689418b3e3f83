// Arbitrary bytes as each of the other device fixtures (multitouch, display, Wi-Fi, near field),
// then every reader of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "DASoftLinking.h"
#include "fuzz_root.h"
#include "platform/display.h"
#include "platform/multitouch.h"
#include "platform/nearfield.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initializer runs on the first input only, so the variable is set once and before
    // the first framework lookup below.
    static const bool frameworks = [] {
        ::setenv("OSTRAND_FRAMEWORKS", OSTRAND_FRAMEWORKS_DIR, 1);
        return true;
    }();
    (void)frameworks;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // All four files get the same bytes, so a reader also meets content shaped for another
    // service.
    for (const char *service : {"multitouch", "display", "wlan", "nearfield"}) {
        tivrel::fuzz::writeFixture(service, bytes);
    }
    // The reset has to follow the writes, so that the readers below start from this input's files.
    platform::fixture::resetAll();

    if (auto device = platform::multitouch::createDefaultDevice()) {
        device->start(0);
        uint8_t buffer[128];
        uint32_t read = 0;
        // The counter is wider than the report id on purpose: a uint8_t would wrap from 255 to 0
        // and the loop would never end.
        for (unsigned id = 0; id < 256; ++id) {
            device->getReport(static_cast<uint8_t>(id), buffer, sizeof buffer, read);
        }
        std::array<uint8_t, platform::multitouch::kRegionSize> region{};
        device->sensorRegion(3, region);
        device->registryService();
        device->firmwareVersion();
    }
    if (auto name = platform::display::mainDisplayName()) {
        if (auto fb = platform::display::openFrameBuffer(*name)) {
            (void)fb->canvasSizes().size();
        }
    }
    WlanLinks &wlan = WlanLinks::shared();
    // The two pointers are owned here and must be released on each run. The devices are declared
    // after the client, so they are destroyed before it.
    std::unique_ptr<platform::wlan::Client> client(wlan.WlanManagerClientCreate(nullptr, 0));
    std::unique_ptr<platform::Array> devices(wlan.WlanManagerClientCopyDevices(client.get()));
    auto cls = std::dynamic_pointer_cast<const platform::nearfield::SecureElementClass>(
        DASoftLinking::nfcFrameworkClass(platform::nearfield::kSecureElementClassName));
    // The cast gives null both when the framework has no such class and when the class is of
    // another type.
    if (cls) {
        if (auto element = cls->embeddedSecureElement()) {
            (void)element->serialNumber();
        }
    }
    return 0;
}
