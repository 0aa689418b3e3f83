// Each member decodes its arguments on the bus thread (a dictionary the codec refuses is
// answered InvalidArgs), then hands the call to the router, which delivers it on the
// connection's queue; the reply block, or the end of a method without one, answers the call.
#include "GVBusForms.h"

#include "ProtocolChecks.h"
#include "ServiceConnection.h"
#include "platform/client/GVProtocols.h"
#include "platform/client/dbus/AidedRangingClient_proxy.h"
#include "platform/client/dbus/RangingClient_proxy.h"
#include "platform/client/dbus/aided_adaptor.h"
#include "platform/client/dbus/beacon_adaptor.h"
#include "platform/client/dbus/companion_adaptor.h"
#include "platform/client/dbus/diagnostics_adaptor.h"
#include "platform/client/dbus/ranging_adaptor.h"

namespace platform::client::busform {

namespace {

using ipc::DBusAnswer;
using ipc::DBusCall;
using ipc::DBusReply;
using ipc::DBusRouter;
using ipc::Link;
namespace rqm = com::quenta::ostrand::rqm;
namespace sel = gvselector;

using CommandReply = DBusReply<bool, BusErrors>;
using CommandResult = sdbus::Result<bool, BusErrors>;
using RecordsResult = sdbus::Result<BusRecords>;
using BoolResult = sdbus::Result<bool>;

// Runs a member's body with its pending reply; nothing may escape into the bus library.
template <class... R, class F> void serve(DBusRouter &router, sdbus::Result<R...> &&result, F body) {
    // The result moves into a shared reply because several closures hold it at once: the routed
    // call, its invoke and, for many members, the reply block. The last holder releases it, along
    // with the router's keepAlive value stored inside.
    auto reply = std::make_shared<DBusReply<R...>>(std::move(result), router.keepAlive());
    try {
        // The body runs to its end inside serve, which is why the members' body lambdas may
        // capture by reference. Whatever they hand to routeTo runs later on the connection's
        // queue, so those inner lambdas own their captures by value. The try covers decoding and
        // routing.
        body(reply);
    } catch (const std::exception &e) {
        reply->fail(ipc::kBusErrorFailed, e.what());
    } catch (...) {
        // A thrown object that is not a std::exception carries no message to pass on, so the
        // caller gets a fixed text under the same error name.
        reply->fail(ipc::kBusErrorFailed, "the call failed");
    }
}

// Hands a decoded call to the router; `invoke` runs with the exported object as a P.
template <class P, class F>
void routeTo(DBusRouter &router, const char *selector, std::shared_ptr<DBusAnswer> answer, Link::Check check, F invoke,
             bool opensConnection = false) {
    // The call and its invoke share one answer object, so the router and the delivered code can
    // both reach the pending reply. The selector is kept as a bare pointer in both places and must
    // outlive the call; the members pass constants from gvselector.
    DBusCall call;
    call.selector = selector;
    call.check = std::move(check);
    call.answer = answer;
    // This closure is not mutable, so invoke is called as const and what it captured stays const:
    // members pass their decoded arguments on by const reference instead of moving them out.
    call.invoke = [selector, answer, invoke = std::move(invoke)](ipc::Object &object) {
        // The object behind the connection is known here only as an ipc::Object, so the cast
        // decides at run time whether it implements P. When it does not, the caller gets
        // UnknownMethod with the selector in the text and invoke does not run.
        if (auto *target = dynamic_cast<P *>(&object)) {
            invoke(*target);
        } else {
            answer->fail(ipc::kBusErrorUnknownMethod, std::string(selector) + ": not served on this connection");
        }
    };
    router.route(std::move(call), opensConnection);
}

// A decoded dictionary argument; a refused one answers the call InvalidArgs.
std::optional<Dictionary> dictionaryArgument(const BusDictionary &bus, const char *name, DBusAnswer &answer) {
    // The codec fills error when it refuses, and the argument's name goes in front of it: for
    // "options" the caller reads "options: " followed by the codec's reason. An empty return means
    // the call has been answered already, so the caller must return without routing or answering.
    std::string error;
    auto decoded = decodeDictionary(bus, error);
    if (!decoded) {
        answer.fail(ipc::kBusErrorInvalidArgs, std::string(name) + ": " + error);
    }
    return decoded;
}

// Adapts a pending reply to the block that command methods take. The block owns a share of the
// reply, so the bus call stays open until the block has run or every copy of it is gone. Success
// flag and optional error become the two return values of the bus method.
GVReplyBlock commandBlock(const std::shared_ptr<CommandReply> &reply) {
    return [reply](bool success, const std::optional<ErrorValue> &error) {
        auto [ok, errors] = encodeReply(success, error);
        reply->answer(ok, errors);
    };
}

// Builds a block for methods that yield one optional record. The bus signature has no optional, so
// the value travels as BusRecords, made by encodeOptional with the given encoder. The encoder is a
// plain function pointer and is copied into the block, so nothing borrowed is left behind.
template <class T>
std::function<void(const std::optional<T> &)> recordBlock(const std::shared_ptr<DBusReply<BusRecords>> &reply,
                                                          BusDictionary (*encode)(const T &)) {
    return [reply, encode](const std::optional<T> &value) { reply->answer(encodeOptional(value, encode)); };
}

// The plain form for methods whose whole result is a bool: there is no error value beside it, so
// the block's value becomes the bus answer unchanged.
GVBoolReplyBlock boolBlock(const std::shared_ptr<DBusReply<bool>> &reply) {
    return [reply](bool value) { reply->answer(value); };
}

// The members every server protocol shares; `Adaptor` is the service's generated adaptor.
template <class Adaptor> class ServerExport : public ipc::DBusExport, protected Adaptor {
protected:
    // The router is held by reference and used by every call, so it has to outlive the export.
    ServerExport(sdbus::IObject &object, DBusRouter &router) : Adaptor(object), fRouter(router) {}

    // The connect call opens a new connection after the service invalidated the last one.
    void connect(sdbus::Result<> &&result, const BusDictionary &clientInfo) {
        // The generic lambda lets the reply's type follow from the result: for a method with no
        // return values it is a DBusReply<>, answered with no arguments.
        serve(fRouter, std::move(result), [&](const auto &reply) {
            auto info = dictionaryArgument(clientInfo, "clientInfo", *reply);
            if (!info) {
                return;
            }
            // The final true is routeTo's opensConnection flag. The other server commands leave it
            // at false, so a client whose connection was invalidated has to connect again before
            // they can be served.
            routeTo<GVServerProtocol>(
                fRouter, sel::kConnectWithClientInfo, reply, allowsAt(sel::kConnectWithClientInfo, 0, Value(*info)),
                [info = std::move(*info), reply](GVServerProtocol &t) {
                    // The protocol method takes no block, so its return is the completion: the
                    // empty answer goes out right after it and tells the caller that the method
                    // has run.
                    t.connectWithClientInfo(info);
                    reply->answer();
                },
                true);
        });
    }

    // A command on a remote device, with options or without.
    template <class P, class F>
    void deviceCommand(CommandResult &&result, const char *selector, const BusDictionary &device,
                       const BusDictionary *options, F method) {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            // With a null options pointer both stay at their defaults: the dictionary is empty and
            // no argument check is attached. Methods without options still receive that empty
            // dictionary, and their lambdas ignore it.
            Dictionary decodedOptions;
            Link::Check check;
            if (options) {
                auto decoded = dictionaryArgument(*options, "options", *reply);
                if (!decoded) {
                    return;
                }
                decodedOptions = std::move(*decoded);
                // The number is the argument's position in the method, counted from zero: the
                // device is 0, so the options are 1. A method whose dictionary comes first passes
                // 0 instead.
                check = allowsAt(selector, 1, Value(decodedOptions));
            }
            // The device is decoded while the closure is being built, still on the bus thread,
            // because the bus dictionary belongs to the handler's parameters and is gone once the
            // handler returns. It does not pass through dictionaryArgument, so an exception from
            // its decoding is answered by serve as a failed call.
            routeTo<P>(fRouter, selector, reply, std::move(check),
                       [device = decodeRemoteDevice(device), decodedOptions, method,
                        block = commandBlock(reply)](P &t) { method(t, device, decodedOptions, block); });
        });
    }

