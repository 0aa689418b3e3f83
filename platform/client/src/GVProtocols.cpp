// In-process forwarders of each protocol: every call, with copies of its arguments, goes over the
// connection's link; value arguments are checked against the receiver's allowed classes.
#include "platform/client/GVProtocols.h"

#include "GVBusForms.h"
#include "ProtocolChecks.h"
#include "platform/client/GVBusServices.h"
#include "platform/client/GVClientKeys.h"

namespace {

using platform::Dictionary;
using platform::Value;
using platform::ipc::forwardCall;
using platform::ipc::Interface;
using platform::ipc::Link;
using platform::ipc::replyOver;
namespace sel = gvselector;

namespace busform = platform::client::busform;
// Builds the check that forwardCall takes beside the call. The number is the zero-based position
// of the argument in the protocol method, so it must follow the signature: options is 1 in
// configureForP2PRanging(device, options, reply), and configuration is 0 in
// runWithConfiguration(configuration, reply).
constexpr auto allows = platform::client::allowsAt;

// A protocol with its in-process forwarder and its bus form (either side may be missing).
template <class Forwarder>
class ForwardingProtocol : public platform::ipc::Protocol, public platform::ipc::DBusProtocol {
public:
    // A null function pointer means the protocol lacks that side of the bus form. The server
    // protocols below pass an export function and no proxy function, the client protocols the
    // reverse.
    ForwardingProtocol(const char *name, busform::ExportFn exportOn, busform::ProxyFn makeBusProxy)
        : Protocol(name), fExportOn(exportOn), fMakeBusProxy(makeBusProxy) {}
    // The in-process side exists for every protocol, so unlike the two bus methods this one has no
    // null case. Each call creates a new forwarder bound to the given link.
    std::shared_ptr<platform::ipc::Object> makeForwarder(std::shared_ptr<Link> link) const override {
        return std::make_shared<Forwarder>(std::move(link));
    }
    // Callers must expect null: a protocol registered without an export function has nothing to
    // put on the bus object.
    std::unique_ptr<platform::ipc::DBusExport> exportOn(sdbus::IObject &object,
                                                        platform::ipc::DBusRouter &router) const override {
        return fExportOn ? fExportOn(object, router) : nullptr;
    }
    // Returns null for a protocol registered without a proxy function; the peer is moved on only
    // when there is a function to take it.
    std::shared_ptr<platform::ipc::Object> makeBusProxy(std::shared_ptr<platform::ipc::DBusPeer> peer) const override {
        return fMakeBusProxy ? fMakeBusProxy(std::move(peer)) : nullptr;
    }

private:
    // Both pointers are set at construction and only read afterwards, which suits an object that
    // protocolOf shares among all its callers.
    busform::ExportFn fExportOn;
    busform::ProxyFn fMakeBusProxy;
};

// Holds the link and the reply wrapping that all forwarders need. It is inherited as protected, so
// users of a forwarder see only the protocol's methods.
class ForwarderBase {
protected:
    // The link must not be null, because every forwarded method dereferences it without a test.
    explicit ForwarderBase(std::shared_ptr<Link> link) : fLink(std::move(link)) {}
    // Wraps the common success-and-error reply so that the answer also travels over the link,
    // under the selector of the call it belongs to. The types are spelled out because this reply
    // has one fixed signature.
    GVReplyBlock back(const char *selector, GVReplyBlock reply) const {
        return replyOver<bool, const std::optional<platform::ErrorValue> &>(fLink, selector, std::move(reply));
    }
    // Does the same for replies of other signatures. The argument types are deduced from the
    // std::function passed in, so a reply taking a const reference keeps that type; the parameter
    // must therefore really be a std::function, as deduction sees through an alias but not through
    // a conversion from a lambda.
    template <class... A>
    std::function<void(A...)> backOf(const char *selector, std::function<void(A...)> reply) const {
        return replyOver<A...>(fLink, selector, std::move(reply));
    }
    // Calls use the link by reference, while reply wrappers are given the shared pointer itself.
    std::shared_ptr<Link> fLink;
};

// Supplies connectWithClientInfo once for the four server protocols that derive from it. P is the
// protocol the concrete forwarder implements, and its remaining methods are left to the subclass.
template <class P> class ServerForwarder : public P, protected ForwarderBase {
public:
    explicit ServerForwarder(std::shared_ptr<Link> link) : ForwarderBase(std::move(link)) {}
    void connectWithClientInfo(const Dictionary &clientInfo) override {
        // The target is addressed as GVServerProtocol, not as P, so the same code serves every
        // protocol built on this template. The call has no reply, and clientInfo is checked as
        // argument 0.
        forwardCall<GVServerProtocol>(*fLink, sel::kConnectWithClientInfo,
                                      allows(sel::kConnectWithClientInfo, 0, Value(clientInfo)),
                                      [clientInfo](GVServerProtocol &t) { t.connectWithClientInfo(clientInfo); });
    }
};

// Its methods show the pattern used by the other server forwarders: a selector, an optional check,
// and a closure that repeats the call on the receiving object.
class RangingServerForwarder : public ServerForwarder<GVRangingServerProtocol> {
public:
    using ServerForwarder::ServerForwarder;
    // The selector appears three times, for the call, for the check and for the reply wrapper, and
    // all three must name the same method. If they differ, the options or the answer are handled
    // under another method's rules.
    void configureForP2PRanging(const GVRemoteDevice &device, const Dictionary &options, GVReplyBlock reply) override {
        forwardCall<GVRangingServerProtocol>(
            *fLink, sel::kConfigureForP2PRanging, allows(sel::kConfigureForP2PRanging, 1, Value(options)),
            [device, options, r = back(sel::kConfigureForP2PRanging, std::move(reply))](GVRangingServerProtocol &t) {
                // Runs on the receiving object with the closure's own copies, so nothing here
                // refers to the caller's arguments. The wrapped reply r takes the place of the
                // caller's block, which was moved into the wrapper when the closure was built.
                t.configureForP2PRanging(device, options, r);
            });
    }
    // The empty braces pass a default-constructed check, as this method has no dictionary argument
    // to test.
    void startP2PRanging(const GVRemoteDevice &device, GVReplyBlock reply) override {
        forwardCall<GVRangingServerProtocol>(*fLink, sel::kStartP2PRanging, {},
                                             [device, r = back(sel::kStartP2PRanging, std::move(reply))](
                                                 GVRangingServerProtocol &t) { t.startP2PRanging(device, r); });
    }
    void stopP2PRanging(const GVRemoteDevice &device, GVReplyBlock reply) override {
        forwardCall<GVRangingServerProtocol>(*fLink, sel::kStopP2PRanging, {},
                                             [device, r = back(sel::kStopP2PRanging, std::move(reply))](
                                                 GVRangingServerProtocol &t) { t.stopP2PRanging(device, r); });
    }
};

class BeaconForwarder : public ServerForwarder<GVBeaconRangingProtocol> {
public:
    using ServerForwarder::ServerForwarder;
    // subtype is argument 0 and travels as a plain integer; only options, at position 1, goes
    // through the check.
    void startBeaconing(int64_t subtype, const Dictionary &options, GVReplyBlock reply) override {
        forwardCall<GVBeaconRangingProtocol>(
            *fLink, sel::kStartBeaconing, allows(sel::kStartBeaconing, 1, Value(options)),
            [subtype, options, r = back(sel::kStartBeaconing, std::move(reply))](GVBeaconRangingProtocol &t) {
                t.startBeaconing(subtype, options, r);
            });
    }
    void stopBeaconing(int64_t subtype, GVReplyBlock reply) override {
        forwardCall<GVBeaconRangingProtocol>(*fLink, sel::kStopBeaconing, {},
                                             [subtype, r = back(sel::kStopBeaconing, std::move(reply))](
                                                 GVBeaconRangingProtocol &t) { t.stopBeaconing(subtype, r); });
    }
    // The whole vector is copied into the closure, and an empty list is forwarded like any other,
    // not turned into clearBeaconWhitelist.
    void pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) override {
        forwardCall<GVBeaconRangingProtocol>(*fLink, sel::kPushBeaconWhitelist, {},
                                             [beacons, r = back(sel::kPushBeaconWhitelist, std::move(reply))](
                                                 GVBeaconRangingProtocol &t) { t.pushBeaconWhitelist(beacons, r); });
    }
    void clearBeaconWhitelist(GVReplyBlock reply) override {
        forwardCall<GVBeaconRangingProtocol>(*fLink, sel::kClearBeaconWhitelist, {},
                                             [r = back(sel::kClearBeaconWhitelist, std::move(reply))](
                                                 GVBeaconRangingProtocol &t) { t.clearBeaconWhitelist(r); });
    }
};

