/*
 * Turns scenario JSON into a checked Scenario and looks up values in its timed lists. load reads a
 * regular file and parse decodes its text; fromDocument then walks the document through Node,
 * which pairs a JSON value with its pointer so that a ScenarioError can name the spot. The first
 * error throws, so a caller gets a whole Scenario or none. An absent optional key leaves the
 * field's default, while an unknown key is refused. valueAt, positionAt and stateAt take a time
 * and rely on the order that timedList enforces.
 */
#include "sim/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "scenario_faults.h"

namespace sim {

namespace {

using json = nlohmann::json;

// Applies to each array read through Node::elements, before any nodes are built for its entries.
constexpr size_t kMaxListLength = 100000;
// Bounds the recursion of toValue, whose depth is otherwise set by the document.
constexpr int kMaxFieldDepth = 16;

// In a JSON pointer a slash separates tokens and a tilde starts an escape, so "a/b~c" becomes
// "a~1b~0c". Working character by character keeps it from escaping its own output.
std::string escapePointerToken(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// A value of the document with its JSON pointer, for the error that names it.
class Node {
public:
    // Keeps a reference to the value, so the document must outlive the node, and a temporary must
    // not be passed.
    Node(const json &value, std::string pointer) : fValue(value), fPointer(std::move(pointer)) {}

    const json &value() const { return fValue; }
    const std::string &pointer() const { return fPointer; }
    [[noreturn]] void fail(const std::string &message) const { throw ScenarioError(fPointer, message); }

    // An object whose keys are all among `allowed`.
    void expectObject(std::initializer_list<std::string_view> allowed) const {
        if (!fValue.is_object()) {
            fail("expected an object");
        }
        for (const auto &[key, member] : fValue.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                // The pointer names the offending key itself, not the object around it.
                Node(member, fPointer + "/" + escapePointerToken(key)).fail("unknown key");
            }
        }
    }
    // nlohmann's find returns end() for a value that is not an object, which would read as an
    // absent key. Callers therefore check for an object first.
    std::optional<Node> member(std::string_view key) const {
        auto it = fValue.find(key);
        if (it == fValue.end()) {
            return std::nullopt;
        }
        return Node(*it, fPointer + "/" + escapePointerToken(key));
    }
    // The error points at the object, since a missing key has no value to point at.
    Node required(std::string_view key) const {
        auto m = member(key);
        if (!m) {
            fail("missing key \"" + std::string(key) + "\"");
        }
        return *m;
    }
    // Each entry's pointer ends in its index, as in "/peers/0".
    std::vector<Node> elements() const {
        if (!fValue.is_array()) {
            fail("expected an array");
        }
        if (fValue.size() > kMaxListLength) {
            fail("more than " + std::to_string(kMaxListLength) + " entries");
        }
        std::vector<Node> out;
        for (size_t i = 0; i < fValue.size(); ++i) {
            out.emplace_back(fValue[i], fPointer + "/" + std::to_string(i));
        }
        return out;
    }

    // Both bounds are inclusive. The test for a finite value is needed because the default bounds
    // are themselves infinite.
    double number(double min = -INFINITY, double max = INFINITY) const {
        if (!fValue.is_number()) {
            fail("expected a number");
        }
        const double v = fValue.get<double>();
        if (!std::isfinite(v) || v < min || v > max) {
            fail("out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]");
        }
        return v;
    }
    // Accepts integer literals only: nlohmann stores 5.0 as floating point, so it is refused. A
    // literal such as 5 is stored unsigned and compared with max in that form, because casting
    // first could turn a value above INT64_MAX negative.
    int64_t integer(int64_t min, int64_t max) const {
        if (fValue.is_number_unsigned()) {
            const auto v = fValue.get<uint64_t>();
            if (v > static_cast<uint64_t>(max)) {
                fail("out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]");
            }
            return static_cast<int64_t>(v);
        }
        if (!fValue.is_number_integer()) {
            fail("expected an integer");
        }
        const auto v = fValue.get<int64_t>();
        if (v < min || v > max) {
            fail("out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]");
        }
        return v;
    }
    // Covers the full 64-bit range, half of which integer cannot return. A negative or fractional
    // literal fails.
    uint64_t unsignedInteger() const {
        if (!fValue.is_number_unsigned()) {
            fail("expected an unsigned integer");
        }
        return fValue.get<uint64_t>();
    }
    bool boolean() const {
        if (!fValue.is_boolean()) {
            fail("expected true or false");
        }
        return fValue.get<bool>();
    }
    std::string string() const {
        if (!fValue.is_string()) {
            fail("expected a string");
        }
        return fValue.get<std::string>();
    }
    // A time is any finite number of seconds from 0 up.
    double time() const { return number(0); }

private:
    const json &fValue;
    std::string fPointer;
};

// Lists of timed entries must come in time order.
template <class T> void requireTimeOrder(const Node &list, const std::vector<T> &entries) {
    // Equal times pass and keep their order in the list. Times 2, 5, 5 are accepted, while 2, 5, 4
    // fail with a pointer ending in "/2/time".
    for (size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].time < entries[i - 1].time) {
            Node(list.value()[i], list.pointer() + "/" + std::to_string(i) + "/time")
                .fail("earlier than the entry before it");
        }
    }
}

