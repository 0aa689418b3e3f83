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
    // The provider's probe; false without a provider.
    virtual bool probe();

protected:
    ProxyObjectConsumerBase *fEventConsumer = nullptr;
    ProxyObjectProviderBase *const fDataProvider;
    std::mutex fMutex;
};

class MeasurementProvidingProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    void setMeasurementConsumer(LumoMeasurementConsumer *consumer);

protected:
    LumoMeasurementConsumer *fMeasurementConsumer = nullptr;
};

} // namespace lumo::proxyobjects
