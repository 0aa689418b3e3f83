/*
 * Passes ranging callbacks to a client object held by weak pointer, so the forwarder does not keep
 * its client alive. Each method locks the pointer for the length of one call, which stops the
 * client from being destroyed while the callback runs, and drops the callback if the client is
 * already gone. Optional callbacks also ask respondsTo first.
 */
#include "GVRangingClientExportedObject.h"

GVRangingClientExportedObject::GVRangingClientExportedObject(std::weak_ptr<GVRangingClientProtocol> rangingClient)
    : fRangingClient(std::move(rangingClient)) {}

void GVRangingClientExportedObject::didFailWithError(const platform::ErrorValue &error) {
    if (auto client = fRangingClient.lock()) {
        client->didFailWithError(error);
    }
}

void GVRangingClientExportedObject::rangingServiceDidUpdateState(uint64_t state) {
    if (auto client = fRangingClient.lock()) {
        client->rangingServiceDidUpdateState(state);
    }
}

void GVRangingClientExportedObject::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    if (auto client = fRangingClient.lock();
        client && client->respondsTo(GVRangingClientCallbackDidReceiveNewSolutions)) {
        client->didReceiveNewSolutions(solutions);
    }
}

void GVRangingClientExportedObject::rangingRequestDidUpdateStatus(uint64_t status) {
    if (auto client = fRangingClient.lock();
        client && client->respondsTo(GVRangingClientCallbackRangingRequestDidUpdateStatus)) {
        client->rangingRequestDidUpdateStatus(status);
    }
}

void GVRangingClientExportedObject::remoteDevice(const GVRemoteDevice &device, int64_t state) {
    if (auto client = fRangingClient.lock();
        client && client->respondsTo(GVRangingClientCallbackRemoteDeviceDidChangeState)) {
        client->remoteDevice(device, state);
    }
}

void GVRangingClientExportedObject::sendDataToPeers(const platform::Data &data) {
    // One cast covers both conditions: an expired pointer locks to null and casts to null, and a
    // live client without the aided protocol casts to null too.
    if (auto client = std::dynamic_pointer_cast<GVAidedRangingClientProtocol>(fRangingClient.lock())) {
        client->sendDataToPeers(data);
    }
}
