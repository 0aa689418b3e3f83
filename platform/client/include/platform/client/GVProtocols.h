// The protocols of the ranging services: what the daemon exports on a connection (the server
// protocols) and what a client exports for the daemon to call (the client protocols). Each
// reply block is called exactly once. protocol() gives each one's descriptor for ipc::Interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/GVClientTypes.h"
#include "platform/ipc.h"
#include "platform/value.h"

using GVReplyBlock = std::function<void(bool success, const std::optional<platform::ErrorValue> &error)>;
using GVBoolReplyBlock = std::function<void(bool)>;

// Base of the four ranging server protocols; the diagnostics protocol derives straight from
// ipc::Object instead. The virtual inheritance gives an object that implements several protocols a
// single ipc::Object, and one override of connectWithClientInfo then serves all of them.
class GVServerProtocol : public virtual platform::ipc::Object {
public:
    // Takes no reply block, so the caller learns nothing of the outcome from this call.
    virtual void connectWithClientInfo(const platform::Dictionary &clientInfo) = 0;
};

class GVRangingServerProtocol : public GVServerProtocol {
public:
    // Static, so it is picked by the class it is named through and not by the object: each
    // protocol class declares its own.
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    // The reply carries the flag and the error separately, and the error is optional, so an
    // implementation must give both and a caller should read both.
    virtual void configureForP2PRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                                        GVReplyBlock reply) = 0;
    virtual void startP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) = 0;
    virtual void stopP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) = 0;
};

class GVBeaconRangingProtocol : public GVServerProtocol {
public:
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    virtual void startBeaconing(int64_t subtype, const platform::Dictionary &options, GVReplyBlock reply) = 0;
    virtual void stopBeaconing(int64_t subtype, GVReplyBlock reply) = 0;
    // A list decoded by decodeRemoteDevices keeps one entry per element sent, so an implementation
    // can meet devices with no address set.
    virtual void pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) = 0;
    virtual void clearBeaconWhitelist(GVReplyBlock reply) = 0;
};

class GVAidedRangingServerProtocol : public GVServerProtocol {
public:
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    virtual void runWithConfiguration(const platform::Dictionary &configuration, GVReplyBlock reply) = 0;
    // Unlike GVReplyBlock, the completion takes data alone: there is no flag or error through
    // which a failure could be told.
    virtual void
    requestInitialCollaborationDataWithCompletionHandler(std::function<void(const platform::Data &)> completion) = 0;
    // One-way, like suspend and resume below: without a block, nothing reports back whether the
    // data was taken.
    virtual void receivedData(const platform::Data &data, const GVRemoteDevice &peer) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
};

class GVCompanionRangingServerProtocol : public GVServerProtocol {
public:
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    virtual void configureForCompanionRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                                              GVReplyBlock reply) = 0;
    virtual void startCompanionRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                                       GVReplyBlock reply) = 0;
    virtual void stopCompanionRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) = 0;
};

// An absent argument is what a caller in the same process may pass; over the bus every
// argument is present, and a state that is not a number reads as absent.
class GVDiagnosticsServerProtocol : public virtual platform::ipc::Object {
public:
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    // The optional is empty when there is no record to give. The bus client answers the same way
    // when the bus fails the call, so a caller cannot tell the two cases apart.
    virtual void getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) = 0;
    virtual void getPreflightInfo(std::function<void(const std::optional<platform::Dictionary> &)> reply) = 0;
    virtual void hasFailedLumoUpdate(GVBoolReplyBlock reply) = 0;
    // The timeout is in milliseconds and is added to the bus client's own wait: with the default
    // call timeout of 10000, a value of 3000 lets the call wait 13000 ms.
    virtual void sendHelloSync(uint64_t timeoutMs,
                               std::function<void(const std::optional<GVHelloResponse> &)> reply) = 0;
    virtual void getPowerStatsSync(uint64_t timeoutMs,
                                   std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) = 0;
    virtual void triggerLogCollection(int64_t type, GVBoolReplyBlock reply) = 0;
    virtual void setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) = 0;
    virtual void setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry, GVBoolReplyBlock reply) = 0;
    // Takes a Value of any kind, where the two setters above take text, so an implementation has
    // to check the kind before using it.
    virtual void setRegulatoryAccessoryState(const std::optional<platform::Value> &state, GVBoolReplyBlock reply) = 0;
    virtual void setLumoGlobalConfigParams(const std::optional<platform::Dictionary> &params,
                                           GVBoolReplyBlock reply) = 0;
};

// The optional client callbacks, as flags of what an object implements.
enum GVRangingClientCallback : uint32_t {
    GVRangingClientCallbackNone = 0,
    GVRangingClientCallbackDidReceiveNewSolutions = 1u << 0,
    GVRangingClientCallbackRangingRequestDidUpdateStatus = 1u << 1,
    GVRangingClientCallbackRemoteDeviceDidChangeState = 1u << 2,
    // All bits below the first free one: (1 << 3) - 1 is 7, which is 1 | 2 | 4. A new flag at 1u
    // << 3 needs the shift here raised to 4, or this mask leaves it out.
    GVRangingClientCallbackAll = (1u << 3) - 1,
};