// Parses all entries before checking their order, so a malformed entry is reported ahead of a
// misplaced one. An empty list passes; callers that need an entry test for that themselves.
template <class T, class F> std::vector<T> timedList(const Node &list, F &&parseEntry) {
    std::vector<T> entries;
    for (const Node &entry : list.elements()) {
        entries.push_back(parseEntry(entry));
    }
    requireTimeOrder(list, entries);
    return entries;
}

// Angles may go past a full turn because valueAt blends them as plain numbers: 350 to 370 turns
// onward through 360, whereas 350 to 10 goes back by way of 180.
std::vector<Keyframe> angleKeyframes(const Node &list) {
    auto frames = timedList<Keyframe>(list, [](const Node &n) {
        n.expectObject({"time", "deg"});
        return Keyframe{n.required("time").time(), n.required("deg").number(-3600, 3600)};
    });
    // A list that is given must hold a keyframe; to keep a field's default, leave out its key.
    if (frames.empty()) {
        list.fail("expected at least one keyframe");
    }
    return frames;
}

// Reads x, y and z from the keyframe object itself, next to its time, so the caller must have
// checked the object's keys.
Vec3 position(const Node &n) {
    return {n.required("x").number(-1e6, 1e6), n.required("y").number(-1e6, 1e6), n.required("z").number(-1e6, 1e6)};
}

std::vector<PositionKeyframe> positionKeyframes(const Node &list) {
    auto frames = timedList<PositionKeyframe>(list, [](const Node &n) {
        n.expectObject({"time", "x", "y", "z"});
        return PositionKeyframe{n.required("time").time(), position(n)};
    });
    if (frames.empty()) {
        list.fail("expected at least one keyframe");
    }
    return frames;
}

// A boolean state: either constant, or a list of {"time", <key>} changes.
std::vector<Switch> switches(const Node &n, const char *key) {
    // A plain true or false becomes a single change at time 0, so readers of the list deal with
    // one form only.
    if (n.value().is_boolean()) {
        return {Switch{0, n.boolean()}};
    }
    // An empty list is accepted; stateAt then returns the default its caller passes.
    return timedList<Switch>(n, [key](const Node &entry) {
        entry.expectObject({"time", key});
        return Switch{entry.required("time").time(), entry.required(key).boolean()};
    });
}

