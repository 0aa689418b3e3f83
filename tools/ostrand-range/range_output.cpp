/*
 * Checks the command line into a settings struct, turns solutions into text or JSON, and waits for
 * a service name to appear on the bus. The functions share no state and print nothing themselves:
 * parsing hands back its reason through a string, the formatters return theirs, and the caller
 * chooses the stream. A peer address stays a 64-bit number from parsing until it is converted to
 * bytes for the service.
 */
#include "range_output.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/format.h"
#include "sim/scenario.h"

namespace {

// The whole text must be a finite number. strtod stops at the first character it cannot use, so
// "5s" leaves the end pointer short of the end and is refused; "inf" and the overflowing "1e999"
// fail the finite test.
std::optional<double> number(const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Both results are seven characters wide for ordinary angles, so the columns after them stay in
// line.
std::string angle(bool valid, double degrees) { return valid ? platform::format("%7.1f", degrees) : "      -"; }

} // namespace

// Reads from left to right, so a repeated option overrides the earlier one. The error string is
// written only on failure and must not be null.
std::optional<RangeArguments> parseRangeArguments(const std::vector<std::string> &arguments, std::string *error) {
    RangeArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &option = arguments[i];
        if (option == "--raw") {
            parsed.raw = true;
            continue;
        }
        if (option == "--json") {
            parsed.json = true;
            continue;
        }
        // Unknown options are refused before a value is looked for, so they are reported as
        // unknown and not as lacking a value. An option added to the branches below must be listed
        // here too.
        if (option != "--bus" && option != "--peer" && option != "--role" && option != "--seconds" &&
            option != "--scenario" && option != "--ready-timeout") {
            *error = "unknown argument " + option;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            *error = option + " needs a value";
            return std::nullopt;
        }
        // Advancing the index consumes the value, whatever it looks like: in "--scenario --raw"
        // the second word is the file name.
        const std::string &value = arguments[++i];
        if (option == "--bus") {
            parsed.bus = platform::ipc::BusAddress::parse(value);
        } else if (option == "--peer") {
            parsed.peer = sim::parseMacAddress(value);
            if (!parsed.peer) {
                *error = "--peer takes a MAC address such as 02:00:00:00:00:01";
                return std::nullopt;
            }
        } else if (option == "--role") {
            if (value == "0" || value == "initiator") {
                parsed.role = 0;
            } else if (value == "1" || value == "responder") {
                parsed.role = 1;
            } else {
                *error = "--role takes initiator (0) or responder (1)";
                return std::nullopt;
            }
        } else if (option == "--scenario") {
            parsed.scenario = value;
        } else {
            // Only --seconds and --ready-timeout get this far. Zero is refused, so running without
            // a limit is asked for by leaving --seconds out.
            const std::optional<double> seconds = number(value);
            if (!seconds || *seconds <= 0) {
                *error = option + " takes a positive number of seconds";
                return std::nullopt;
            }
            if (option == "--seconds") {
                parsed.seconds = seconds;
            } else {
                parsed.readyTimeout = *seconds;
            }
        }
    }
    return parsed;
}

platform::Data lumoAddressBytes(uint64_t mac) {
    platform::Data bytes(8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i takes bits 8i to 8i+7. For 02:00:00:00:00:01, the number 0x020000000001, the
        // bytes are 01 00 00 00 00 02 00 00; the upper two are zero for a 48-bit address.
        bytes[i] = static_cast<uint8_t>(mac >> (8 * i));
    }
    return bytes;
}

std::string solutionLine(const GVLumoSolution &s) {
    // Range and its uncertainty have no validity flag here and are printed as they are. A variant
    // other than the fused one is shown as raw.
    return platform::format("%12.3f  %s  %7.3f m ± %.3f  az %s  el %s  fov %.2f  rssi %s  %s", s.hostAbsTime_sec,
                            sim::formatMacAddress(s.macAddr), s.range_m, s.rangeUnc_m, angle(s.azValid, s.az_deg),
                            angle(s.elValid, s.el_deg), s.fovConfidence,
                            s.soiRssiValid ? platform::format("%6.1f dBm", s.soiRssi_dBm) : std::string("     -"),
                            s.variant == GVLumoSolutionSensorFused ? "fused" : "raw");
}

std::string solutionJson(const GVLumoSolution &s) {
    // The ordered type keeps the members in the order written. Angles and RSSI are included even
    // when their flags are false, so a reader must check the flags first.
    const nlohmann::ordered_json object{
        {"variant", s.variant},
        {"macAddr", s.macAddr},
        {"hostAbsTime_sec", s.hostAbsTime_sec},
        {"hostContTimeValid", s.hostContTimeValid},
        {"hostContTime_sec", s.hostContTime_sec},
        {"range_m", s.range_m},
        {"rangeUnc_m", s.rangeUnc_m},
        {"azValid", s.azValid},
        {"elValid", s.elValid},
        {"az_deg", s.az_deg},
        {"el_deg", s.el_deg},
        {"azUnc_deg", s.azUnc_deg},
        {"elUnc_deg", s.elUnc_deg},
        {"fovConfidence", s.fovConfidence},
        {"soiRssiValid", s.soiRssiValid},
        {"soiRssi_dBm", s.soiRssi_dBm},
        {"antennaType", s.antennaType},
    };
    return object.dump();
}

bool waitForBusName(const platform::ipc::BusAddress &bus, const std::string &name, double timeoutSeconds,
                    std::chrono::milliseconds pause) {
    // Fixed before connecting, so the time spent opening the bus counts towards the timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(timeoutSeconds));
    try {
        const std::unique_ptr<sdbus::IConnection> connection = platform::ipc::openBusConnection(bus);
        const auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        for (;;) {
            bool owned = false;
            // NameHasOwner only asks; it does not make the bus start the service.
            daemon->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owned);
            if (owned) {
                return true;
            }
            // Tested after the query, so the bus is asked at least once however short the timeout.
            // The pause is not shortened near the end, so the wait can overrun by about one pause.
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(pause);
        }
    } catch (const sdbus::Error &) {
        // A bus error ends the wait at once without another try, so false can come well before the
        // timeout.
        return false;
    }
}