class AidedForwarder : public ServerForwarder<GVAidedRangingServerProtocol> {
public:
    using ServerForwarder::ServerForwarder;
    // The configuration is the first argument, hence position 0, where the ranging and beacon
    // methods check their options at 1.
    void runWithConfiguration(const Dictionary &configuration, GVReplyBlock reply) override {
        forwardCall<GVAidedRangingServerProtocol>(
            *fLink, sel::kRunWithConfiguration, allows(sel::kRunWithConfiguration, 0, Value(configuration)),
            [configuration, r = back(sel::kRunWithConfiguration, std::move(reply))](GVAidedRangingServerProtocol &t) {
                t.runWithConfiguration(configuration, r);
            });
    }
    // The completion takes Data instead of the success-and-error pair, so it needs backOf; back
    // would not accept its signature.
    void requestInitialCollaborationDataWithCompletionHandler(
        std::function<void(const platform::Data &)> completion) override {
        forwardCall<GVAidedRangingServerProtocol>(
            *fLink, sel::kRequestInitialCollaborationData, {},
            [r = backOf(sel::kRequestInitialCollaborationData, std::move(completion))](
                GVAidedRangingServerProtocol &t) { t.requestInitialCollaborationDataWithCompletionHandler(r); });
    }
    // One-way: there is no reply block, so this interface gives the caller no result for the
    // delivery. Both the data and the peer are copied into the closure.
    void receivedData(const platform::Data &data, const GVRemoteDevice &peer) override {
        forwardCall<GVAidedRangingServerProtocol>(
            *fLink, sel::kReceivedData, {},
            [data, peer](GVAidedRangingServerProtocol &t) { t.receivedData(data, peer); });
    }
    // Carries neither arguments nor a reply, so the closure captures nothing and the selector
    // alone identifies the request. The same holds for resume.
    void suspend() override {
        forwardCall<GVAidedRangingServerProtocol>(*fLink, sel::kSuspend, {},
                                                  [](GVAidedRangingServerProtocol &t) { t.suspend(); });
    }
    void resume() override {
        forwardCall<GVAidedRangingServerProtocol>(*fLink, sel::kResume, {},
                                                  [](GVAidedRangingServerProtocol &t) { t.resume(); });
    }
};