    DBusRouter &fRouter;
};

// Serves peer-to-peer ranging. Its three commands name a remote device and go through
// deviceCommand; the configure call is the one that also carries options.
class RangingExport final : public ServerExport<rqm::ranging_adaptor> {
public:
    RangingExport(sdbus::IObject &object, DBusRouter &router) : ServerExport(object, router) {}

private:
    using P = GVRangingServerProtocol;
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary clientInfo) override {
        connect(std::move(result), clientInfo);
    }
    void ConfigureForP2PRanging(CommandResult &&result, BusDictionary device, BusDictionary options) override {
        // The lambda fits the protocol method to the one shape deviceCommand calls: target,
        // device, options, block. It captures nothing, so it can be copied into the routed call
        // freely.
        deviceCommand<P>(std::move(result), sel::kConfigureForP2PRanging, device, &options,
                         [](P &t, const GVRemoteDevice &d, const Dictionary &o, const GVReplyBlock &r) {
                             t.configureForP2PRanging(d, o, r);
                         });
    }
    void StartP2PRanging(CommandResult &&result, BusDictionary device) override {
        // Null says the bus method has no options argument, which skips decoding and the check;
        // the unnamed dictionary parameter is the empty default.
        deviceCommand<P>(
            std::move(result), sel::kStartP2PRanging, device, nullptr,
            [](P &t, const GVRemoteDevice &d, const Dictionary &, const GVReplyBlock &r) { t.startP2PRanging(d, r); });
    }
    void StopP2PRanging(CommandResult &&result, BusDictionary device) override {
        deviceCommand<P>(
            std::move(result), sel::kStopP2PRanging, device, nullptr,
            [](P &t, const GVRemoteDevice &d, const Dictionary &, const GVReplyBlock &r) { t.stopP2PRanging(d, r); });
    }
};

