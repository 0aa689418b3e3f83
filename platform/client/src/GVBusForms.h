// The bus form of each protocol: the daemon's side of the server protocols (the members of the
// committed XML, decoded and routed to the connection's exported object) and the daemon's
// proxies of the client protocols (no-reply calls to the client's object).
#pragma once

#include <memory>

#include "platform/ipc_dbus.h"

namespace platform::client::busform {

using ExportFn = std::unique_ptr<ipc::DBusExport> (*)(sdbus::IObject &, ipc::DBusRouter &);
using ProxyFn = std::shared_ptr<ipc::Object> (*)(std::shared_ptr<ipc::DBusPeer>);

std::unique_ptr<ipc::DBusExport> exportRanging(sdbus::IObject &object, ipc::DBusRouter &router);
std::unique_ptr<ipc::DBusExport> exportBeacon(sdbus::IObject &object, ipc::DBusRouter &router);
std::unique_ptr<ipc::DBusExport> exportAided(sdbus::IObject &object, ipc::DBusRouter &router);
std::unique_ptr<ipc::DBusExport> exportCompanion(sdbus::IObject &object, ipc::DBusRouter &router);
std::unique_ptr<ipc::DBusExport> exportDiagnostics(sdbus::IObject &object, ipc::DBusRouter &router);

std::shared_ptr<ipc::Object> rangingClientProxy(std::shared_ptr<ipc::DBusPeer> peer);
std::shared_ptr<ipc::Object> aidedRangingClientProxy(std::shared_ptr<ipc::DBusPeer> peer);

} // namespace platform::client::busform