class CompanionForwarder : public ServerForwarder<GVCompanionRangingServerProtocol> {
public:
    using ServerForwarder::ServerForwarder;
    // Here and in startCompanionRanging the options follow the device, so both check position 1.
    // Inserting a parameter before options in either method means changing that number too.
    void configureForCompanionRanging(const GVRemoteDevice &device, const Dictionary &options,
                                      GVReplyBlock reply) override {
        forwardCall<GVCompanionRangingServerProtocol>(
            *fLink, sel::kConfigureForCompanionRanging, allows(sel::kConfigureForCompanionRanging, 1, Value(options)),
            [device, options, r = back(sel::kConfigureForCompanionRanging, std::move(reply))](
                GVCompanionRangingServerProtocol &t) { t.configureForCompanionRanging(device, options, r); });
    }
    void startCompanionRanging(const GVRemoteDevice &device, const Dictionary &options, GVReplyBlock reply) override {
        forwardCall<GVCompanionRangingServerProtocol>(
            *fLink, sel::kStartCompanionRanging, allows(sel::kStartCompanionRanging, 1, Value(options)),
            [device, options, r = back(sel::kStartCompanionRanging, std::move(reply))](
                GVCompanionRangingServerProtocol &t) { t.startCompanionRanging(device, options, r); });
    }
    // Takes no options, unlike the start call, so it passes an empty check and copies only the
    // device.
    void stopCompanionRanging(const GVRemoteDevice &device, GVReplyBlock reply) override {
        forwardCall<GVCompanionRangingServerProtocol>(
            *fLink, sel::kStopCompanionRanging, {},
            [device, r = back(sel::kStopCompanionRanging, std::move(reply))](GVCompanionRangingServerProtocol &t) {
                t.stopCompanionRanging(device, r);
            });
    }
};