// Differs from the peer-to-peer export in that starting takes options as well as configuring, so
// both of those dictionaries are decoded and checked; stopping needs just the device.
class CompanionExport final : public ServerExport<rqm::companion_adaptor> {
public:
    CompanionExport(sdbus::IObject &object, DBusRouter &router) : ServerExport(object, router) {}

private:
    using P = GVCompanionRangingServerProtocol;
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary clientInfo) override {
        connect(std::move(result), clientInfo);
    }
    void ConfigureForCompanionRanging(CommandResult &&result, BusDictionary device, BusDictionary options) override {
        deviceCommand<P>(std::move(result), sel::kConfigureForCompanionRanging, device, &options,
                         [](P &t, const GVRemoteDevice &d, const Dictionary &o, const GVReplyBlock &r) {
                             t.configureForCompanionRanging(d, o, r);
                         });
    }
    void StartCompanionRanging(CommandResult &&result, BusDictionary device, BusDictionary options) override {
        deviceCommand<P>(std::move(result), sel::kStartCompanionRanging, device, &options,
                         [](P &t, const GVRemoteDevice &d, const Dictionary &o, const GVReplyBlock &r) {
                             t.startCompanionRanging(d, o, r);
                         });
    }
    void StopCompanionRanging(CommandResult &&result, BusDictionary device) override {
        deviceCommand<P>(std::move(result), sel::kStopCompanionRanging, device, nullptr,
                         [](P &t, const GVRemoteDevice &d, const Dictionary &, const GVReplyBlock &r) {
                             t.stopCompanionRanging(d, r);
                         });
    }
};