// The two pure callbacks must be implemented by each client. The three optional ones have empty
// bodies and are announced through implementedCallbacks, so overriding one without also setting
// its flag leaves it uncalled.
class GVRangingClientProtocol : public virtual platform::ipc::Object {
public:
    static std::shared_ptr<const platform::ipc::Protocol> protocol();

    // The optional callbacks this object implements; the others are never called on it.
    virtual uint32_t implementedCallbacks() const { return GVRangingClientCallbackNone; }
    // Tests one flag against the mask. With a mask of 5 (solutions and device state), asking for
    // the request status gives 5 & 2 = 0, so false. Pass a single flag: a combination is true as
    // soon as one of its bits is set.
    bool respondsTo(GVRangingClientCallback callback) const { return (implementedCallbacks() & callback) != 0; }

    virtual void didFailWithError(const platform::ErrorValue &error) = 0;
    virtual void rangingServiceDidUpdateState(uint64_t state) = 0;
    virtual void didReceiveNewSolutions(const std::vector<GVLumoSolution> &) {}
    // The status is a plain integer, so a value outside GVRangingRequestStatus can arrive and a
    // switch over it needs a default.
    virtual void rangingRequestDidUpdateStatus(uint64_t) {}
    virtual void remoteDevice(const GVRemoteDevice &, int64_t) {}
};

// Inherits the optional callbacks and their flags. sendDataToPeers is pure and so has no flag of
// its own.
class GVAidedRangingClientProtocol : public GVRangingClientProtocol {
public:
    // Hides the base class's protocol(), so name this class to get the descriptor that belongs to
    // it.
    static std::shared_ptr<const platform::ipc::Protocol> protocol();
    virtual void sendDataToPeers(const platform::Data &data) = 0;
};

// The selectors of allowed-class lists.
namespace gvselector {
// Each colon stands for one argument, the reply block included: "startBeaconing:options:reply:"
// has three, for the subtype, the options and the block. The strings are matched by spelling, so a
// change in a method's arguments must be carried over here.
inline constexpr const char *kConnectWithClientInfo = "connectWithClientInfo:";
inline constexpr const char *kConfigureForP2PRanging = "configureForP2PRanging:options:reply:";
inline constexpr const char *kStartP2PRanging = "startP2PRanging:reply:";
inline constexpr const char *kStopP2PRanging = "stopP2PRanging:reply:";
inline constexpr const char *kStartBeaconing = "startBeaconing:options:reply:";
inline constexpr const char *kStopBeaconing = "stopBeaconing:reply:";
inline constexpr const char *kPushBeaconWhitelist = "pushBeaconWhitelist:reply:";
// The block is the only argument, so it takes the first colon and no "reply:" part follows.
inline constexpr const char *kClearBeaconWhitelist = "clearBeaconWhitelist:";
inline constexpr const char *kRunWithConfiguration = "runWithConfiguration:reply:";
inline constexpr const char *kRequestInitialCollaborationData = "requestInitialCollaborationDataWithCompletionHandler:";
inline constexpr const char *kReceivedData = "receivedData:fromPeer:";
// No arguments, hence no colon.
inline constexpr const char *kSuspend = "suspend";
inline constexpr const char *kResume = "resume";
inline constexpr const char *kConfigureForCompanionRanging = "configureForCompanionRanging:options:reply:";
inline constexpr const char *kStartCompanionRanging = "startCompanionRanging:options:reply:";
inline constexpr const char *kStopCompanionRanging = "stopCompanionRanging:reply:";
inline constexpr const char *kGetChipInfo = "getChipInfo:";
inline constexpr const char *kGetPreflightInfo = "getPreflightInfo:";
inline constexpr const char *kHasFailedLumoUpdate = "hasFailedLumoUpdate:";
inline constexpr const char *kSendHelloSync = "sendHelloSync:reply:";
inline constexpr const char *kGetPowerStatsSync = "getPowerStatsSync:reply:";
inline constexpr const char *kTriggerLogCollection = "triggerLogCollection:reply:";
inline constexpr const char *kSetRegulatoryMcc = "setRegulatoryMcc:reply:";
inline constexpr const char *kSetRegulatoryIsoCountry = "setRegulatoryIsoCountry:reply:";
inline constexpr const char *kSetRegulatoryAccessoryState = "setRegulatoryAccessoryState:reply:";
inline constexpr const char *kSetLumoGlobalConfigParams = "setLumoGlobalConfigParams:reply:";
inline constexpr const char *kDidFailWithError = "didFailWithError:";
inline constexpr const char *kRangingServiceDidUpdateState = "rangingServiceDidUpdateState:";
inline constexpr const char *kDidReceiveNewSolutions = "didReceiveNewSolutions:";
inline constexpr const char *kRangingRequestDidUpdateStatus = "rangingRequestDidUpdateStatus:";
// Names the method remoteDevice, whose second argument is the new state.
inline constexpr const char *kRemoteDeviceDidChangeState = "remoteDevice:didChangeState:";
inline constexpr const char *kSendDataToPeers = "sendDataToPeers:";
} // namespace gvselector
