/*
 * Builds the interface descriptions for the daemon's client and server protocols, naming the
 * classes admitted in arguments and replies that carry objects. A row consists of the classes, a
 * selector, an argument index counted from 0, and a flag that is true for the reply and false for
 * the call itself. Two helpers add the rows that several interfaces share. A change to a method's
 * object arguments has to be matched in its row here.
 */
#include "GVServiceInterfaces.h"

#include <string>
#include <vector>

#include "platform/client/GVClientTypes.h"
#include "platform/client/GVProtocols.h"

namespace {

using platform::ipc::Interface;
namespace classes = platform::ipc::classes;

// The argument itself is a device; the data class is listed for what a device carries inside it.
const std::vector<std::string> kDevice{GVRemoteDeviceClass, classes::kData};
// The dictionary is the options argument itself, and the other classes are for the values in it,
// such as the number that gives the ranging role.
const std::vector<std::string> kOptions{classes::kDictionary, classes::kArray, classes::kNumber, classes::kString};
// Wider than the options list by one class, since data is admitted as well.
const std::vector<std::string> kPlistValues{classes::kDictionary, classes::kData, classes::kString, classes::kArray,
                                            classes::kNumber};

// The starting point for servers whose clients introduce themselves. The client information is a
// dictionary, and numbers and strings are admitted for its entries, such as the pid and the
// process name.
std::shared_ptr<Interface> serverInterface(std::shared_ptr<const platform::ipc::Protocol> protocol) {
    auto interface = Interface::withProtocol(std::move(protocol));
    interface->setClasses({classes::kDictionary, classes::kNumber, classes::kString},
                          gvselector::kConnectWithClientInfo, 0, false);
    return interface;
}

// Rows common to the plain and the aided client protocol. The service state and request status
// callbacks need none, because they carry plain integers.
void setClientRows(Interface &interface) {
    interface.setClasses({classes::kArray, GVLumoSolutionClass}, gvselector::kDidReceiveNewSolutions, 0, false);
    interface.setClass(classes::kError, gvselector::kDidFailWithError, 0, false);
    interface.setClasses(kDevice, gvselector::kRemoteDeviceDidChangeState, 0, false);
}

} // namespace

std::shared_ptr<Interface> GVMakeRangingClientInterface() {
    auto interface = Interface::withProtocol(GVRangingClientProtocol::protocol());
    setClientRows(*interface);
    return interface;
}

std::shared_ptr<Interface> GVMakeAidedRangingClientInterface() {
    auto interface = Interface::withProtocol(GVAidedRangingClientProtocol::protocol());
    setClientRows(*interface);
    interface->setClass(classes::kData, gvselector::kSendDataToPeers, 0, false);
    return interface;
}

std::shared_ptr<Interface> GVMakeRangingServerInterface() {
    auto interface = serverInterface(GVRangingServerProtocol::protocol());
    // The indexes follow the parameter order of configureForP2PRanging: the device is 0 and the
    // options are 1. Start and stop take a device as their one object argument besides the reply
    // block.
    interface->setClasses(kDevice, gvselector::kConfigureForP2PRanging, 0, false);
    interface->setClasses(kOptions, gvselector::kConfigureForP2PRanging, 1, false);
    interface->setClasses(kDevice, gvselector::kStartP2PRanging, 0, false);
    interface->setClasses(kDevice, gvselector::kStopP2PRanging, 0, false);
    return interface;
}

std::shared_ptr<Interface> GVMakeBeaconRangingServerInterface() {
    auto interface = serverInterface(GVBeaconRangingProtocol::protocol());
    interface->setClasses({classes::kDictionary, classes::kString, classes::kNumber, classes::kArray},
                          gvselector::kStartBeaconing, 1, false);
    // A collection needs its element class in the row too, so the array is listed together with
    // the device class, as the solutions row does with its own elements.
    interface->setClasses({classes::kArray, GVRemoteDeviceClass}, gvselector::kPushBeaconWhitelist, 0, false);
    return interface;
}

std::shared_ptr<Interface> GVMakeAidedRangingServerInterface() {
    auto interface = serverInterface(GVAidedRangingServerProtocol::protocol());
    interface->setClasses(kOptions, gvselector::kRunWithConfiguration, 0, false);
    // This row describes the reply: the data is what the client gets back from its request, while
    // the other rows here describe what the client sends.
    interface->setClass(classes::kData, gvselector::kRequestInitialCollaborationData, 0, true);
    // The data comes first and the device second here, the reverse of the methods that take a
    // device at index 0.
    interface->setClass(classes::kData, gvselector::kReceivedData, 0, false);
    interface->setClasses(kDevice, gvselector::kReceivedData, 1, false);
    return interface;
}

std::shared_ptr<Interface> GVMakeCompanionRangingServerInterface() {
    auto interface = serverInterface(GVCompanionRangingServerProtocol::protocol());
    interface->setClasses(kDevice, gvselector::kConfigureForCompanionRanging, 0, false);
    interface->setClasses(kOptions, gvselector::kConfigureForCompanionRanging, 1, false);
    interface->setClasses(kDevice, gvselector::kStartCompanionRanging, 0, false);
    // Starting takes options in this protocol, unlike the peer-to-peer start, so a second row is
    // needed.
    interface->setClasses(kOptions, gvselector::kStartCompanionRanging, 1, false);
    interface->setClasses(kDevice, gvselector::kStopCompanionRanging, 0, false);
    return interface;
}

std::shared_ptr<Interface> GVMakeDiagnosticsServerInterface() {
    // Made directly from the protocol and not through serverInterface, so no row for
    // connectWithClientInfo is added.
    auto interface = Interface::withProtocol(GVDiagnosticsServerProtocol::protocol());
    interface->setClass(GVHelloResponseClass, gvselector::kSendHelloSync, 0, true);
    interface->setClass(GVChipInfoClass, gvselector::kGetChipInfo, 0, true);
    interface->setClass(GVGetPowerStatsResponseClass, gvselector::kGetPowerStatsSync, 0, true);
    interface->setClasses(kPlistValues, gvselector::kGetPreflightInfo, 0, true);
    // The one row here for something the client sends; the four above describe replies.
    interface->setClasses(kPlistValues, gvselector::kSetLumoGlobalConfigParams, 0, false);
    return interface;
}
