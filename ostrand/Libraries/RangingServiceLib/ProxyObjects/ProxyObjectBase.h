// What every proxy object holds: the provider it relays to, the consumer it hands events to,
// and the mutex that serialises every call through it. It owns neither side.
#pragma once

#include <mutex>

#include "ProxyObjects/LumoMeasurementConsumer.h"
#include "ProxyObjects/ProxyObjectConsumerBase.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"

namespace lumo::proxyobjects {

class ProxyObjectBase {
public:
    explicit ProxyObjectBase(ProxyObjectProviderBase *provider) : fDataProvider(provider) {}
    virtual ~ProxyObjectBase() = default;
    ProxyObjectBase(const ProxyObjectBase &) = delete;
    ProxyObjectBase &operator=(const ProxyObjectBase &) = delete;

    // Throws std::runtime_error for a null consumer and keeps the old one.
    void setEventConsumer(ProxyObjectConsumerBase *consumer);
    // For a consumer that goes before the proxy: returns once a delivery to it under way has
    // ended; events that arrive later are dropped. Another consumer stays.
    void detachEventConsumer(const ProxyObjectConsumerBase *consumer);
    // The provider's probe; false without a provider.
    virtual bool probe();

protected:
    // With fMutex held: true, after a debug line, when the event consumer was detached.
    bool dropsForDetachedEventConsumer() const;

    ProxyObjectConsumerBase *fEventConsumer = nullptr;
    bool fEventConsumerDetached = false;
    ProxyObjectProviderBase *const fDataProvider;
    std::mutex fMutex;
};

class MeasurementProvidingProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    void setMeasurementConsumer(LumoMeasurementConsumer *consumer);
    // As detachEventConsumer, for the measurement consumer.
    void detachMeasurementConsumer(const LumoMeasurementConsumer *consumer);

protected:
    // With fMutex held: true, after a debug line, when the measurement consumer was detached.
    bool dropsForDetachedMeasurementConsumer() const;

    LumoMeasurementConsumer *fMeasurementConsumer = nullptr;
    bool fMeasurementConsumerDetached = false;
};

} // namespace lumo::proxyobjects