// Derives from the protocol directly and not from ServerForwarder, so it forwards no
// connectWithClientInfo. Its replies have varied types and therefore go through backOf, except for
// the one that needs a check of its own.
class DiagnosticsForwarder : public GVDiagnosticsServerProtocol, protected ForwarderBase {
public:
    explicit DiagnosticsForwarder(std::shared_ptr<Link> link) : ForwarderBase(std::move(link)) {}
    using P = GVDiagnosticsServerProtocol;

    void getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) override {
        forwardCall<P>(*fLink, sel::kGetChipInfo, {},
                       [r = backOf(sel::kGetChipInfo, std::move(reply))](P &t) { t.getChipInfo(r); });
    }
    // The value to be checked here comes back in the reply, so the check is attached to the reply
    // wrapper and the outgoing call has none. backOf offers no place for such a check, which is
    // why replyOver is called directly.
    void getPreflightInfo(std::function<void(const std::optional<Dictionary> &)> reply) override {
        auto r = replyOver<const std::optional<Dictionary> &>(
            fLink, sel::kGetPreflightInfo, std::move(reply),
            [](const Interface &interface, const std::optional<Dictionary> &info) {
                // An absent dictionary passes at once. The test must come first, since it also
                // guards the dereference: with no info the right-hand side is never evaluated.
                return !info || interface.allows(sel::kGetPreflightInfo, 0, true, Value(*info));
            });
        forwardCall<P>(*fLink, sel::kGetPreflightInfo, {}, [r](P &t) { t.getPreflightInfo(r); });
    }
    void hasFailedLumoUpdate(GVBoolReplyBlock reply) override {
        forwardCall<P>(*fLink, sel::kHasFailedLumoUpdate, {},
                       [r = backOf(sel::kHasFailedLumoUpdate, std::move(reply))](P &t) { t.hasFailedLumoUpdate(r); });
    }
    // The timeout is only passed along as a number to the receiving object; this method sets no
    // timer and hands its result to the reply block despite the Sync in its name.
    // getPowerStatsSync works the same way.
    void sendHelloSync(uint64_t timeoutMs, std::function<void(const std::optional<GVHelloResponse> &)> reply) override {
        forwardCall<P>(
            *fLink, sel::kSendHelloSync, {},
            [timeoutMs, r = backOf(sel::kSendHelloSync, std::move(reply))](P &t) { t.sendHelloSync(timeoutMs, r); });
    }
    void getPowerStatsSync(uint64_t timeoutMs,
                           std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) override {
        forwardCall<P>(*fLink, sel::kGetPowerStatsSync, {},
                       [timeoutMs, r = backOf(sel::kGetPowerStatsSync, std::move(reply))](P &t) {
                           t.getPowerStatsSync(timeoutMs, r);
                       });
    }
    void triggerLogCollection(int64_t type, GVBoolReplyBlock reply) override {
        forwardCall<P>(*fLink, sel::kTriggerLogCollection, {},
                       [type, r = backOf(sel::kTriggerLogCollection, std::move(reply))](P &t) {
                           t.triggerLogCollection(type, r);
                       });
    }
    // An absent mcc is forwarded as absent and is not replaced by an empty string, so the receiver
    // can tell the two apart. setRegulatoryIsoCountry keeps the same distinction.
    void setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) override {
        forwardCall<P>(
            *fLink, sel::kSetRegulatoryMcc, {},
            [mcc, r = backOf(sel::kSetRegulatoryMcc, std::move(reply))](P &t) { t.setRegulatoryMcc(mcc, r); });
    }
    void setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry, GVBoolReplyBlock reply) override {
        forwardCall<P>(*fLink, sel::kSetRegulatoryIsoCountry, {},
                       [isoCountry, r = backOf(sel::kSetRegulatoryIsoCountry, std::move(reply))](P &t) {
                           t.setRegulatoryIsoCountry(isoCountry, r);
                       });
    }
    void setRegulatoryAccessoryState(const std::optional<Value> &state, GVBoolReplyBlock reply) override {
        forwardCall<P>(*fLink, sel::kSetRegulatoryAccessoryState, {},
                       [state, r = backOf(sel::kSetRegulatoryAccessoryState, std::move(reply))](P &t) {
                           t.setRegulatoryAccessoryState(state, r);
                       });
    }
    void setLumoGlobalConfigParams(const std::optional<Dictionary> &params, GVBoolReplyBlock reply) override {
        // Stays empty when params is absent, which gives forwardCall the same default check as
        // methods without a dictionary. The call itself is still sent, with the absent value.
        Link::Check check;
        if (params) {
            // Built inside the test because dereferencing an empty optional is undefined. When
            // present, the dictionary is checked as argument 0.
            check = allows(sel::kSetLumoGlobalConfigParams, 0, Value(*params));
        }
        forwardCall<P>(*fLink, sel::kSetLumoGlobalConfigParams, std::move(check),
                       [params, r = backOf(sel::kSetLumoGlobalConfigParams, std::move(reply))](P &t) {
                           t.setLumoGlobalConfigParams(params, r);
                       });
    }
};