// Beaconing is addressed by a subtype or a device list instead of one remote device, so these
// commands do not fit deviceCommand and spell out the same steps: serve, decode, route, answer
// through a command block.
class BeaconExport final : public ServerExport<rqm::beacon_adaptor> {
public:
    BeaconExport(sdbus::IObject &object, DBusRouter &router) : ServerExport(object, router) {}

private:
    using P = GVBeaconRangingProtocol;
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary clientInfo) override {
        connect(std::move(result), clientInfo);
    }
    // A refused options dictionary ends the call before routing, so the protocol object never sees
    // a start with partly decoded options. The subtype is a plain integer, copied into the closure
    // and passed on unchanged.
    void StartBeaconing(CommandResult &&result, int64_t subtype, BusDictionary options) override {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            auto decoded = dictionaryArgument(options, "options", *reply);
            if (!decoded) {
                return;
            }
            routeTo<P>(fRouter, sel::kStartBeaconing, reply, allowsAt(sel::kStartBeaconing, 1, Value(*decoded)),
                       [subtype, options = std::move(*decoded), block = commandBlock(reply)](P &t) {
                           t.startBeaconing(subtype, options, block);
                       });
        });
    }
    void StopBeaconing(CommandResult &&result, int64_t subtype) override {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            // The empty braces are a default Link::Check: no argument check is attached, as there
            // is no dictionary argument to examine.
            routeTo<P>(fRouter, sel::kStopBeaconing, reply, {},
                       [subtype, block = commandBlock(reply)](P &t) { t.stopBeaconing(subtype, block); });
        });
    }
    void PushBeaconWhitelist(CommandResult &&result, BusArray beacons) override {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            // The whole array is decoded into devices before the call is queued, so the closure
            // owns the list and does not depend on the handler's bus array.
            routeTo<P>(fRouter, sel::kPushBeaconWhitelist, reply, {},
                       [beacons = decodeRemoteDevices(beacons), block = commandBlock(reply)](P &t) {
                           t.pushBeaconWhitelist(beacons, block);
                       });
        });
    }
    void ClearBeaconWhitelist(CommandResult &&result) override {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            routeTo<P>(fRouter, sel::kClearBeaconWhitelist, reply, {},
                       [block = commandBlock(reply)](P &t) { t.clearBeaconWhitelist(block); });
        });
    }
};

// Mixes two ways of answering. Running a configuration and requesting collaboration data finish
// through a block, possibly after the method has returned; receiving data, suspending and resuming
// have no block and are answered as soon as the method returns.
class AidedExport final : public ServerExport<rqm::aided_adaptor> {
public:
    AidedExport(sdbus::IObject &object, DBusRouter &router) : ServerExport(object, router) {}

private:
    using P = GVAidedRangingServerProtocol;
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary clientInfo) override {
        connect(std::move(result), clientInfo);
    }
    void RunWithConfiguration(CommandResult &&result, BusDictionary configuration) override {
        serve(fRouter, std::move(result), [&](const std::shared_ptr<CommandReply> &reply) {
            auto decoded = dictionaryArgument(configuration, "configuration", *reply);
            if (!decoded) {
                return;
            }
            routeTo<P>(fRouter, sel::kRunWithConfiguration, reply,
                       allowsAt(sel::kRunWithConfiguration, 0, Value(*decoded)),
                       [configuration = std::move(*decoded), block = commandBlock(reply)](P &t) {
                           t.runWithConfiguration(configuration, block);
                       });
        });
    }
    void RequestInitialCollaborationDataWithCompletionHandler(sdbus::Result<std::vector<uint8_t>> &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // The reply is captured twice on purpose: the outer lambda holds it while the call
            // waits in the queue, the inner one until the data arrives. The answer is raw bytes
            // with no error value beside them.
            routeTo<P>(fRouter, sel::kRequestInitialCollaborationData, reply, {}, [reply](P &t) {
                t.requestInitialCollaborationDataWithCompletionHandler(
                    [reply](const Data &data) { reply->answer(data); });
            });
        });
    }
    void ReceivedData(sdbus::Result<> &&result, std::vector<uint8_t> data, BusDictionary peer) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // The bytes are moved, not copied, since the handler received its own vector and the
            // body runs once. The peer is decoded here for the same reason as a command's device:
            // the bus form does not survive the handler.
            routeTo<P>(fRouter, sel::kReceivedData, reply, {},
                       [data = std::move(data), peer = decodeRemoteDevice(peer), reply](P &t) {
                           t.receivedData(data, peer);
                           // The empty answer means that receivedData has returned; work it may
                           // have started and left running is not covered.
                           reply->answer();
                       });
        });
    }
    void Suspend(sdbus::Result<> &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // With no arguments the closure needs just the reply, which it answers once suspend
            // has returned.
            routeTo<P>(fRouter, sel::kSuspend, reply, {}, [reply](P &t) {
                t.suspend();
                reply->answer();
            });
        });
    }
    void Resume(sdbus::Result<> &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            routeTo<P>(fRouter, sel::kResume, reply, {}, [reply](P &t) {
                t.resume();
                reply->answer();
            });
        });
    }
};

