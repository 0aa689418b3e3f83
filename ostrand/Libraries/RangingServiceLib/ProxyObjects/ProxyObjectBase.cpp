/*
 * Keeps track of whom a proxy delivers to, and tells a consumer that was never set from one that
 * was detached. The setters, the detach calls and probe take fMutex themselves, while the two drop
 * checks expect the caller to hold it already, because std::mutex cannot be locked twice by one
 * thread.
 */
#include "ProxyObjects/ProxyObjectBase.h"

#include <stdexcept>

#include "LumoLog.h"

namespace lumo::proxyobjects {
namespace {

// With the proxy's mutex held.
template <class Consumer> void detach(Consumer *&slot, bool &detached, const Consumer *consumer) {
    // A consumer that has since been replaced no longer matches the slot, so its late detach
    // leaves the new one attached.
    if (consumer != nullptr && slot == consumer) {
        slot = nullptr;
        detached = true;
    }
}

template <class Consumer> bool dropsForDetached(const Consumer *slot, bool detached, const char *what) {
    // An empty slot that was never detached gives false, which leaves that case to the caller.
    if (slot != nullptr || !detached) {
        return false;
    }
    generalLog().debug("[ProxyObject] %s consumer detached, dropping what arrived", what);
    return true;
}

} // namespace

void ProxyObjectBase::setEventConsumer(ProxyObjectConsumerBase *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (consumer == nullptr) {
        throw std::runtime_error("[ProxyObjectBase] Given nullptr event consumer.");
    }
    fEventConsumer = consumer;
    fEventConsumerDetached = false;
}

void ProxyObjectBase::detachEventConsumer(const ProxyObjectConsumerBase *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    detach(fEventConsumer, fEventConsumerDetached, consumer);
}

bool ProxyObjectBase::dropsForDetachedEventConsumer() const {
    return dropsForDetached(fEventConsumer, fEventConsumerDetached, "event");
}

bool ProxyObjectBase::probe() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider != nullptr && fDataProvider->probe();
}

void MeasurementProvidingProxyObject::setMeasurementConsumer(LumoMeasurementConsumer *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMeasurementConsumer = consumer;
    // Setting nullptr also clears the flag, so the slot then counts as never set, not as detached.
    fMeasurementConsumerDetached = false;
}

void MeasurementProvidingProxyObject::detachMeasurementConsumer(const LumoMeasurementConsumer *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    detach(fMeasurementConsumer, fMeasurementConsumerDetached, consumer);
}

bool MeasurementProvidingProxyObject::dropsForDetachedMeasurementConsumer() const {
    return dropsForDetached(fMeasurementConsumer, fMeasurementConsumerDetached, "measurement");
}

} // namespace lumo::proxyobjects
