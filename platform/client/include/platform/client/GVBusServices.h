// The services the daemon serves on the bus, each under its name with the protocol it exports:
// what platform::ipc::DBusBackendOptions::services takes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ipc.h"

std::map<std::string, std::shared_ptr<const platform::ipc::Protocol>> GVBusServices();