// A remote client answers every callback of its protocol; the callback reaches the exported
// object only when that object implements it.
template <class P> class ClientForwarderBase : public P, protected ForwarderBase {
public:
    explicit ClientForwarderBase(std::shared_ptr<Link> link) : ForwarderBase(std::move(link)) {}
    using C = GVRangingClientProtocol;

    // The local side cannot tell from here which callbacks the far object has, so it claims them
    // all. The real decision falls inside the closures below, where respondsTo is asked of the
    // receiving object.
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    // This callback and rangingServiceDidUpdateState are delivered without a respondsTo test, so
    // each receiving object has to be able to take them.
    void didFailWithError(const platform::ErrorValue &error) override {
        forwardCall<C>(*fLink, sel::kDidFailWithError, {}, [error](C &t) { t.didFailWithError(error); });
    }
    void rangingServiceDidUpdateState(uint64_t state) override {
        forwardCall<C>(*fLink, sel::kRangingServiceDidUpdateState, {},
                       [state](C &t) { t.rangingServiceDidUpdateState(state); });
    }
    // Addressed as GVRangingClientProtocol even when P is the aided protocol, so one body serves
    // both kinds of client.
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override {
        forwardCall<C>(*fLink, sel::kDidReceiveNewSolutions, {}, [solutions](C &t) {
            // Asked of the target, not of this forwarder, which would answer yes to everything. If
            // the target lacks the callback, the solutions are dropped silently and the sender is
            // not told.
            if (t.respondsTo(GVRangingClientCallbackDidReceiveNewSolutions)) {
                t.didReceiveNewSolutions(solutions);
            }
        });
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        forwardCall<C>(*fLink, sel::kRangingRequestDidUpdateStatus, {}, [status](C &t) {
            if (t.respondsTo(GVRangingClientCallbackRangingRequestDidUpdateStatus)) {
                t.rangingRequestDidUpdateStatus(status);
            }
        });
    }
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override {
        forwardCall<C>(*fLink, sel::kRemoteDeviceDidChangeState, {}, [device, state](C &t) {
            // The flag must match the method called beneath it; a wrong flag would suppress a
            // callback the object has or deliver one it does not claim.
            if (t.respondsTo(GVRangingClientCallbackRemoteDeviceDidChangeState)) {
                t.remoteDevice(device, state);
            }
        });
    }
};

using RangingClientForwarder = ClientForwarderBase<GVRangingClientProtocol>;