// Reads pairs of hex digits. Separators may stand before, between or after pairs, but not inside
// one: with ":" allowed, "0a:1B" gives the bytes 10 and 27, while "0:a1" fails. Text without
// digits gives no bytes.
std::vector<uint8_t> hexBytes(const Node &n, std::string_view separators, size_t maxBytes) {
    const std::string text = n.string();
    std::vector<uint8_t> bytes;
    size_t i = 0;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        // std::tolower is undefined for a negative char, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    while (i < text.size()) {
        if (separators.find(text[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        // The length test comes first to keep i + 1 inside the text; a single digit left at the
        // end fails here.
        if (i + 1 >= text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0) {
            n.fail("expected hexadecimal bytes");
        }
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
        i += 2;
        // Testing after each byte stops an overlong text at the first byte past the limit.
        if (bytes.size() > maxBytes) {
            n.fail("more than " + std::to_string(maxBytes) + " bytes");
        }
    }
    return bytes;
}

// Recurses into arrays and objects with depth + 1. The outermost value has depth 0, so values up
// to 16 levels below it are accepted and one at level 17 fails.
platform::Value toValue(const Node &n, int depth) {
    if (depth > kMaxFieldDepth) {
        n.fail("nested too deeply");
    }
    const json &v = n.value();
    if (v.is_null()) {
        return platform::Value();
    }
    if (v.is_boolean()) {
        return platform::Value(v.get<bool>());
    }
    // is_number_integer also holds for unsigned values. The second test leaves those to the next
    // branch, where a value above INT64_MAX fails instead of wrapping.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        return platform::Value(v.get<int64_t>());
    }
    if (v.is_number_unsigned()) {
        return platform::Value(static_cast<int64_t>(n.integer(0, INT64_MAX)));
    }
    if (v.is_number()) {
        return platform::Value(n.number());
    }
    if (v.is_string()) {
        return platform::Value(v.get<std::string>());
    }
    if (v.is_array()) {
        platform::Array array;
        for (const Node &element : n.elements()) {
            array.push_back(toValue(element, depth + 1));
        }
        return platform::Value(std::move(array));
    }
    // Only an object is left once the tests above have failed.
    platform::Dictionary dictionary;
    for (const auto &[key, member] : v.items()) {
        dictionary[key] = toValue(Node(member, n.pointer() + "/" + escapePointerToken(key)), depth + 1);
    }
    return platform::Value(std::move(dictionary));
}

// Null is accepted and means no code. The result stays text so that leading zeros survive: "01"
// and "001" remain different.
std::optional<std::string> digits(const Node &n, size_t minLength, size_t maxLength) {
    if (n.value().is_null()) {
        return std::nullopt;
    }
    const std::string text = n.string();
    if (text.size() < minLength || text.size() > maxLength ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        n.fail("expected " + std::to_string(minLength) + "-" + std::to_string(maxLength) + " decimal digits");
    }
    return text;
}

void parseDevice(const Node &n, DeviceSection &device) {
    n.expectObject({"type", "yaw", "pitch", "roll", "position", "motionAvailable"});
    if (auto type = n.member("type")) {
        // The match is exact, so "w301" in lower case is refused.
        const std::string name = type->string();
        if (name == "W301") {
            device.type = platform::DeviceType::W301;
        } else if (name == "M521") {
            device.type = platform::DeviceType::M521;
        } else if (name == "M531") {
            device.type = platform::DeviceType::M531;
        } else {
            type->fail("expected \"W301\", \"M521\" or \"M531\"");
        }
    }
    if (auto m = n.member("yaw")) {
        device.yaw = angleKeyframes(*m);
    }
    if (auto m = n.member("pitch")) {
        device.pitch = angleKeyframes(*m);
    }
    if (auto m = n.member("roll")) {
        device.roll = angleKeyframes(*m);
    }
    if (auto m = n.member("position")) {
        device.position = positionKeyframes(*m);
    }
    if (auto m = n.member("motionAvailable")) {
        device.motionAvailable = m->boolean();
    }
}

std::vector<Peer> parsePeers(const Node &list) {
    std::vector<Peer> peers;
    std::set<uint64_t> seen;
    for (const Node &n : list.elements()) {
        n.expectObject({"mac", "path", "los"});
        Peer peer;
        const Node mac = n.required("mac");
        auto address = parseMacAddress(mac.string());
        if (!address) {
            mac.fail("expected a MAC address such as 02:00:00:00:00:01");
        }
        // Compares the numeric addresses, so a repeat written in the other letter case is caught
        // too.
        if (!seen.insert(*address).second) {
            mac.fail("a second peer with this address");
        }
        peer.mac = *address;
        peer.path = positionKeyframes(n.required("path"));
        // Without a "los" key the peer is in sight from time 0. A given list replaces this entry
        // instead of adding to it, so nothing here covers the time before its first change.
        peer.inSight = {Switch{0, true}};
        if (auto los = n.member("los")) {
            peer.inSight = switches(*los, "inSight");
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

void parseTelephony(const Node &n, TelephonySection &telephony) {
    n.expectObject({"helperService", "sims"});
    if (auto m = n.member("helperService")) {
        telephony.helperService = m->boolean();
    }
    if (auto m = n.member("sims")) {
        telephony.sims = timedList<SimEntry>(*m, [](const Node &entry) {
            entry.expectObject({"time", "slot", "mcc", "mnc"});
            SimEntry sim;
            sim.time = entry.required("time").time();
            sim.slot = static_cast<int>(entry.required("slot").integer(0, 1));
            // A null code makes an entry that takes the slot out of service from its time until a
            // later entry brings a code.
            if (auto mcc = entry.member("mcc")) {
                sim.mcc = digits(*mcc, 3, 3);
            }
            if (auto mnc = entry.member("mnc")) {
                sim.mnc = digits(*mnc, 2, 3);
            }
            return sim;
        });
    }
}

void parseLocation(const Node &n, LocationSection &location) {
    n.expectObject({"authorization", "fixes"});
    if (auto m = n.member("authorization")) {
        location.authorization = static_cast<int>(m->integer(0, 4));
    }
    if (auto m = n.member("fixes")) {
        location.fixes = timedList<LocationFix>(*m, [](const Node &entry) {
            entry.expectObject({"time", "latitude", "longitude", "accuracyM", "altitudeM", "verticalAccuracyM",
                                "fixType", "groundAltitudeM", "groundUncertaintyM"});
            // Time and coordinates are required; each further key that is present overrides a
            // default of LocationFix.
            LocationFix fix;
            fix.time = entry.required("time").time();
            fix.latitude = entry.required("latitude").number(-90, 90);
            fix.longitude = entry.required("longitude").number(-180, 180);
            if (auto a = entry.member("accuracyM")) {
                fix.horizontalAccuracyM = a->number(0, 1e7);
            }
            if (auto a = entry.member("altitudeM")) {
                fix.altitudeM = a->number(-1e5, 1e5);
            }
            if (auto a = entry.member("verticalAccuracyM")) {
                fix.verticalAccuracyM = a->number(-1, 1e7);
            }
            if (auto a = entry.member("fixType")) {
                fix.fixType = static_cast<int>(a->integer(0, 255));
            }
            if (auto a = entry.member("groundAltitudeM")) {
                fix.groundAltitudeM = a->number(-1e5, 1e5);
            }
            if (auto a = entry.member("groundUncertaintyM")) {
                fix.groundUncertaintyM = a->number(0, 1e7);
            }
            return fix;
        });
    }
}

std::vector<BatteryCaseEntry> parseBatteryCase(const Node &list) {
    return timedList<BatteryCaseEntry>(list, [](const Node &entry) {
        entry.expectObject({"time", "attached", "model"});
        // Each entry starts afresh, so a model that is left out is not carried over from the entry
        // before.
        BatteryCaseEntry e;
        e.time = entry.required("time").time();
        e.attached = entry.required("attached").boolean();
        if (auto model = entry.member("model")) {
            e.model = model->string();
        }
        return e;
    });
}

void parseBluetooth(const Node &n, BluetoothSection &bluetooth) {
    n.expectObject({"powerState", "address", "addressRollS", "rangingStates", "failingEnables"});
    if (auto m = n.member("powerState")) {
        bluetooth.powerState = static_cast<int>(m->integer(0, 5));
    }
    if (auto m = n.member("address")) {
        // Takes up to 32 bytes, with or without colons between them.
        bluetooth.address = hexBytes(*m, ":", 32);
    }
    if (auto m = n.member("addressRollS")) {
        bluetooth.addressRollS = m->number(0, 1e6);
    }
    if (auto m = n.member("rangingStates")) {
        bluetooth.rangingStates = timedList<BluetoothSection::RangingState>(*m, [](const Node &entry) {
            entry.expectObject({"time", "state"});
            return BluetoothSection::RangingState{entry.required("time").time(),
                                                  static_cast<int>(entry.required("state").integer(0, 3))};
        });
    }
    if (auto m = n.member("failingEnables")) {
        bluetooth.failingEnables = static_cast<unsigned>(m->integer(0, 1000));
    }
}

std::vector<CoexEntry> parseCoex(const Node &list) {
    return timedList<CoexEntry>(list, [](const Node &entry) {
        entry.expectObject({"time", "message", "fields"});
        CoexEntry e;
        e.time = entry.required("time").time();
        e.message = entry.required("message").integer(0, INT32_MAX);
        if (auto fields = entry.member("fields")) {
            // toValue returns a dictionary only for an object, so this test must come before the
            // dereference below.
            if (!fields->value().is_object()) {
                fields->fail("expected an object");
            }
            // The dictionary is copied within this statement, while the temporary value that holds
            // it still exists.
            e.fields = *toValue(*fields, 0).dictionary();
        }
        return e;
    });
}

// Checks an entry against the argument table of its kind. The kind is looked up first because it
// decides which other keys are allowed. Each of those is then converted by its declared type, and
// the required ones are checked last.
Fault parseFault(const Node &entry) {
    // Tested directly because expectObject wants the list of allowed keys, which is not known
    // until the kind is.
    if (!entry.value().is_object()) {
        entry.fail("expected an object");
    }
    const Node kindNode = entry.required("kind");
    const FaultKind *kind = findFaultKind(kindNode.string());
    if (kind == nullptr) {
        kindNode.fail("unknown fault kind");
    }
    Fault fault;
    fault.time = entry.required("time").time();
    fault.kind = kind->name;
    for (const auto &[key, member] : entry.value().items()) {
        // These two are common to all kinds and already read, so they must skip the table lookup,
        // which would refuse them as unknown.
        if (key == "time" || key == "kind") {
            continue;
        }
        const Node arg(member, entry.pointer() + "/" + escapePointerToken(key));
        auto spec = std::find_if(kind->arguments.begin(), kind->arguments.end(),
                                 [&key = key](const FaultArgument &a) { return key == a.name; });
        if (spec == kind->arguments.end()) {
            arg.fail("unknown key for a fault of kind \"" + fault.kind + "\"");
        }
        switch (spec->type) {
        case FaultArgument::Type::Integer:
            fault.args[key] = platform::Value(arg.integer(spec->min, spec->max));
            break;
        case FaultArgument::Type::Boolean:
            fault.args[key] = platform::Value(arg.boolean());
            break;
        case FaultArgument::Type::Text: {
            std::string text = arg.string();
            // The length is counted in bytes of UTF-8.
            if (static_cast<int64_t>(text.size()) > spec->max) {
                arg.fail("longer than " + std::to_string(spec->max) + " characters");
            }
            fault.args[key] = platform::Value(std::move(text));
            break;
        }
        case FaultArgument::Type::Bytes:
            // Spaces and colons both count as separators, so "0a 1b" and "0a:1b" give the same two
            // bytes.
            fault.args[key] = platform::Value(platform::Data(hexBytes(arg, " :", static_cast<size_t>(spec->max))));
            break;
        }
    }
    // Runs after the loop, when args holds all that the entry supplied. The error points at the
    // entry, as the argument has no place of its own.
    for (const FaultArgument &a : kind->arguments) {
        if (a.required && fault.args.count(a.name) == 0) {
            entry.fail("missing key \"" + std::string(a.name) + "\" for a fault of kind \"" + fault.kind + "\"");
        }
    }
    return fault;
}

// The empty pointer stands for the whole document, so the pointers built from it start with a
// slash, as in "/noise/rangeM". Nodes refer into the document, while the Scenario takes copies and
// may outlive it.
Scenario fromDocument(const json &document) {
    const Node root(document, "");
    root.expectObject({"seed", "loop", "maxRangeM", "noise", "device", "peers", "telephony", "location", "compass",
                       "airplaneMode", "batteryCase", "bluetooth", "coex", "faults"});
    Scenario s;
    if (auto m = root.member("seed")) {
        s.seed = m->unsignedInteger();
    }
    if (auto m = root.member("loop")) {
        s.loopS = m->number(0, 1e7);
    }
    if (auto m = root.member("maxRangeM")) {
        s.maxRangeM = m->number(0, 1e6);
    }
    if (auto m = root.member("noise")) {
        m->expectObject({"rangeM", "pdoaDeg", "aoaDeg", "rssiDb"});
        if (auto v = m->member("rangeM")) {
            s.noise.rangeM = v->number(0, 100);
        }
        if (auto v = m->member("pdoaDeg")) {
            s.noise.pdoaDeg = v->number(0, 360);
        }
        if (auto v = m->member("aoaDeg")) {
            s.noise.aoaDeg = v->number(0, 360);
        }
        if (auto v = m->member("rssiDb")) {
            s.noise.rssiDb = v->number(0, 100);
        }
    }
    if (auto m = root.member("device")) {
        parseDevice(*m, s.device);
    }
    if (auto m = root.member("peers")) {
        s.peers = parsePeers(*m);
    }
    if (auto m = root.member("telephony")) {
        parseTelephony(*m, s.telephony);
    }
    if (auto m = root.member("location")) {
        parseLocation(*m, s.location);
    }
    if (auto m = root.member("compass")) {
        m->expectObject({"declinationDeg", "headingAccuracyDeg"});
        if (auto v = m->member("declinationDeg")) {
            s.compass.declinationDeg = v->number(-180, 180);
        }
        if (auto v = m->member("headingAccuracyDeg")) {
            s.compass.headingAccuracyDeg = v->number(-1, 360);
        }
    }
    if (auto m = root.member("airplaneMode")) {
        s.airplaneMode = switches(*m, "on");
    }
    if (auto m = root.member("batteryCase")) {
        s.batteryCase = parseBatteryCase(*m);
    }
    if (auto m = root.member("bluetooth")) {
        parseBluetooth(*m, s.bluetooth);
    }
    if (auto m = root.member("coex")) {
        s.coex = parseCoex(*m);
    }
    if (auto m = root.member("faults")) {
        s.faults = timedList<Fault>(*m, parseFault);
    }
    return s;
}

// Needs a non-empty list in time order; both callers handle the empty one before calling. Before
// the first keyframe and after the last, the value at that end holds.
template <class Frame, class Get, class Lerp>
auto interpolate(const std::vector<Frame> &frames, double time, Get get, Lerp lerp) {
    if (time <= frames.front().time) {
        return get(frames.front());
    }
    if (time >= frames.back().time) {
        return get(frames.back());
    }
    // The first keyframe later than `time`; the one before it is at or before `time`.
    auto next =
        std::upper_bound(frames.begin(), frames.end(), time, [](double t, const Frame &f) { return t < f.time; });
    // Here a.time <= time < b.time, so the divisor below is positive even if keyframes share a
    // time. Two such keyframes make a jump: with 10 and then 20 both at time 5, in the middle of a
    // list, time 5 gives 20.
    const Frame &a = *(next - 1);
    const Frame &b = *next;
    const double f = (time - a.time) / (b.time - a.time);
    return lerp(get(a), get(b), f);
}

} // namespace

Scenario Scenario::parse(std::string_view text) {
    json document;
    // parse_error derives from json::exception, so its handler must come first to report the byte
    // position. Both are turned into ScenarioError, the type that failed checks throw as well.
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error &e) {
        throw ScenarioError("", "not JSON (byte " + std::to_string(e.byte) + ")");
    } catch (const json::exception &e) {
        // A number too large for a double, for one.
        throw ScenarioError("", std::string("not JSON: ") + e.what());
    }
    return fromDocument(document);
}

// Opens first and then inspects the open descriptor, so the checks hold for the very file that is
// read, even if the path is replaced in between.
Scenario Scenario::load(const std::string &path) {
    // Non-blocking, so that a FIFO at the path cannot hang the caller before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw ScenarioError("", "cannot open " + path + ": " + std::strerror(errno));
    }
    // Closes the descriptor on each way out, including the throws below and those from parse.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ScenarioError("", path + " is not a regular file");
    }
    // Must come before the buffer is sized from st_size. A file of exactly kMaxFileSize bytes
    // passes.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        throw ScenarioError("", path + " is larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    // Sized from what fstat reported, so bytes appended to the file afterwards are not read.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // read may return fewer bytes than asked for, so each round goes on from where the last one
    // stopped.
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 means the file ended before the size fstat gave. That is an error too, but
        // one without an errno text.
        if (n <= 0) {
            throw ScenarioError("", "cannot read " + path + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
        }
        done += static_cast<size_t>(n);
    }
    return parse(text);
}

