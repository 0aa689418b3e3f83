/*
 * Checks how JSON text becomes a Scenario, how bad input is refused, and how its time tracks are
 * read. Scenario::defaults, parse and load each yield the same struct, and the tests then query
 * its tracks through valueAt, positionAt and stateAt at chosen times. Refusals arrive as
 * ScenarioError, whose pointer locates the fault in the document and whose text is meant for a
 * person. The MAC address helpers are tested on their own, and the file tests add the checks load
 * makes before any parsing.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "platform/testing/temp_root.h"

namespace sim {
namespace {

// The expected numbers are written out as literals, so a changed default fails here even if the
// code that uses it still works.
TEST(Scenario, DefaultIsTheOneDescribed) {
    const Scenario s = Scenario::defaults();
    EXPECT_EQ(s.seed, 1u);
    EXPECT_DOUBLE_EQ(s.loopS, 60);
    EXPECT_DOUBLE_EQ(s.maxRangeM, 30);
    EXPECT_DOUBLE_EQ(s.noise.rangeM, 0.03);
    EXPECT_DOUBLE_EQ(s.noise.pdoaDeg, 3);
    EXPECT_DOUBLE_EQ(s.noise.aoaDeg, 2);
    EXPECT_DOUBLE_EQ(s.noise.rssiDb, 1);
    EXPECT_FALSE(s.device.type.has_value()); // the device settings' type, W301 by default

    // The device yaws between -30 and 30 degrees at 5 degrees per second.
    ASSERT_GE(s.device.yaw.size(), 2u);
    // Starting at 1 pairs each key with the one before it. The first key is never range-checked
    // here, but the later check that the first and last values are equal extends the 30 degree
    // limit to it.
    for (size_t i = 1; i < s.device.yaw.size(); ++i) {
        const Keyframe &a = s.device.yaw[i - 1];
        const Keyframe &b = s.device.yaw[i];
        EXPECT_LE(std::abs(b.value), 30);
        // Taking the absolute slope accepts both sweep directions, while a pause or a change of
        // speed fails. A full sweep from -30 to 30 degrees, for example, has to take 12 seconds.
        EXPECT_DOUBLE_EQ(std::abs(b.value - a.value) / (b.time - a.time), 5) << i;
    }
    EXPECT_DOUBLE_EQ(s.device.yaw.front().value, s.device.yaw.back().value); // seamless loop
    // The last key falls exactly on the 60 second loop length checked above, so the yaw track has
    // no held stretch before the end of the loop.
    EXPECT_DOUBLE_EQ(s.device.yaw.back().time, 60);

    // One peer, 3 m ahead (north) and 0.5 m below, drifting between 3 and 4 m at 0.05 m/s.
    ASSERT_EQ(s.peers.size(), 1u);
    const Peer &peer = s.peers[0];
    EXPECT_EQ(peer.mac, 0x020000000001u);
    const Vec3 start = positionAt(peer.path, 0);
    EXPECT_DOUBLE_EQ(start.y, 3);
    EXPECT_DOUBLE_EQ(start.z, -0.5);
    for (size_t i = 1; i < peer.path.size(); ++i) {
        const PositionKeyframe &a = peer.path[i - 1];
        const PositionKeyframe &b = peer.path[i];
        // The speed is the straight-line distance over the time between keys, so a 1 m leg has to
        // last 20 s. The tolerance is there because 0.05 has no exact binary form and the
        // subtraction, norm and division each round.
        EXPECT_NEAR(norm(b.position - a.position) / (b.time - a.time), 0.05, 1e-12) << i;
        EXPECT_GE(b.position.y, 3);
        EXPECT_LE(b.position.y, 4);
        EXPECT_DOUBLE_EQ(b.position.z, -0.5);
    }
    // The fallback passed is false, so true can only come from the peer's own sight track and not
    // from an empty one.
    EXPECT_TRUE(stateAt(peer.inSight, 30, false));

    // One SIM on MCC 310 and airplane mode off.
    EXPECT_TRUE(s.telephony.helperService);
    ASSERT_EQ(s.telephony.sims.size(), 1u);
    EXPECT_EQ(s.telephony.sims[0].slot, 0);
    EXPECT_EQ(s.telephony.sims[0].mcc, "310");
    ASSERT_EQ(s.airplaneMode.size(), 1u);
    EXPECT_FALSE(s.airplaneMode[0].on);
    EXPECT_TRUE(s.faults.empty());

    // Bluetooth on with a 6-byte address that rolls every 15 minutes, the advertising framework on.
    EXPECT_EQ(s.bluetooth.powerState, 5);
    // The address is optional and is dereferenced on the next line, so the test has to stop here
    // if it is absent.
    ASSERT_TRUE(s.bluetooth.address);
    EXPECT_EQ(s.bluetooth.address->size(), 6u);
    EXPECT_DOUBLE_EQ(s.bluetooth.addressRollS, 900);
    ASSERT_EQ(s.bluetooth.rangingStates.size(), 1u);
    EXPECT_EQ(s.bluetooth.rangingStates[0].state, 3);
    EXPECT_EQ(s.bluetooth.failingEnables, 0u);
}

TEST(Scenario, EverySectionIsKept) {
    // Values such as maxRangeM 12.5 and helperService false differ from the defaults checked
    // above, so a section that parse skipped would show up as a default left in place.
    const Scenario s = Scenario::parse(R"({
        "seed": 18446744073709551615, "loop": 0, "maxRangeM": 12.5,
        "noise": {"rangeM": 0, "pdoaDeg": 0, "aoaDeg": 0, "rssiDb": 0},
        "device": {"type": "M531", "pitch": [{"time": 0, "deg": 10}], "roll": [{"time": 1, "deg": -5}],
                   "position": [{"time": 0, "x": 1, "y": 2, "z": 3}], "motionAvailable": false},
        "peers": [{"mac": "aa:bb:cc:dd:ee:ff:00:11", "path": [{"time": 0, "x": 0, "y": 1, "z": 0}],
                   "los": [{"time": 0, "inSight": true}, {"time": 5, "inSight": false}]}],
        "telephony": {"helperService": false,
                      "sims": [{"time": 0, "slot": 1, "mcc": "234", "mnc": "15"}, {"time": 9, "slot": 1, "mcc": null}]},
        "location": {"authorization": 2, "fixes": [{"time": 3, "latitude": 51.5, "longitude": -0.12,
                                                    "accuracyM": 65, "altitudeM": 11}]},
        "airplaneMode": [{"time": 0, "on": false}, {"time": 20, "on": true}],
        "batteryCase": [{"time": 4, "attached": true, "model": "A1"}, {"time": 8, "attached": false}],
        "bluetooth": {"powerState": 3, "address": "11:22:33:44:55:66", "addressRollS": 900,
                      "rangingStates": [{"time": 0, "state": 2}], "failingEnables": 2},
        "coex": [{"time": 7, "message": 1500, "fields": {"a": 1, "b": [true, "x", 2.5], "c": {"d": null}}}],
        "faults": [{"time": 2, "kind": "chipCrash", "core": 1, "reason": "boom", "coreDumpBytes": 64},
                   {"time": 3, "kind": "report", "bytes": "e0 00 00 00"}]
    })");
    // The seed in the text is 2^64 - 1. A double cannot hold that number and would round it to
    // 2^64, so this passes only if the integer is read without going through floating point.
    EXPECT_EQ(s.seed, UINT64_MAX);
    EXPECT_DOUBLE_EQ(s.maxRangeM, 12.5);
    EXPECT_DOUBLE_EQ(s.noise.aoaDeg, 0);
    EXPECT_EQ(s.device.type, platform::DeviceType::M531);
    EXPECT_DOUBLE_EQ(valueAt(s.device.pitch, 0), 10);
    // The only roll key is at time 1, yet time 0 already reads -5: a track holds its first value
    // backwards to earlier times.
    EXPECT_DOUBLE_EQ(valueAt(s.device.roll, 0), -5);
    EXPECT_DOUBLE_EQ(positionAt(s.device.position, 0).z, 3);
    EXPECT_FALSE(s.device.motionAvailable);
    EXPECT_EQ(s.peers[0].mac, 0xaabbccddeeff0011u);
    // A switch takes effect exactly at its own time, so 4.9 still reads the first entry and 5
    // reads the second. Each call passes the opposite of the expected answer as fallback, so the
    // fallback cannot make the check pass.
    EXPECT_TRUE(stateAt(s.peers[0].inSight, 4.9, false));
    EXPECT_FALSE(stateAt(s.peers[0].inSight, 5, true));
    EXPECT_FALSE(s.telephony.helperService);
    ASSERT_EQ(s.telephony.sims.size(), 2u);
    EXPECT_EQ(s.telephony.sims[0].mnc, "15");
    // An explicit null for mcc becomes an empty optional, not an empty string.
    EXPECT_FALSE(s.telephony.sims[1].mcc.has_value());
    EXPECT_EQ(s.location.authorization, 2);
    ASSERT_EQ(s.location.fixes.size(), 1u);
    EXPECT_DOUBLE_EQ(s.location.fixes[0].horizontalAccuracyM, 65);
    EXPECT_EQ(s.location.fixes[0].altitudeM, 11);
    EXPECT_TRUE(stateAt(s.airplaneMode, 20, false));
    ASSERT_EQ(s.batteryCase.size(), 2u);
    EXPECT_EQ(s.batteryCase[0].model, "A1");
    EXPECT_FALSE(s.batteryCase[1].model.has_value());
    EXPECT_EQ(s.bluetooth.powerState, 3);
    EXPECT_EQ(s.bluetooth.address, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_DOUBLE_EQ(s.bluetooth.addressRollS, 900);
    EXPECT_EQ(s.bluetooth.rangingStates.at(0).state, 2);
    EXPECT_EQ(s.bluetooth.failingEnables, 2u);
    ASSERT_EQ(s.coex.size(), 1u);
    EXPECT_EQ(s.coex[0].message, 1500);
    EXPECT_EQ(s.coex[0].fields.at("a"), platform::Value(1));
    // The fields of a coex message are kept as generic values, so one array may mix a boolean, a
    // string and a number.
    EXPECT_EQ(s.coex[0].fields.at("b"), platform::Value(platform::Array{true, "x", 2.5}));
    // A null inside the fields stays as an entry that is present and holds null. Dropping the key
    // would be a different result, since the lookup here expects to find it.
    EXPECT_TRUE(s.coex[0].fields.at("c").find("d")->isNull());
    ASSERT_EQ(s.faults.size(), 2u);
    EXPECT_EQ(s.faults[0].kind, "chipCrash");
    // Keys of a fault other than its kind are looked up by name in args, because each kind takes
    // its own set of them.
    EXPECT_EQ(s.faults[0].args.at("core"), platform::Value(1));
    EXPECT_EQ(s.faults[0].args.at("reason"), platform::Value("boom"));
    // The hexadecimal text is already decoded at parse time: "e0 00 00 00" becomes four bytes,
    // with the spaces acting only as separators.
    EXPECT_EQ(s.faults[1].args.at("bytes"), platform::Value(platform::Data{0xe0, 0, 0, 0}));
}

// Each refusal names the JSON pointer of what is wrong.
TEST(Scenario, BadScenariosAreRefusedWithTheirPointer) {
    // A valid path to splice into the peer cases, so that the fault under test is the only one and
    // a missing path is not reported in its place.
    const std::string path = R"("path": [{"time": 0, "x": 0, "y": 1, "z": 0}])";
    // The pointer has to match exactly, while the message needs only to occur somewhere in the
    // error text, so wording around it can change freely.
    struct Case {
        std::string text;
        std::string pointer;
        std::string message;
    };
    // An empty pointer means the whole document, as for text that is not JSON or a number too
    // large for a double such as 1e500. An unknown key is reported at the key itself, but a
    // missing key at the object that lacks it, since the key has no place of its own. Pointers
    // escape "~" as "~0" and "/" as "~1", so the key "a/b~" appears as "/a~1b~0". Faults between
    // two entries, such as a repeated MAC address or a time running backwards, are reported at the
    // later one.
    const Case cases[] = {
        {"{", "", "not JSON"},
        {"[]", "", "expected an object"},
        {R"({"coex": [{"time": 0, "message": 1e500}]})", "", "number overflow"},
        {R"({"seeds": 1})", "/seeds", "unknown key"},
        {R"({"a/b~": 1})", "/a~1b~0", "unknown key"},
        {R"({"seed": -1})", "/seed", "unsigned integer"},
        {R"({"seed": 1.5})", "/seed", "unsigned integer"},
        {R"({"loop": "60"})", "/loop", "expected a number"},
        {R"({"noise": {"rangeM": -0.1}})", "/noise/rangeM", "out of range"},
        {R"({"noise": {"range": 1}})", "/noise/range", "unknown key"},
        {R"({"device": {"type": "X1"}})", "/device/type", "W301"},
        {R"({"device": {"yaw": []}})", "/device/yaw", "at least one keyframe"},
        {R"({"device": {"yaw": [{"time": 1, "deg": 0}, {"time": 0, "deg": 1}]}})", "/device/yaw/1/time", "earlier"},
        {R"({"device": {"yaw": [{"time": -1, "deg": 0}]}})", "/device/yaw/0/time", "out of range"},
        {R"({"device": {"position": [{"time": 0, "x": 0, "y": 0}]}})", "/device/position/0", "missing key \"z\""},
        {R"({"peers": {}})", "/peers", "expected an array"},
        {R"({"peers": [{"mac": "02:00:00:00:00", )" + path + "}]}", "/peers/0/mac", "MAC address"},
        {R"({"peers": [{"mac": "02:00:00:00:00:01"}]})", "/peers/0", "missing key \"path\""},
        {R"({"peers": [{"mac": "02:00:00:00:00:01", "path": []}]})", "/peers/0/path", "at least one keyframe"},
        {R"({"peers": [{"mac": "02:00:00:00:00:01", )" + path + R"(}, {"mac": "02:00:00:00:00:01", )" + path + "}]}",
         "/peers/1/mac", "second peer"},
        {R"({"peers": [{"mac": "02:00:00:00:00:01", "los": [{"time": 0, "on": true}], )" + path + "}]}",
         "/peers/0/los/0/on", "unknown key"},
        {R"({"telephony": {"sims": [{"time": 0, "slot": 2}]}})", "/telephony/sims/0/slot", "out of range"},
        {R"({"telephony": {"sims": [{"time": 0, "slot": 0, "mcc": "31"}]}})", "/telephony/sims/0/mcc", "digits"},
        {R"({"location": {"fixes": [{"time": 0, "latitude": 91, "longitude": 0}]}})", "/location/fixes/0/latitude",
         "out of range"},
        {R"({"airplaneMode": [{"time": 0}]})", "/airplaneMode/0", "missing key \"on\""},
        {R"({"airplaneMode": "off"})", "/airplaneMode", "expected an array"},
        {R"({"batteryCase": [{"time": 0, "attached": 1}]})", "/batteryCase/0/attached", "true or false"},
        {R"({"bluetooth": {"powerState": 6}})", "/bluetooth/powerState", "out of range"},
        {R"({"bluetooth": {"address": "11:2"}})", "/bluetooth/address", "hexadecimal"},
        {R"({"coex": [{"time": 0, "message": 1500, "fields": [1]}]})", "/coex/0/fields", "expected an object"},
        {R"({"faults": [{"time": 0, "kind": "explode"}]})", "/faults/0/kind", "unknown fault kind"},
        {R"({"faults": [{"time": 0}]})", "/faults/0", "missing key \"kind\""},
        {R"({"faults": [{"time": 0, "kind": "chipCrash", "core": 2}]})", "/faults/0/core", "out of range"},
        {R"({"faults": [{"time": 0, "kind": "chipCrash", "size": 2}]})", "/faults/0/size", "unknown key"},
        {R"({"faults": [{"time": 0, "kind": "reportSize"}]})", "/faults/0", "missing key \"size\""},
        {R"({"faults": [{"time": 0, "kind": "report", "bytes": "zz"}]})", "/faults/0/bytes", "hexadecimal"},
        {R"({"faults": [{"time": 5, "kind": "firmwareLog", "text": "a"},
                        {"time": 4, "kind": "firmwareLog", "text": "b"}]})",
         "/faults/1/time", "earlier"},
    };
    for (const Case &c : cases) {
        try {
            Scenario::parse(c.text);
            // Reached only when parse returns normally. The failure is recorded without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError &e) {
            EXPECT_EQ(e.pointer(), c.pointer) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The text shows the root as "/" although the pointer itself is empty, giving
            // "scenario: /: " for the root and "scenario: /seed: " for the seed.
            EXPECT_NE(std::string(e.what()).find("scenario: " + (c.pointer.empty() ? "/" : c.pointer) + ": "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Scenario, Interpolation) {
    // Two keys share time 10, which makes the value jump from 20 to 40 at that instant instead of
    // sliding.
    const std::vector<Keyframe> frames = {{0, 0}, {10, 20}, {10, 40}, {20, 40}};
    struct Case {
        double time;
        double value;
    };
    // Times outside the keys hold the nearest end, so -5 gives 0 and 99 gives 40. Time 5 is
    // halfway from 0 to 20 and gives 10, and at the jump the later of the two keys wins. The list
    // type is spelled out because nested braces alone give the loop no type to deduce.
    for (const Case &c : std::initializer_list<Case>{{-5, 0}, {0, 0}, {5, 10}, {10, 40}, {15, 40}, {99, 40}}) {
        EXPECT_DOUBLE_EQ(valueAt(frames, c.time), c.value) << c.time;
    }
    // An empty track has nothing to hold, so the caller's fallback, 7 here, is returned.
    EXPECT_DOUBLE_EQ(valueAt({}, 3, 7), 7);
    const std::vector<PositionKeyframe> path = {{0, {0, 0, 0}}, {4, {4, -8, 2}}};
    // Time 1 is a quarter of the way through the 4 second leg, so each axis moves by a quarter of
    // its own change: 4, -8 and 2 give 1, -2 and 0.5.
    const Vec3 mid = positionAt(path, 1);
    EXPECT_DOUBLE_EQ(mid.x, 1);
    EXPECT_DOUBLE_EQ(mid.y, -2);
    EXPECT_DOUBLE_EQ(mid.z, 0.5);
    const std::vector<Switch> switches = {{2, true}, {4, false}};
    // Before the first switch the state is whatever the caller passes, which is why the same time
    // gives false and then true.
    EXPECT_FALSE(stateAt(switches, 1, false));
    EXPECT_TRUE(stateAt(switches, 1, true));
    EXPECT_TRUE(stateAt(switches, 2, false));
    EXPECT_FALSE(stateAt(switches, 4, true));
}

TEST(Scenario, MacAddresses) {
    struct Case {
        const char *text;
        std::optional<uint64_t> value;
    };
    // Six or eight groups are accepted, in either letter case, but not five or seven. Each group
    // needs exactly two hexadecimal digits and colons between them, so "2:00:00:00:00:01" is
    // refused instead of being padded.
    const Case cases[] = {{"02:00:00:00:00:01", 0x020000000001},
                          {"AA:bb:CC:dd:EE:ff", 0xaabbccddeeff},
                          {"01:02:03:04:05:06:07:08", 0x0102030405060708},
                          {"02:00:00:00:00", std::nullopt},
                          {"02:00:00:00:00:01:02", std::nullopt},
                          {"02-00-00-00-00-01", std::nullopt},
                          {"2:00:00:00:00:01", std::nullopt},
                          {"02:00:00:00:00:0g", std::nullopt},
                          {"", std::nullopt}};
    for (const Case &c : cases) {
        EXPECT_EQ(parseMacAddress(c.text), c.value) << c.text;
    }
    // The formatter receives only an integer, so the number of groups has to follow from the
    // value. The first value fits in 48 bits and gives six groups, while the second needs the
    // upper 16 bits and gives eight.
    EXPECT_EQ(formatMacAddress(0x020000000001), "02:00:00:00:00:01");
    EXPECT_EQ(formatMacAddress(0x0102030405060708), "01:02:03:04:05:06:07:08");
}

TEST(Scenario, FilesAreReadOnlyWhenRegular) {
    platform::testing::TempStateRoot root;
    const std::string good = root.path() + "/good.json";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before load opens it.
    std::ofstream(good) << R"({"seed": 7})";
    EXPECT_EQ(Scenario::load(good).seed, 7u);

    const std::string fifo = root.path() + "/fifo.json";
    // An ordinary blocking open of a FIFO for reading waits until a writer appears, and none ever
    // does here, so load has to turn it away without waiting. Mode 0600 lets the owner read it, so
    // the refusal does not come from permissions.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &bad : {fifo, root.path(), root.path() + "/missing.json"}) {
        try {
            Scenario::load(bad);
            ADD_FAILURE() << bad;
        } catch (const ScenarioError &e) {
            // These failures concern the file and not a place in the JSON, so the path has to be
            // in the message for the reader to know which file was meant.
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
    const std::string broken = root.path() + "/broken.json";
    std::ofstream(broken) << R"({"peers": [{"mac": 1}]})";
    try {
        Scenario::load(broken);
        ADD_FAILURE();
    } catch (const ScenarioError &e) {
        // Once the file can be read, faults in its content keep their pointer just as with parse.
        // Here the MAC address is a number where text is needed.
        EXPECT_EQ(e.pointer(), "/peers/0/mac");
    }
}

} // namespace
} // namespace sim
