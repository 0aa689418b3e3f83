// Supervisor reports of any bytes into the chip provider's report handler, on its queue, as the
// chip controller hands them on: the input is cut into 146-byte reports, so that multipart CIR
// segments can follow one another. Nothing escapes and nothing aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "GVLumoProvider.h"
#include "gvlumo_idle.h"
#include "platform/log.h"

namespace {

struct Consumer : lumo::proxyobjects::ProxyObjectConsumerBase, lumo::LumoMeasurementConsumer {
    void handleEvent(const lumo::AOPLumoEvent &) override {}
    void handleEvent(const lumo::LumoBluetoothEvent &) override {}
    void handleEvent(const lumo::LumoCoexEvent &) override {}
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::RegulatoryEvent &) override {}
    void handleEvent(const lumo::LumoPeerMessage &) override {}
    void ingestMeasurement(const lumo::LumoRawMeasurement &) override {}
    void ingestMeasurement(const lumo::LumoDeviceMotion &) override {}
};

struct Harness {
    Harness() {
        // Every line is formatted into the capture, none is written out.
        platform::log::setThreshold(platform::log::Level::Fault);
        proxy.setEventConsumer(&consumer);
        proxy.setMeasurementConsumer(&consumer);
        GVLumoProvider::Options options;
        options.recoveryFactory = gvlumotest::idleRecoveryFactory();
        options.debugSettings = std::make_shared<GVGlobalDebugSettings>();
        provider = std::make_unique<GVLumoProvider>(queue, std::make_shared<gvlumotest::NoConfig>(), &proxy, nullptr,
                                                    std::move(options));
    }
    platform::log::CaptureSink log;
    Consumer consumer;
    lumo::proxyobjects::AOPLumoProxyObject proxy{nullptr};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("fuzz.lumo-reports");
    std::unique_ptr<GVLumoProvider> provider;
};

Harness &harness() {
    static auto *instance = new Harness; // never destroyed: its queue runs until the process ends
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness &h = harness();
    constexpr size_t kReport = LumoSupervisorReportPacket::kSize;
    for (size_t offset = 0; offset < size; offset += kReport) {
        std::vector<uint8_t> bytes(kReport, 0);
        std::copy(data + offset, data + std::min(size, offset + kReport), bytes.begin());
        const auto packet = LumoSupervisorReportPacket::decode(bytes);
        if (!packet) {
            continue;
        }
        const LumoSupervisorReport report{1.0, *packet};
        h.queue->sync([&] { h.provider->onLumoReport(report); });
    }
    h.log.clear();
    return 0;
}