// The built-in text goes through the same checks as a file and throws in the same way.
Scenario Scenario::defaults() { return parse(defaultScenarioText()); }

// Takes six or eight pairs of hex digits joined by colons, the highest byte first:
// "02:00:00:00:00:01" gives 0x020000000001. Other text gives nullopt, including empty text and
// text with a trailing colon.
std::optional<uint64_t> parseMacAddress(std::string_view text) {
    uint64_t value = 0;
    size_t bytes = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Each pair but the first must follow a colon, so digits run together are refused.
        if (bytes > 0) {
            if (text[i] != ':') {
                return std::nullopt;
            }
            ++i;
        }
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::nullopt;
        }
        // A ninth pair would shift the first one out of the 64 bits, but the count after the loop
        // refuses such text.
        value = (value << 8) | std::stoul(std::string(text.substr(i, 2)), nullptr, 16);
        ++bytes;
        i += 2;
    }
    if (bytes != 6 && bytes != 8) {
        return std::nullopt;
    }
    return value;
}

// The width comes from the value: a bit set above the low 48 gives eight bytes, otherwise six. The
// output is lower case, highest byte first, in the form parseMacAddress reads.
std::string formatMacAddress(uint64_t mac) {
    const int bytes = (mac >> 48) != 0 ? 8 : 6;
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        // Two hex digits and the terminator take three chars; the mask below keeps the number to
        // two digits.
        char part[4];
        std::snprintf(part, sizeof part, "%02x", static_cast<unsigned>((mac >> (8 * i)) & 0xFF));
        out += part;
        if (i > 0) {
            out += ':';
        }
    }
    return out;
}

