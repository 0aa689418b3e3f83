/*
 * Registers one consumer with every proxy in the tuple, unpacking it into a comma fold that runs
 * in tuple order.
 */
#include "ProxyObjects/ProxyObjectConsumerBase.h"

#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "platform/assert.h"

namespace lumo::proxyobjects {

bool ProxyObjectConsumerBase::SetupProxyObjects(const ProxyObjects &proxies) {
    // Converting each pointer to ProxyObjectBase needs the complete proxy classes, hence the
    // includes above.
    std::apply(
        [this](auto *...proxyObjs) {
            (
                [this](ProxyObjectBase *proxyObj) {
                    OSTRAND_ASSERT_COND(proxyObj != nullptr);
                    // Events from this proxy may arrive before the later ones are attached.
                    proxyObj->setEventConsumer(this);
                }(proxyObjs),
                ...);
        },
        proxies);
    return true;
}

} // namespace lumo::proxyobjects