// Adds the one callback that only aided clients have to the shared set inherited from the base.
class AidedClientForwarder : public ClientForwarderBase<GVAidedRangingClientProtocol> {
public:
    using ClientForwarderBase::ClientForwarderBase;
    // Needs GVAidedRangingClientProtocol as its target type, unlike the inherited callbacks, and
    // is delivered without a respondsTo test.
    void sendDataToPeers(const platform::Data &data) override {
        forwardCall<GVAidedRangingClientProtocol>(*fLink, sel::kSendDataToPeers, {},
                                                  [data](GVAidedRangingClientProtocol &t) { t.sendDataToPeers(data); });
    }
};

// Gives each forwarder type one protocol object, created on first use and shared from then on, so
// repeated calls return the same pointer.
template <class F>
std::shared_ptr<const platform::ipc::Protocol> protocolOf(const char *name, busform::ExportFn exportOn,
                                                          busform::ProxyFn makeBusProxy) {
    // The static belongs to the instantiation for F, and its arguments count only on the first
    // call. Each protocol therefore needs a forwarder type of its own: a second one reusing
    // RangingServerForwarder would get back the object already named GVRangingServerProtocol. C++
    // makes this initialization run once even when threads race to it.
    static const auto protocol = std::make_shared<const ForwardingProtocol<F>>(name, exportOn, makeBusProxy);
    return protocol;
}

} // namespace

// The server protocols pass null for the proxy function, so makeBusProxy on them returns null.
std::shared_ptr<const platform::ipc::Protocol> GVRangingServerProtocol::protocol() {
    return protocolOf<RangingServerForwarder>("GVRangingServerProtocol", &busform::exportRanging, nullptr);
}
std::shared_ptr<const platform::ipc::Protocol> GVBeaconRangingProtocol::protocol() {
    return protocolOf<BeaconForwarder>("GVBeaconRangingProtocol", &busform::exportBeacon, nullptr);
}
std::shared_ptr<const platform::ipc::Protocol> GVAidedRangingServerProtocol::protocol() {
    return protocolOf<AidedForwarder>("GVAidedRangingServerProtocol", &busform::exportAided, nullptr);
}
std::shared_ptr<const platform::ipc::Protocol> GVCompanionRangingServerProtocol::protocol() {
    return protocolOf<CompanionForwarder>("GVCompanionRangingServerProtocol", &busform::exportCompanion, nullptr);
}
std::shared_ptr<const platform::ipc::Protocol> GVDiagnosticsServerProtocol::protocol() {
    return protocolOf<DiagnosticsForwarder>("GVDiagnosticsServerProtocol", &busform::exportDiagnostics, nullptr);
}
// For the client protocols the roles are turned round: no export function, only a proxy through
// which the client's object is called.
std::shared_ptr<const platform::ipc::Protocol> GVRangingClientProtocol::protocol() {
    return protocolOf<RangingClientForwarder>("GVRangingClientProtocol", nullptr, &busform::rangingClientProxy);
}
std::shared_ptr<const platform::ipc::Protocol> GVAidedRangingClientProtocol::protocol() {
    return protocolOf<AidedClientForwarder>("GVAidedRangingClientProtocol", nullptr, &busform::aidedRangingClientProxy);
}

// Maps each service name to the protocol served under it. The map is built anew on each call, but
// its pointers are the shared protocol objects. Only server protocols appear, since the client
// ones have no export form. The names must differ, because std::map keeps a single entry per key
// and a repeated name would lose a service without any error.
std::map<std::string, std::shared_ptr<const platform::ipc::Protocol>> GVBusServices() {
    return {{GVRangingServiceName, GVRangingServerProtocol::protocol()},
            {GVBeaconRangingServiceName, GVBeaconRangingProtocol::protocol()},
            {GVAidedRangingServiceName, GVAidedRangingServerProtocol::protocol()},
            {GVCompanionRangingServiceName, GVCompanionRangingServerProtocol::protocol()},
            {GVDiagnosticsServiceName, GVDiagnosticsServerProtocol::protocol()}};
}