// Blends linearly between neighbouring keyframes: 0 at time 2 and 100 at time 6 give 25 at time 3.
// Only an empty list gives `otherwise`.
double valueAt(const std::vector<Keyframe> &frames, double time, double otherwise) {
    if (frames.empty()) {
        return otherwise;
    }
    return interpolate(
        frames, time, [](const Keyframe &k) { return k.value; },
        [](double a, double b, double f) { return a + (b - a) * f; });
}

// All three coordinates use the same fraction, so movement between two keyframes is a straight
// line at constant speed. An empty list gives a value-initialised Vec3.
Vec3 positionAt(const std::vector<PositionKeyframe> &frames, double time) {
    if (frames.empty()) {
        return {};
    }
    return interpolate(
        frames, time, [](const PositionKeyframe &k) { return k.position; },
        [](const Vec3 &a, const Vec3 &b, double f) { return a + f * (b - a); });
}

// A change counts from its own time on, and the last of several at one time wins. With on at 3 and
// off at 7, time 3 gives true and time 7 gives false; before 3 the result is `otherwise`.
bool stateAt(const std::vector<Switch> &switches, double time, bool otherwise) {
    bool state = otherwise;
    for (const Switch &s : switches) {
        // Stopping at the first later change is right only because the list is in time order.
        if (s.time > time) {
            break;
        }
        state = s.on;
    }
    return state;
}

} // namespace sim
