// The service clients: each protocol method is the bus member of the same name, capitalised,
// with the arguments in their bus form.
#include "ServiceConnection.h"

#include "platform/client/GVClientKeys.h"

namespace platform::client {

namespace {

// Dictionaries the caller hands in: a refused one travels as empty, with a log line, so the
// call still gets its answer from the service.
BusDictionary outgoing(const char *member, const Dictionary &dictionary) {
    // The member name serves only the log line, and the error text does not reach the caller's
    // reply block. A dictionary nested past the codec's 32 levels, for instance, goes out empty.
    std::string error;
    auto encoded = encodeDictionary(dictionary, error);
    if (!encoded) {
        clientLog().error("[client] %s: the dictionary was not sent: %s", member, error);
        return {};
    }
    return *encoded;
}

} // namespace

// The connection is opened before the client object exists, so a failed open gives null and no
// half-built client. Null means the bus could not be set up, with the reason in error when that
// pointer is given. A service that is not running does not fail here; it shows up later as an
// error in a reply.
std::shared_ptr<GVRangingServiceClient> GVRangingServiceClient::create(const ServiceClientOptions &options,
                                                                       std::weak_ptr<GVRangingClientProtocol> client,
                                                                       std::string *error) {
    auto connection =
        ServiceConnection::open(options, GVRangingServiceName, ServiceConnection::Export::RangingClient, client, error);
    if (!connection) {
        return nullptr;
    }
    // The client is the sole owner of its connection, so dropping the last shared_ptr also ends
    // the event-loop thread and withdraws the exported object.
    return std::shared_ptr<GVRangingServiceClient>(new GVRangingServiceClient(std::move(connection)));
}

GVRangingServiceClient::GVRangingServiceClient(std::unique_ptr<ServiceConnection> connection)
    : fConnection(std::move(connection)) {}
// Defaulted here because deleting the unique_ptr needs the full ServiceConnection type, which this
// file includes.
GVRangingServiceClient::~GVRangingServiceClient() = default;

// Without a reply block the caller cannot learn of a failure; callOneWay only logs it. The calls
// of one client share one connection, so this one goes out ahead of those made after it.
void GVRangingServiceClient::connectWithClientInfo(const Dictionary &clientInfo) {
    fConnection->callOneWay("ConnectWithClientInfo", outgoing("ConnectWithClientInfo", clientInfo));
}
void GVRangingServiceClient::configureForP2PRanging(const GVRemoteDevice &remoteDevice, const Dictionary &options,
                                                    GVReplyBlock reply) {
    // The bus arguments follow the reply in the order of the member's signature: device, then
    // options. Options that cannot be encoded do not fail the call, so a successful reply does not
    // prove that the service saw them.
    fConnection->callWithReply("ConfigureForP2PRanging", std::move(reply), encodeRemoteDevice(remoteDevice),
                               outgoing("ConfigureForP2PRanging", options));
}
// Success and error are passed on separately, so the block may get true together with an error and
// must look at both.
void GVRangingServiceClient::startP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    fConnection->callWithReply("StartP2PRanging", std::move(reply), encodeRemoteDevice(remoteDevice));
}
void GVRangingServiceClient::stopP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    fConnection->callWithReply("StopP2PRanging", std::move(reply), encodeRemoteDevice(remoteDevice));
}

std::shared_ptr<GVBeaconRangingServiceClient>
GVBeaconRangingServiceClient::create(const ServiceClientOptions &options, std::weak_ptr<GVRangingClientProtocol> client,
                                     std::string *error) {
    // This client has a connection and an exported object of its own, so its messages have no
    // fixed order against those of another service client.
    auto connection = ServiceConnection::open(options, GVBeaconRangingServiceName,
                                              ServiceConnection::Export::RangingClient, client, error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<GVBeaconRangingServiceClient>(new GVBeaconRangingServiceClient(std::move(connection)));
}

GVBeaconRangingServiceClient::GVBeaconRangingServiceClient(std::unique_ptr<ServiceConnection> connection)
    : fConnection(std::move(connection)) {}
GVBeaconRangingServiceClient::~GVBeaconRangingServiceClient() = default;

void GVBeaconRangingServiceClient::connectWithClientInfo(const Dictionary &clientInfo) {
    fConnection->callOneWay("ConnectWithClientInfo", outgoing("ConnectWithClientInfo", clientInfo));
}
// The subtype travels unchanged as a signed 64-bit integer; no range is checked here, so -1
// reaches the service as -1.
void GVBeaconRangingServiceClient::startBeaconing(int64_t subtype, const Dictionary &options, GVReplyBlock reply) {
    fConnection->callWithReply("StartBeaconing", std::move(reply), subtype, outgoing("StartBeaconing", options));
}
void GVBeaconRangingServiceClient::stopBeaconing(int64_t subtype, GVReplyBlock reply) {
    fConnection->callWithReply("StopBeaconing", std::move(reply), subtype);
}
// The whole list goes in one message and keeps the order of the vector.
void GVBeaconRangingServiceClient::pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) {
    fConnection->callWithReply("PushBeaconWhitelist", std::move(reply), encodeRemoteDevices(beacons));
}
void GVBeaconRangingServiceClient::clearBeaconWhitelist(GVReplyBlock reply) {
    fConnection->callWithReply("ClearBeaconWhitelist", std::move(reply));
}

