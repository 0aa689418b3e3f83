// A scenario: what the simulated world does, read from JSON (docs/scenario.md). The default one
// (sim/scenarios/default.json) is built into the library. Parsing checks every key and value;
// anything it does not know is refused with a ScenarioError naming the JSON pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_type.h"
#include "platform/value.h"
#include "sim/geometry.h"

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    ScenarioError(std::string pointer, const std::string &message)
        : std::runtime_error("scenario: " + (pointer.empty() ? std::string("/") : pointer) + ": " + message),
          fPointer(std::move(pointer)) {}
    const std::string &pointer() const { return fPointer; }

private:
    std::string fPointer;
};

// Keyframes in scenario seconds, in time order; values between them are interpolated linearly,
// before the first and after the last they hold.
struct Keyframe {
    double time = 0;
    double value = 0;
};
struct PositionKeyframe {
    double time = 0;
    Vec3 position;
};

// A timed change of a boolean state, in time order; the state holds until the next one.
struct Switch {
    double time = 0;
    bool on = false;
};

struct Noise {
    double rangeM = 0.03;
    double pdoaDeg = 3;
    double aoaDeg = 2;
    double rssiDb = 1;
};

struct DeviceSection {
    std::optional<platform::DeviceType> type; // absent: the device settings'
    std::vector<Keyframe> yaw;                // degrees
    std::vector<Keyframe> pitch;
    std::vector<Keyframe> roll;
    std::vector<PositionKeyframe> position;
    bool motionAvailable = true;
};

struct Peer {
    uint64_t mac = 0;
    std::vector<PositionKeyframe> path;
    std::vector<Switch> inSight; // {0, true} unless the scenario says otherwise
};

struct SimEntry {
    double time = 0;
    int slot = 0;                   // 0 or 1
    std::optional<std::string> mcc; // absent: no SIM, or no service, in that slot from then on
    std::optional<std::string> mnc;
};
struct TelephonySection {
    bool helperService = true; // whether the telephony helper service is there at all
    std::vector<SimEntry> sims;
};

struct LocationFix {
    double time = 0;
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracyM = 10;
    std::optional<double> altitudeM;
    std::optional<double> verticalAccuracyM; // absent: the horizontal one with an altitude, else -1
    int fixType = 0;                         // the platform's fix type: 1-3 satellite fixes
    std::optional<double> groundAltitudeM;   // a ground-altitude estimate
    double groundUncertaintyM = 10;
};

// What the device's compass reads: the magnetic declination (east positive), which separates the
// magnetic heading from the true one, and the heading accuracy it reports.
struct CompassSection {
    double declinationDeg = 0;
    double headingAccuracyDeg = 5;
};
struct LocationSection {
    int authorization = 3;
    std::vector<LocationFix> fixes;
};

struct BatteryCaseEntry {
    double time = 0;
    bool attached = false;
    std::optional<std::string> model; // absent: the device's own case model
};

struct BluetoothSection {
    int powerState = 5;                          // 0-5
    std::optional<std::vector<uint8_t>> address; // absent: none
    double addressRollS = 0;                     // 0: the address never rolls
    struct RangingState {
        double time = 0;
        int state = 0; // 0-3
    };
    std::vector<RangingState> rangingStates;
    unsigned failingEnables = 0; // this many enables fail before one succeeds
};

struct CoexEntry {
    double time = 0;
    int64_t message = 0;
    platform::Dictionary fields;
};

// One fault to inject at a scenario time. Which arguments a kind takes is in the fault table of
// the world (docs/scenario.md lists them); hex strings arrive as data.
struct Fault {
    double time = 0;
    std::string kind;
    platform::Dictionary args;
};

struct Scenario {
    uint64_t seed = 1;
    double loopS = 0; // motion repeats with this period; 0: no loop
    double maxRangeM = 30;
    Noise noise;
    DeviceSection device;
    std::vector<Peer> peers;
    TelephonySection telephony;
    LocationSection location;
    CompassSection compass;
    std::vector<Switch> airplaneMode;
    std::vector<BatteryCaseEntry> batteryCase;
    BluetoothSection bluetooth;
    std::vector<CoexEntry> coex;
    std::vector<Fault> faults;

    // Each throws ScenarioError.
    static Scenario parse(std::string_view text);
    static Scenario load(const std::string &path); // a regular file of at most kMaxFileSize bytes
    static Scenario defaults();

    static constexpr size_t kMaxFileSize = 4 << 20;
};

// The built-in default scenario's text.
std::string_view defaultScenarioText();

// "02:00:00:00:00:01" (six or eight bytes) as the number it spells, most significant byte first.
std::optional<uint64_t> parseMacAddress(std::string_view text);
std::string formatMacAddress(uint64_t mac);

// Interpolation over keyframes; an empty list gives `otherwise`.
double valueAt(const std::vector<Keyframe> &frames, double time, double otherwise = 0);
Vec3 positionAt(const std::vector<PositionKeyframe> &frames, double time);
bool stateAt(const std::vector<Switch> &switches, double time, bool otherwise);

} // namespace sim
