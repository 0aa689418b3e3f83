// Any value tree into the coexistence provider's connection-event handler, on its queue: messages
// of every shape, errors of every domain, anything else. Nothing escapes and nothing aborts.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "GVCoexProvider.h"
#include "platform/log.h"
#include "value_tree.h"

namespace {

struct Consumer : lumo::proxyobjects::ProxyObjectConsumerBase {
    void handleEvent(const lumo::AOPLumoEvent &) override {}
    void handleEvent(const lumo::LumoBluetoothEvent &) override {}
    void handleEvent(const lumo::LumoCoexEvent &) override {}
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::RegulatoryEvent &) override {}
    void handleEvent(const lumo::LumoPeerMessage &) override {}
};

struct Harness {
    Harness() {
        // Every line is formatted into the capture, none is written out; nor is the proxy's line
        // on standard output.
        platform::log::setThreshold(platform::log::Level::Fault);
        std::cout.setstate(std::ios::failbit);
        proxy.setEventConsumer(&consumer);
    }
    platform::log::CaptureSink log;
    Consumer consumer;
    lumo::proxyobjects::CoexProxyObject proxy{nullptr};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("fuzz.coex");
    GVCoexProvider provider{queue, &proxy};
};

Harness &harness() {
    static auto *instance = new Harness; // never destroyed: its queue runs until the process ends
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness &h = harness();
    fuzzing::Input in(data, size);
    while (!in.empty()) {
        const platform::Value event = fuzzing::buildEvent(in);
        h.queue->sync([&] { h.provider.handleConnectionEvent(event); });
    }
    h.log.clear();
    return 0;
}