// Diagnostics has no connect call: after an invalidation any call opens a new connection.
class DiagnosticsExport final : public ipc::DBusExport, private rqm::diagnostics_adaptor {
public:
    DiagnosticsExport(sdbus::IObject &object, DBusRouter &router) : diagnostics_adaptor(object), fRouter(router) {}

private:
    using P = GVDiagnosticsServerProtocol;

    // Fixes the protocol type and passes true for opensConnection, so every member below can open
    // a connection without a prior connect. New members should route through here to keep that
    // behaviour.
    template <class Reply, class F> void call(const char *selector, const Reply &reply, Link::Check check, F invoke) {
        routeTo<P>(fRouter, selector, reply, std::move(check), std::move(invoke), true);
    }

    void GetChipInfo(RecordsResult &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kGetChipInfo, reply, {},
                 [block = recordBlock<GVChipInfo>(reply, &encodeChipInfo)](P &t) { t.getChipInfo(block); });
        });
    }
    void GetPreflightInfo(RecordsResult &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // Written out instead of using recordBlock because encodeDictionary can refuse and
            // reports a reason, while recordBlock takes an encoder that returns a dictionary
            // outright.
            call(sel::kGetPreflightInfo, reply, {}, [reply](P &t) {
                t.getPreflightInfo([reply](const std::optional<Dictionary> &info) {
                    BusRecords records;
                    std::string error;
                    // The answer holds zero or one record. No info gives an empty array, info that
                    // encodes gives one element, and info the codec refuses gives an empty array
                    // plus a log line.
                    if (info) {
                        if (auto encoded = encodeDictionary(*info, error)) {
                            records.push_back(std::move(*encoded));
                        } else {
                            clientLog().error("[client] GetPreflightInfo: the answer was not sent: %s", error);
                        }
                    }
                    // Reached in all three cases, so the caller is not left waiting. An empty
                    // array does not tell it whether the info was absent or could not be encoded;
                    // the log does.
                    reply->answer(records);
                });
            });
        });
    }
    void HasFailedLumoUpdate(BoolResult &&result) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kHasFailedLumoUpdate, reply, {},
                 [block = boolBlock(reply)](P &t) { t.hasFailedLumoUpdate(block); });
        });
    }
    void SendHelloSync(RecordsResult &&result, uint64_t timeoutMs) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // The timeout is passed to the protocol method and no timer is started here, so the
            // bus call stays pending until the block is called.
            call(sel::kSendHelloSync, reply, {},
                 [timeoutMs, block = recordBlock<GVHelloResponse>(reply, &encodeHelloResponse)](P &t) {
                     t.sendHelloSync(timeoutMs, block);
                 });
        });
    }
    void GetPowerStatsSync(RecordsResult &&result, uint64_t timeoutMs) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kGetPowerStatsSync, reply, {},
                 [timeoutMs, block = recordBlock<GVGetPowerStatsResponse>(reply, &encodePowerStats)](P &t) {
                     t.getPowerStatsSync(timeoutMs, block);
                 });
        });
    }
    void TriggerLogCollection(BoolResult &&result, int64_t type) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kTriggerLogCollection, reply, {},
                 [type, block = boolBlock(reply)](P &t) { t.triggerLogCollection(type, block); });
        });
    }
    void SetRegulatoryMcc(BoolResult &&result, std::string mcc) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kSetRegulatoryMcc, reply, {},
                 [mcc = std::move(mcc), block = boolBlock(reply)](P &t) { t.setRegulatoryMcc(mcc, block); });
        });
    }
    void SetRegulatoryIsoCountry(BoolResult &&result, std::string isoCountry) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            call(sel::kSetRegulatoryIsoCountry, reply, {},
                 [isoCountry = std::move(isoCountry), block = boolBlock(reply)](P &t) {
                     t.setRegulatoryIsoCountry(isoCountry, block);
                 });
        });
    }
    // A state that is not a number reads as absent.
    void SetRegulatoryAccessoryState(BoolResult &&result, sdbus::Variant state) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            std::string error;
            // A variant the codec cannot decode also ends up absent, and the error text is
            // dropped. The call is still routed in that case, unlike a refused dictionary, which
            // is answered InvalidArgs. For example, the number 3 arrives as a value, while the
            // string "3" arrives as nullopt.
            std::optional<Value> decoded = decodeValue(state, error);
            if (decoded && !decoded->isNumber()) {
                decoded.reset();
            }
            call(sel::kSetRegulatoryAccessoryState, reply, {},
                 [decoded = std::move(decoded), block = boolBlock(reply)](P &t) {
                     t.setRegulatoryAccessoryState(decoded, block);
                 });
        });
    }
    void SetLumoGlobalConfigParams(BoolResult &&result, BusDictionary params) override {
        serve(fRouter, std::move(result), [&](const auto &reply) {
            // The protocol method takes an optional dictionary, but the bus argument is mandatory:
            // a refused one stops here, so a call from the bus reaches the method with the
            // optional filled, even if the dictionary is empty.
            auto decoded = dictionaryArgument(params, "params", *reply);
            if (!decoded) {
                return;
            }
            call(sel::kSetLumoGlobalConfigParams, reply, allowsAt(sel::kSetLumoGlobalConfigParams, 0, Value(*decoded)),
                 [params = std::optional<Dictionary>(std::move(*decoded)), block = boolBlock(reply)](P &t) {
                     t.setLumoGlobalConfigParams(params, block);
                 });
        });
    }

    // Borrowed, as in ServerExport; this class keeps its own because it does not derive from that
    // template.
    DBusRouter &fRouter;
};