std::shared_ptr<GVAidedRangingServiceClient>
GVAidedRangingServiceClient::create(const ServiceClientOptions &options,
                                    std::weak_ptr<GVAidedRangingClientProtocol> client, std::string *error) {
    // The connection keeps a single client pointer type for both export kinds, so the aided
    // protocol is widened to its base here. CallbackSink::deliver casts it back when the service
    // sends data for the peers.
    auto connection =
        ServiceConnection::open(options, GVAidedRangingServiceName, ServiceConnection::Export::AidedRangingClient,
                                std::weak_ptr<GVRangingClientProtocol>(client), error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<GVAidedRangingServiceClient>(new GVAidedRangingServiceClient(std::move(connection)));
}

GVAidedRangingServiceClient::GVAidedRangingServiceClient(std::unique_ptr<ServiceConnection> connection)
    : fConnection(std::move(connection)) {}
GVAidedRangingServiceClient::~GVAidedRangingServiceClient() = default;

void GVAidedRangingServiceClient::connectWithClientInfo(const Dictionary &clientInfo) {
    fConnection->callOneWay("ConnectWithClientInfo", outgoing("ConnectWithClientInfo", clientInfo));
}
void GVAidedRangingServiceClient::runWithConfiguration(const Dictionary &configuration, GVReplyBlock reply) {
    fConnection->callWithReply("RunWithConfiguration", std::move(reply),
                               outgoing("RunWithConfiguration", configuration));
}
// The completion gets no error: a failed call hands it empty data, just as an answer of zero bytes
// would, and only the log tells the two apart.
void GVAidedRangingServiceClient::requestInitialCollaborationDataWithCompletionHandler(
    std::function<void(const Data &)> completion) {
    // The handler holds the queue itself and not this object, so it does not need the client to be
    // there when the answer is posted.
    auto queue = fConnection->queue();
    fConnection->callReturning<std::vector<uint8_t>>(
        "RequestInitialCollaborationDataWithCompletionHandler", fConnection->timeout(),
        [queue, completion = std::move(completion)](const std::vector<uint8_t> *data) {
            // The bytes are copied while the capture is built, still on the event-loop thread,
            // because the pointer refers to the reply being handled and must not be used after
            // this handler returns.
            queue->async([completion, data = data ? *data : Data()] {
                if (completion) {
                    completion(data);
                }
            });
        });
}
// One-way, so the caller is not told when a send fails; the bytes go first and the encoded peer
// second.
void GVAidedRangingServiceClient::receivedData(const Data &data, const GVRemoteDevice &peer) {
    fConnection->callOneWay("ReceivedData", data, encodeRemoteDevice(peer));
}
void GVAidedRangingServiceClient::suspend() { fConnection->callOneWay("Suspend"); }
void GVAidedRangingServiceClient::resume() { fConnection->callOneWay("Resume"); }

std::shared_ptr<GVCompanionRangingServiceClient>
GVCompanionRangingServiceClient::create(const ServiceClientOptions &options,
                                        std::weak_ptr<GVRangingClientProtocol> client, std::string *error) {
    auto connection = ServiceConnection::open(options, GVCompanionRangingServiceName,
                                              ServiceConnection::Export::RangingClient, client, error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<GVCompanionRangingServiceClient>(new GVCompanionRangingServiceClient(std::move(connection)));
}

GVCompanionRangingServiceClient::GVCompanionRangingServiceClient(std::unique_ptr<ServiceConnection> connection)
    : fConnection(std::move(connection)) {}
GVCompanionRangingServiceClient::~GVCompanionRangingServiceClient() = default;

void GVCompanionRangingServiceClient::connectWithClientInfo(const Dictionary &clientInfo) {
    fConnection->callOneWay("ConnectWithClientInfo", outgoing("ConnectWithClientInfo", clientInfo));
}
void GVCompanionRangingServiceClient::configureForCompanionRanging(const GVRemoteDevice &remoteDevice,
                                                                   const Dictionary &options, GVReplyBlock reply) {
    fConnection->callWithReply("ConfigureForCompanionRanging", std::move(reply), encodeRemoteDevice(remoteDevice),
                               outgoing("ConfigureForCompanionRanging", options));
}
// Nothing is remembered from the configure call, so these options stand alone; an empty dictionary
// is accepted and arrives as empty.
void GVCompanionRangingServiceClient::startCompanionRanging(const GVRemoteDevice &remoteDevice,
                                                            const Dictionary &options, GVReplyBlock reply) {
    fConnection->callWithReply("StartCompanionRanging", std::move(reply), encodeRemoteDevice(remoteDevice),
                               outgoing("StartCompanionRanging", options));
}
void GVCompanionRangingServiceClient::stopCompanionRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    fConnection->callWithReply("StopCompanionRanging", std::move(reply), encodeRemoteDevice(remoteDevice));
}

namespace {

// A "record or nothing" reply, decoded on the bus thread and handed to the client's queue.
template <class T>
std::function<void(const BusRecords *)> recordReply(const std::shared_ptr<DispatchQueue> &queue, const char *member,
                                                    T (*decode)(const BusDictionary &),
                                                    std::function<void(const std::optional<T> &)> reply) {
    // Null records mean that the bus failed the call. callReturning has already logged that, so
    // the value just stays empty and the client gets nothing.
    return [queue, member, decode, reply = std::move(reply)](const BusRecords *records) {
        std::optional<T> value;
        if (records) {
            std::string error;
            value = decodeOptional(*records, decode, error);
            // The error text decides, not the missing value: an answer with no record is
            // legitimate and is no reason to log.
            if (!error.empty()) {
                clientLog().error("[client] %s: %s", member, error);
            }
        }
        queue->async([reply, value = std::move(value)] {
            if (reply) {
                reply(value);
            }
        });
    };
}

std::function<void(const bool *)> boolReply(const std::shared_ptr<DispatchQueue> &queue, GVBoolReplyBlock reply) {
    // A null pointer becomes false, so false covers three cases: the service said no, the bus
    // failed the call, or a setter refused its argument and never sent it.
    return [queue, reply = std::move(reply)](const bool *value) {
        queue->async([reply, value = value && *value] {
            if (reply) {
                reply(value);
            }
        });
    };
}

} // namespace

std::shared_ptr<GVDiagnosticsServiceClient> GVDiagnosticsServiceClient::create(const ServiceClientOptions &options,
                                                                               std::string *error) {
    // Nothing is exported, so no CallbackSink is built and the empty client pointer goes unused;
    // this client gets its data through replies alone.
    auto connection =
        ServiceConnection::open(options, GVDiagnosticsServiceName, ServiceConnection::Export::Nothing, {}, error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<GVDiagnosticsServiceClient>(new GVDiagnosticsServiceClient(std::move(connection)));
}

GVDiagnosticsServiceClient::GVDiagnosticsServiceClient(std::unique_ptr<ServiceConnection> connection)
    : fConnection(std::move(connection)) {}
GVDiagnosticsServiceClient::~GVDiagnosticsServiceClient() = default;

void GVDiagnosticsServiceClient::getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) {
    fConnection->callReturning<BusRecords>(
        "GetChipInfo", fConnection->timeout(),
        recordReply(fConnection->queue(), "GetChipInfo", &decodeChipInfo, std::move(reply)));
}

void GVDiagnosticsServiceClient::getPreflightInfo(std::function<void(const std::optional<Dictionary> &)> reply) {
    // Does by hand what recordReply does for records, because decodeDictionary takes a second
    // parameter for its error and does not fit the decode pointer there.
    auto queue = fConnection->queue();
    fConnection->callReturning<BusRecords>("GetPreflightInfo", fConnection->timeout(),
                                           [queue, reply = std::move(reply)](const BusRecords *records) {
                                               std::optional<Dictionary> info;
                                               std::string error;
                                               // No record gives nothing without a log line, one is
                                               // decoded, and two or more are refused as a whole
                                               // instead of taking the first.
                                               if (records && records->size() > 1) {
                                                   error = "more than one element where at most one is allowed";
                                               } else if (records && records->size() == 1) {
                                                   info = decodeDictionary(records->front(), error);
                                               }
                                               if (!error.empty()) {
                                                   clientLog().error("[client] GetPreflightInfo: %s", error);
                                               }
                                               queue->async([reply, info = std::move(info)] {
                                                   if (reply) {
                                                       reply(info);
                                                   }
                                               });
                                           });
}

void GVDiagnosticsServiceClient::hasFailedLumoUpdate(GVBoolReplyBlock reply) {
    // A failed call also answers false here, so false does not prove that no update has failed.
    fConnection->callReturning<bool>("HasFailedLumoUpdate", fConnection->timeout(),
                                     boolReply(fConnection->queue(), std::move(reply)));
}

void GVDiagnosticsServiceClient::sendHelloSync(uint64_t timeoutMs,
                                               std::function<void(const std::optional<GVHelloResponse> &)> reply) {
    // The bus waits timeoutMs longer than the connection's usual limit, because the service is
    // given that number as well. With a usual limit of 5 s and a timeoutMs of 2000 the call fails
    // after 7 s; with 0 the usual limit stands.
    fConnection->callReturning<BusRecords>(
        "SendHelloSync", fConnection->timeout() + std::chrono::milliseconds(timeoutMs),
        recordReply(fConnection->queue(), "SendHelloSync", &decodeHelloResponse, std::move(reply)), timeoutMs);
}

void GVDiagnosticsServiceClient::getPowerStatsSync(
    uint64_t timeoutMs, std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) {
    // Extended as in sendHelloSync; otherwise a long timeoutMs could outlast the bus call that
    // carries it.
    fConnection->callReturning<BusRecords>(
        "GetPowerStatsSync", fConnection->timeout() + std::chrono::milliseconds(timeoutMs),
        recordReply(fConnection->queue(), "GetPowerStatsSync", &decodePowerStats, std::move(reply)), timeoutMs);
}

void GVDiagnosticsServiceClient::triggerLogCollection(int64_t type, GVBoolReplyBlock reply) {
    fConnection->callReturning<bool>("TriggerLogCollection", fConnection->timeout(),
                                     boolReply(fConnection->queue(), std::move(reply)), type);
}

void GVDiagnosticsServiceClient::setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) {
    // Wrapping the block first gives both ways out the same form: the refusal below and the bus
    // answer are each posted to the client's queue.
    auto answer = boolReply(fConnection->queue(), std::move(reply));
    // D-Bus strings must be valid UTF-8, so other bytes are stopped before they reach the message.
    // The refusal answers false and leaves no log line.
    if (!mcc || !isValidUtf8(*mcc)) {
        answer(nullptr);
        return;
    }
    fConnection->callReturning<bool>("SetRegulatoryMcc", fConnection->timeout(), answer, *mcc);
}

