#pragma once
// What ostrand-range takes and prints: its arguments, and a line or a JSON object per solution.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/GVClientTypes.h"
#include "platform/ipc_dbus.h"

struct RangeArguments {
    platform::ipc::BusAddress bus = platform::ipc::BusAddress::system();
    std::optional<uint64_t> peer; // none: the scenario's first peer
    std::optional<std::string> scenario;
    int32_t role = 0; // 0 initiator, 1 responder
    bool raw = false;
    std::optional<double> seconds; // none: until interrupted
    double readyTimeout = 10;
    bool json = false;
};

// None, with the reason in `error`, for arguments it does not take.
std::optional<RangeArguments> parseRangeArguments(const std::vector<std::string> &arguments, std::string *error);

// The peer's Lumo MAC address as the daemon reads it: least significant byte first, 8 bytes.
platform::Data lumoAddressBytes(uint64_t mac);

// Waits, within the timeout, until the name has an owner on the bus, asking again after each
// pause; false when it has none by then or the bus cannot be reached.
bool waitForBusName(const platform::ipc::BusAddress &bus, const std::string &name, double timeoutSeconds,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(20));

// "time peer range ± uncertainty az el fov rssi variant", "-" for what is not valid.
std::string solutionLine(const GVLumoSolution &solution);
// One JSON object, its members named as the solution's fields.
std::string solutionJson(const GVLumoSolution &solution);
