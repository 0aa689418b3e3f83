#pragma once
// The interfaces the services set on a connection, each built from its protocol with the classes
// that may be decoded at each argument position. Every call builds a new interface.

#include <memory>

#include "platform/ipc.h"

// What the daemon calls on a client: the ranging client and the aided client (which adds
// sendDataToPeers:).
std::shared_ptr<platform::ipc::Interface> GVMakeRangingClientInterface();
std::shared_ptr<platform::ipc::Interface> GVMakeAidedRangingClientInterface();

// What the daemon exports on a connection of each service.
std::shared_ptr<platform::ipc::Interface> GVMakeRangingServerInterface();
std::shared_ptr<platform::ipc::Interface> GVMakeBeaconRangingServerInterface();
std::shared_ptr<platform::ipc::Interface> GVMakeAidedRangingServerInterface();
std::shared_ptr<platform::ipc::Interface> GVMakeCompanionRangingServerInterface();
std::shared_ptr<platform::ipc::Interface> GVMakeDiagnosticsServerInterface();