// The generated proxy class is meant to be derived from, with a protected constructor, so this
// subclass makes it constructible. The callbacks below create a temporary over the peer's proxy
// for each message.
class RangingClientCalls final : public rqm::RangingClient_proxy {
public:
    explicit RangingClientCalls(sdbus::IProxy &proxy) : RangingClient_proxy(proxy) {}
};

// Carries just the call that aided clients add. The callbacks shared with plain ranging clients go
// out through RangingClientCalls even for an aided client, so such a client is reached on both
// interfaces.
class AidedRangingClientCalls final : public rqm::AidedRangingClient_proxy {
public:
    explicit AidedRangingClientCalls(sdbus::IProxy &proxy) : AidedRangingClient_proxy(proxy) {}
};

// The daemon cannot know which optional callbacks a client implements: it sends them all, and
// the client's library passes on only what its object implements.
template <class P> class ClientBusProxy : public P {
public:
    // Shares ownership of the peer, so the peer stays alive as long as this proxy does, whoever
    // else lets go of it.
    explicit ClientBusProxy(std::shared_ptr<ipc::DBusPeer> peer) : fPeer(std::move(peer)) {}

    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const ErrorValue &error) override {
        // Encoding happens before send, so the lambda has just the bus call left to make. It
        // borrows the encoded value by reference, which requires send to run it before returning;
        // a deferred send would need a capture by value. The other callbacks rely on the same
        // rule.
        const BusError bus = encodeError(error);
        fPeer->send([&](sdbus::IProxy &p) { RangingClientCalls(p).DidFailWithError(bus); });
    }
    void rangingServiceDidUpdateState(uint64_t state) override {
        fPeer->send([&](sdbus::IProxy &p) { RangingClientCalls(p).RangingServiceDidUpdateState(state); });
    }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override {
        // The whole batch is encoded and sent as one message, so the solutions reported together
        // arrive together.
        const BusSolutions bus = encodeSolutions(solutions);
        fPeer->send([&](sdbus::IProxy &p) { RangingClientCalls(p).DidReceiveNewSolutions(bus); });
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        fPeer->send([&](sdbus::IProxy &p) { RangingClientCalls(p).RangingRequestDidUpdateStatus(status); });
    }
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override {
        const BusDictionary bus = encodeRemoteDevice(device);
        fPeer->send([&](sdbus::IProxy &p) { RangingClientCalls(p).RemoteDevice(bus, state); });
    }

