/*
 * Turns a text setting into a bus address, opens the connection for it, and derives a service's
 * object path from its name.
 */
#include "platform/ipc_dbus.h"

namespace platform::ipc {

BusAddress BusAddress::parse(const std::string &text) {
    if (text == "session") {
        return session();
    }
    if (text == "system") {
        return system();
    }
    // Text other than the two keywords is taken as an address as is, without checking its form.
    return at(text);
}

std::unique_ptr<sdbus::IConnection> openBusConnection(const BusAddress &address) {
    switch (address.kind) {
    case BusAddress::Kind::System:
        return sdbus::createSystemBusConnection();
    case BusAddress::Kind::Address:
        return sdbus::createSessionBusConnectionWithAddress(address.address);
    case BusAddress::Kind::Session:
        break;
    }
    return sdbus::createSessionBusConnection();
}

std::string busObjectPath(const std::string &serviceName) {
    std::string path = "/" + serviceName;
    // For example org.example.Files gives /org/example/Files.
    for (char &c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    return path;
}

} // namespace platform::ipc
