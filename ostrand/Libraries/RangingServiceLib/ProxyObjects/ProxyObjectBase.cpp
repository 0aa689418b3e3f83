#include "ProxyObjects/ProxyObjectBase.h"

#include <stdexcept>

namespace lumo::proxyobjects {

void ProxyObjectBase::setEventConsumer(ProxyObjectConsumerBase *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (consumer == nullptr) {
        throw std::runtime_error("[ProxyObjectBase] Given nullptr event consumer.");
    }
    fEventConsumer = consumer;
}

bool ProxyObjectBase::probe() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider != nullptr && fDataProvider->probe();
}

void MeasurementProvidingProxyObject::setMeasurementConsumer(LumoMeasurementConsumer *consumer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMeasurementConsumer = consumer;
}

} // namespace lumo::proxyobjects