void GVDiagnosticsServiceClient::setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry,
                                                         GVBoolReplyBlock reply) {
    auto answer = boolReply(fConnection->queue(), std::move(reply));
    if (!isoCountry || !isValidUtf8(*isoCountry)) {
        answer(nullptr);
        return;
    }
    fConnection->callReturning<bool>("SetRegulatoryIsoCountry", fConnection->timeout(), answer, *isoCountry);
}

void GVDiagnosticsServiceClient::setRegulatoryAccessoryState(const std::optional<Value> &state,
                                                             GVBoolReplyBlock reply) {
    auto answer = boolReply(fConnection->queue(), std::move(reply));
    std::string error;
    // An absent state and one that cannot be encoded end the same way, in false with the error
    // text unused. Unlike a refused dictionary, a refused value is not replaced by an empty one:
    // the call is not sent.
    auto encoded = state ? encodeValue(*state, error) : std::nullopt;
    if (!encoded) {
        answer(nullptr);
        return;
    }
    // The value goes out as a variant, so its type travels along and the service can tell the
    // number 1 from a text.
    fConnection->callReturning<bool>("SetRegulatoryAccessoryState", fConnection->timeout(), answer, *encoded);
}

void GVDiagnosticsServiceClient::setLumoGlobalConfigParams(const std::optional<Dictionary> &params,
                                                           GVBoolReplyBlock reply) {
    auto answer = boolReply(fConnection->queue(), std::move(reply));
    // Only an absent dictionary is refused here. One that is present but cannot be encoded still
    // goes out as empty, and the block then gets the service's answer to that.
    if (!params) {
        answer(nullptr);
        return;
    }
    fConnection->callReturning<bool>("SetLumoGlobalConfigParams", fConnection->timeout(), answer,
                                     outgoing("SetLumoGlobalConfigParams", *params));
}

} // namespace platform::client
