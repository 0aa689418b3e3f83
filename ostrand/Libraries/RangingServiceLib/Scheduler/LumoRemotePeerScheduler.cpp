/*
 * Translates a remote-peer command into the matching chip message and hands it to a sender
 * supplied with each call, so this class needs no access to the proxies. Peer events go the other
 * way: handleEvent sorts them by type and posts to the scheduler's queue, which is held weakly and
 * so is not kept alive from here.
 */
#include "Scheduler/LumoRemotePeerScheduler.h"

#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo {

LumoRemotePeerScheduler::LumoRemotePeerScheduler(std::shared_ptr<ServiceRequestsDatabase> database,
                                                 std::weak_ptr<platform::DispatchQueue> queue)
    : fRequestsDatabase(std::move(database)), fQueue(std::move(queue)) {}

bool LumoRemotePeerScheduler::schedule(const LumoServiceRequestInternal &request, RemoteScheduling::Command command,
                                       ChipCommandSender chipCommandSender, PeerMessageSender peerMessageSender) {
    const ChipCommandSender sendCommand = std::move(chipCommandSender);
    const PeerMessageSender sendPeerMessage = std::move(peerMessageSender);
    (void)sendPeerMessage; // the peer side is not wired

    AOPLumoCommandMessage message;
    message.ticket_id = request.ticket_id;
    // The stored request goes along with all four commands, not just with Create.
    message.request = request.request;
    switch (command) {
    case RemoteScheduling::Command::Create:
        message.type = AOPLumoCommandMessage::Type::CreateRequest;
        break;
    case RemoteScheduling::Command::Start:
        // The chip needs the options of the start; a request that never stored any cannot start.
        if (!request.start_options) {
            generalLog().error("LumoRemotePeerScheduler: no start options stored for ticket id %d", request.ticket_id);
            return false;
        }
        message.type = AOPLumoCommandMessage::Type::StartRequest;
        message.start_options = request.start_options;
        break;
    case RemoteScheduling::Command::Stop:
        message.type = AOPLumoCommandMessage::Type::StopRequest;
        break;
    case RemoteScheduling::Command::Cancel:
        message.type = AOPLumoCommandMessage::Type::CancelRequest;
        break;
    // A value outside the enum is refused before anything reaches the sender.
    default:
        return false;
    }
    // An empty std::function tests false here; calling it would throw std::bad_function_call.
    return sendCommand && sendCommand(message);
}

void LumoRemotePeerScheduler::handleEvent(const LumoPeerMessage &event) {
    switch (event.type) {
    case LumoPeerMessage::Type::Connection:
        generalLog().notice("LumoRemotePeerScheduler received connection event");
        post();
        break;
    case LumoPeerMessage::Type::Disconnection:
        generalLog().notice("LumoRemotePeerScheduler received disconnection event");
        post();
        break;
    case LumoPeerMessage::Type::Data:
        // Only a data event must carry a payload; the other two types are accepted without one.
        OSTRAND_ASSERT_COND(event.peer_msg.has_value());
        generalLog().notice("LumoRemotePeerScheduler received data event");
        post();
        break;
    default:
        break;
    }
}

// Where connection, disconnection and data handling would run.
void LumoRemotePeerScheduler::post() {
    // Once the scheduler has released its queue, lock() yields null and the event is dropped.
    if (auto queue = fQueue.lock()) {
        queue->async([] {});
    }
}

} // namespace lumo