protected:
    std::shared_ptr<ipc::DBusPeer> fPeer;
};

// Inherits the common callbacks unchanged and adds the one for passing data to peers.
class AidedClientBusProxy final : public ClientBusProxy<GVAidedRangingClientProtocol> {
public:
    using ClientBusProxy::ClientBusProxy;
    void sendDataToPeers(const Data &data) override {
        // Data is already a byte array in the form the bus method takes, so there is no encoding
        // step and the lambda borrows the caller's buffer directly.
        fPeer->send([&](sdbus::IProxy &p) { AidedRangingClientCalls(p).SendDataToPeers(data); });
    }
};

} // namespace

// The concrete exports live in the unnamed namespace, so these factories are the way to create
// them. The caller owns the returned export and must keep both the bus object and the router alive
// for as long as it exists.
std::unique_ptr<ipc::DBusExport> exportRanging(sdbus::IObject &object, DBusRouter &router) {
    return std::make_unique<RangingExport>(object, router);
}
std::unique_ptr<ipc::DBusExport> exportBeacon(sdbus::IObject &object, DBusRouter &router) {
    return std::make_unique<BeaconExport>(object, router);
}
std::unique_ptr<ipc::DBusExport> exportAided(sdbus::IObject &object, DBusRouter &router) {
    return std::make_unique<AidedExport>(object, router);
}
std::unique_ptr<ipc::DBusExport> exportCompanion(sdbus::IObject &object, DBusRouter &router) {
    return std::make_unique<CompanionExport>(object, router);
}
std::unique_ptr<ipc::DBusExport> exportDiagnostics(sdbus::IObject &object, DBusRouter &router) {
    return std::make_unique<DiagnosticsExport>(object, router);
}

// Returned as a plain ipc::Object, the type the connection layer handles; code that needs the
// callbacks gets back to the protocol type with a cast, as routeTo does for server objects.
std::shared_ptr<ipc::Object> rangingClientProxy(std::shared_ptr<ipc::DBusPeer> peer) {
    return std::make_shared<ClientBusProxy<GVRangingClientProtocol>>(std::move(peer));
}
// Gives the aided variant, which a cast to GVAidedRangingClientProtocol accepts; the plain proxy
// above does not derive from that protocol.
std::shared_ptr<ipc::Object> aidedRangingClientProxy(std::shared_ptr<ipc::DBusPeer> peer) {
    return std::make_shared<AidedClientBusProxy>(std::move(peer));
}

} // namespace platform::client::busform
