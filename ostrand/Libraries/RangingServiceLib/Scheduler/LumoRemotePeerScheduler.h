// Peer-to-peer and multi-session requests: their commands to the chip, and the peer messages a
// transport would deliver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ProxyObjects/ProxyObjectConsumerBase.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "platform/dispatch.h"

namespace lumo {

namespace RemoteScheduling {
enum class Command : int32_t { Create = 0, Start = 1, Stop = 2, Cancel = 3 };
} // namespace RemoteScheduling

class LumoRemotePeerScheduler : public proxyobjects::ProxyObjectConsumerBase {
public:
    using ChipCommandSender = std::function<bool(const AOPLumoCommandMessage &)>;
    using PeerMessageSender = std::function<bool(const LumoPeerMessage &)>;

    LumoRemotePeerScheduler(std::shared_ptr<ServiceRequestsDatabase> database,
                            std::weak_ptr<platform::DispatchQueue> queue);

    // On the scheduler's queue. The chip-command sender's result; false for an unknown command
    // and for a Start without stored start options.
    bool schedule(const LumoServiceRequestInternal &request, RemoteScheduling::Command command,
                  ChipCommandSender chipCommandSender, PeerMessageSender peerMessageSender);

    void handleEvent(const AOPLumoEvent &) override {}
    void handleEvent(const LumoBluetoothEvent &) override {}
    void handleEvent(const LumoCoexEvent &) override {}
    void handleEvent(const LumoSecureElementEvent &) override {}
    void handleEvent(const RegulatoryEvent &) override {}
    void handleEvent(const LumoPeerMessage &event) override;

private:
    void post();

    std::shared_ptr<ServiceRequestsDatabase> fRequestsDatabase;
    std::weak_ptr<platform::DispatchQueue> fQueue;
};

} // namespace lumo
