/*
 * Exercises the helpers that turn values into raw bytes, search the registry by property, read
 * single properties and find the main frame buffer. Most tests write tree() as the registry file
 * of a FixtureRoot and then check return codes, output arguments and log lines. The order of
 * entries in that tree matters, because a walk over names stops at the first empty one. The
 * restart test also sets a walk hook, which lives outside the test and has to be cleared again.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "DAComponentUtil.h"
#include "platform/log.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// Twelve "twin" entries, a "gyro", an empty name that ends every walk over names, and typed properties.
std::string tree(bool blank = true) {
    // Twelve is more than the ten slots the search test offers, so its count can be seen to go
    // past the capacity.
    std::string twins;
    for (int i = 0; i < 12; ++i) {
        twins += R"({"name": "twin", "deviceTree": true},)";
    }
    // With `blank` false the entry with the empty name is left out, and a walk over names goes on
    // to "lcd" and whatever follows. "odd" has no deviceTree mark, which lets the tests tell the
    // device tree from the whole service plane.
    return R"({"entries": [{"name": "root", "deviceTree": true, "children": [)" + twins + R"(
      {"name": "gyro", "deviceTree": true, "properties": {"model": "G1"}},
      )" + std::string(blank ? R"({"name": "blank", "deviceTree": true, "properties": {"name": ""}},)" : "") +
           R"(
      {"name": "lcd", "deviceTree": true, "properties": {"model": "L2"}},
      {"name": "odd", "properties": {"model": {"$real": 1.5}}}
    ]},
    {"name": "camera", "class": "QuentaCamera", "properties": {
      "serial": {"$data": "AAECAwQFBgcICQoLDA0ODxAREhM="}, "text": "SN-é", "flag": true, "five": 5,
      "ratio": 0.5, "nested": {"a": 1}}},
    {"name": "camera", "class": "QuentaCamera", "properties": {"serial": {"$hex": "FF"}}}
  ]})";
}

// The length takes in the final zero, so "gyro" gives five bytes. The span only points at the
// caller's text, which must live as long as the span is used.
std::span<const uint8_t> text(const char *s) { return {reinterpret_cast<const uint8_t *>(s), std::strlen(s) + 1}; }

} // namespace

TEST(DAComponentUtil, ConversionWritesEachKindInItsWidth) {
    // `capacity` goes in through the size argument, and the number of bytes written comes back in
    // it. A four-byte number into 8 bytes gives size 4, low byte first; into 2 bytes it is refused
    // and not cut. Text is written as Latin-1, so "Aé" takes two bytes and not the three of UTF-8.
    const struct {
        Value value;
        uint32_t capacity;
        int result;
        Data bytes; // the first `size` bytes after success
    } cases[] = {
        {Value(0x01020304).withNumberWidth(4), 2, 1, {}},
        {Value(0x01020304).withNumberWidth(4), 8, 0, {0x04, 0x03, 0x02, 0x01}},
        {Value(-2).withNumberWidth(2), 2, 0, {0xFE, 0xFF}},
        {Value(1.5).withNumberWidth(4), 4, 0, {0x00, 0x00, 0xC0, 0x3F}},
        {Value(true), 1, 0, {0x01}},
        {Value("Aé"), 2, 0, {0x41, 0xE9}},
        // Cut at a character Latin-1 cannot hold; the rest stays zero.
        {Value("a€b"), 3, 0, {0x61, 0x00, 0x00}},
        {Value(Data{9, 8}), 2, 0, {9, 8}},
        {Value(Dictionary{}), 4, 1, {}},
        {Value(Array{}), 4, 1, {}},
        {Value(7), 0, 1, {}},
    };
    for (const auto &c : cases) {
        // At least one byte is allocated so that the zero capacity case still passes a real
        // pointer and is refused for its size. The 0xAA fill shows that the zeros after the cut in
        // "a€b" were written and not just left over.
        Data buffer(std::max<uint32_t>(c.capacity, 1), 0xAA);
        uint32_t size = c.capacity;
        platform::log::CaptureSink capture;
        EXPECT_EQ(DT_ConvertVXTypeRefToValue(c.value, buffer.data(), &size), c.result) << c.value.description();
        if (c.result == 0) {
            EXPECT_EQ(size, c.bytes.size());
            EXPECT_EQ(Data(buffer.begin(), buffer.begin() + size), c.bytes) << c.value.description();
        } else {
            EXPECT_EQ(size, c.capacity); // untouched
        }
    }
    platform::log::CaptureSink capture;
    uint32_t size = 2;
    uint8_t small[2];
    // The number needs four bytes and only two are offered, which should log the failure line
    // checked next.
    DT_ConvertVXTypeRefToValue(Value(1).withNumberWidth(4), small, &size);
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "Could not convert VXTypeRef to value"));
    EXPECT_EQ(DT_ConvertVXTypeRefToValue(Value(1), nullptr, &size), 1);
    EXPECT_EQ(DT_ConvertVXTypeRefToValue(Value(1), small, nullptr), 1);
    // The size is that of the Latin-1 form, matching what the conversion writes: two bytes for
    // "äb". A date has no byte form and reports 0.
    EXPECT_EQ(DT_VXTypeRefSize(Value("äb")), 2u);
    EXPECT_EQ(DT_VXTypeRefSize(Value(Date{})), 0u);
}

TEST(DAComponentUtil, FindDevicesWithPropCountsPastTheCapacity) {
    pt::FixtureRoot root;
    root.write("registry", tree());
    BrakelEntry found[10];
    // Starts at a value no search can produce, so a call that leaves the count alone would show.
    int32_t count = -1;
    EXPECT_EQ(FindDevicesWithProp("BrakelService:name", text("twin"), found, 10, &count), 0);
    EXPECT_EQ(count, 12);
    // All ten slots are filled although the count says 12: the array limits what is stored, not
    // what is counted.
    EXPECT_TRUE(std::all_of(std::begin(found), std::end(found), [](const BrakelEntry &e) { return e; }));

    // The walk ends at the first entry whose value is empty ("blank"): nothing after it is
    // examined, and what was counted before it stands.
    const struct {
        // The part before the colon picks the plane, and without one the device tree is walked.
        // That is why "model" counts 2 and "BrakelService:model" counts 3.
        const char *spec;
        const char *wanted; // none: every entry with the property
        int32_t count;
    } walks[] = {
        {"BrakelService:name", nullptr, 14}, // "root", the twelve twins and "gyro"
        {"BrakelService:name", "gyro", 1},
        {"BrakelService:name", "lcd", 0}, // after "blank"
        {"name", "camera", 0},
        {"model", nullptr, 2},               // "gyro" and "lcd" in the device tree: "blank" has no model
        {"BrakelService:model", nullptr, 3}, // and "odd", outside it
        {"BrakelService:model", "L2", 1},
    };
    for (const auto &w : walks) {
        count = -1;
        // Finding nothing is still a success: the result is 0 and the count is 0.
        EXPECT_EQ(
            FindDevicesWithProp(w.spec, w.wanted ? std::optional(text(w.wanted)) : std::nullopt, found, 10, &count), 0)
            << w.spec << " " << (w.wanted ? w.wanted : "(any)");
        EXPECT_EQ(count, w.count) << w.spec << " " << (w.wanted ? w.wanted : "(any)");
    }
    // The lookup by name is stopped by the empty name in the same way, so "lcd" is not found
    // although it is in the tree.
    EXPECT_FALSE(findDeviceWithName("lcd"));

    const struct {
        // An empty or unknown plane comes back as the registry's own error code, while a capacity
        // below 1 is refused with plain 1.
        const char *spec;
        int32_t capacity;
        int result;
    } refusals[] = {
        {":name", 10, static_cast<int>(registry::kBadArgument)},
        {"Nowhere:name", 10, static_cast<int>(registry::kBadArgument)},
        {"BrakelService:name", 0, 1},
        {"BrakelService:name", -1, 1},
    };
    for (const auto &r : refusals) {
        // Set to -7 before each call to prove that a refused search does not write the count.
        count = -7;
        EXPECT_EQ(FindDevicesWithProp(r.spec, text("twin"), found, r.capacity, &count), r.result) << r.spec;
        EXPECT_EQ(count, -7) << r.spec;
    }
    platform::log::CaptureSink capture;
    EXPECT_EQ(FindDevicesWithProp(nullptr, std::nullopt, found, 10, &count), 1);
    EXPECT_EQ(FindDevicesWithProp("name", std::nullopt, nullptr, 10, &count), 1);
    EXPECT_EQ(FindDevicesWithProp("name", std::nullopt, found, 10, nullptr), 1);
    // These sit on both sides of the length limits: a plane of 63 characters and a property of 127
    // are taken, and one more of either is refused with 1.
    const std::string plane63 = std::string(63, 'p') + ":name", plane64 = std::string(64, 'p') + ":name";
    const std::string property127 = "BrakelService:" + std::string(127, 'q');
    const std::string property128 = "BrakelService:" + std::string(128, 'q');
    EXPECT_EQ(FindDevicesWithProp(plane63.c_str(), std::nullopt, found, 10, &count),
              static_cast<int>(registry::kBadArgument)); // fits, but no such plane
    EXPECT_EQ(FindDevicesWithProp(plane64.c_str(), std::nullopt, found, 10, &count), 1);
    // The longest property that fits is searched for normally; no entry has it, which is not an
    // error.
    EXPECT_EQ(FindDevicesWithProp(property127.c_str(), std::nullopt, found, 10, &count), 0);
    EXPECT_EQ(FindDevicesWithProp(property128.c_str(), std::nullopt, found, 10, &count), 1);
    // Three calls with a null pointer and two with a name that is too long. The 63-character plane
    // fails with the registry's code and does not add this line.
    EXPECT_EQ(capture.count("Could not find devices with property."), 5u);
}

TEST(DAComponentUtil, AWalkInvalidatedMidwayStartsOverAndCountsAfresh) {
    pt::FixtureRoot root;
    root.write("registry", tree(false)); // no empty name to end the walk before the new twin
    int steps = 0;
    // Declared outside the hook so that the registration object outlives the step that creates it.
    std::vector<registry::Registration> added;
    registry::setWalkHook([&] {
        // The exact comparison registers the new twin once; with >= each later step would add
        // another and upset the walk again. At step five the walk is still among the first
        // entries, well short of its end.
        if (++steps == 5) {
            registry::ServiceDescription twin;
            twin.name = "twin";
            twin.deviceTree = true;
            added.push_back(registry::registerService(std::move(twin)));
        }
    });
    BrakelEntry found[20];
    int32_t count = 0;
    EXPECT_EQ(FindDevicesWithProp("BrakelService:name", text("twin"), found, 20, &count), 0);
    // The hook refers to `steps` and `added` by reference, so it must be gone before they are
    // destroyed, and later tests must not run it.
    registry::setWalkHook(nullptr);
    EXPECT_EQ(count, 13); // not 13 plus the ones counted before the restart
    EXPECT_GT(steps, 5);
    // Thirteen matches fill slots 0 to 12. Slot 13 staying empty shows that the restart did not
    // append to the matches stored earlier.
    EXPECT_TRUE(found[12]);
    EXPECT_FALSE(found[13]);
}

TEST(DAComponentUtil, NamesMatchWholeOnly) {
    pt::FixtureRoot root;
    root.write("registry", tree());
    // Neither a shorter name, a longer one nor another case matches "gyro", and an empty name
    // finds nothing even though the tree has an entry with one.
    const struct {
        const char *name;
        bool found;
    } cases[] = {{"gyro", true}, {"gyr", false}, {"gyro2", false}, {"twin", true}, {"", false}, {"GYRO", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(findDeviceWithName(c.name), c.found) << c.name;
    }
    platform::log::CaptureSink capture;
    findDeviceWithName("gyro");
    findDeviceWithName("nothing");
    EXPECT_TRUE(capture.contains(platform::log::Level::Debug, "gyro found."));
    EXPECT_TRUE(capture.contains(platform::log::Level::Debug, "nothing not found."));
    // A null name is answered with false.
    EXPECT_FALSE(findDeviceWithName(nullptr));
}

TEST(DAComponentUtil, PropertyReadsByKind) {
    pt::FixtureRoot root;
    root.write("registry", tree());
    // The 17 is a limit in bytes: the stored serial holds the 20 bytes 0 to 19, so the last one
    // returned is 16.
    auto data = DAComponentUtil::getBrakelregData("QuentaCamera", "serial", 17, std::nullopt);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 17u);
    EXPECT_EQ((*data)[16], 16);
    // The limit does not apply to text: with 2 allowed, all five bytes come back. They are UTF-8
    // here, so "é" takes two bytes, unlike in the Latin-1 conversion above.
    EXPECT_EQ(DAComponentUtil::getBrakelregData("QuentaCamera", "text", 2, std::nullopt),
              (Data{'S', 'N', '-', 0xC3, 0xA9}));

    // A flag gives one byte and an integer eight, low byte first. Real numbers and dictionaries
    // have no byte form here and give nothing, the same result as a missing property.
    const struct {
        const char *property;
        std::optional<Data> bytes;
    } cases[] = {
        {"flag", Data{1}},        {"five", Data{5, 0, 0, 0, 0, 0, 0, 0}},    {"ratio", std::nullopt},
        {"nested", std::nullopt}, {"text", Data{'S', 'N', '-', 0xC3, 0xA9}}, {"missing", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DAComponentUtil::getBrakelRegistryClass("QuentaCamera", c.property, std::nullopt), c.bytes)
            << c.property;
    }
    platform::log::CaptureSink capture;
    EXPECT_FALSE(DAComponentUtil::getBrakelRegistryClass("QuentaCamera", "ratio", std::nullopt));
    EXPECT_FALSE(DAComponentUtil::getBrakelregData("QuentaNone", "serial", 17, std::nullopt));
    EXPECT_FALSE(DAComponentUtil::getBrakelregData(nullptr, "serial", 17, std::nullopt));
    EXPECT_FALSE(DAComponentUtil::getBrakelRegistryName("camera", "missing", std::nullopt));
    EXPECT_FALSE(DAComponentUtil::getBrakelRegistryName("nobody", "serial", std::nullopt));
    // The messages stand in the order of the five calls above, one for each, so a null class name
    // is logged as "(null)".
    for (const char *line : {"Unsupported type from brakelreg", "IO service for QuentaNone not found",
                             "Class (null) not found", "brakelreg entry does not exist", "IO service not found"}) {
        EXPECT_TRUE(capture.contains(platform::log::Level::Error, line)) << line;
    }

    // A validator takes the matches in order; the optional key then matches nothing.
    auto second = [](const BrakelEntry &e) { return e->property("serial")->data()->size() == 1; };
    // Both cameras match by name. The first has a serial of 20 bytes and is passed over, and the
    // second has the single byte FF that the validator asks for.
    EXPECT_EQ(DAComponentUtil::getBrakelRegistryName("camera", "serial", std::nullopt, second), Data{0xFF});
    EXPECT_FALSE(DAComponentUtil::getBrakelRegistryName("camera", "serial", std::nullopt,
                                                        [](const BrakelEntry &) { return false; }));
    EXPECT_TRUE(DAComponentUtil::BrakelRegistryNameExists("camera", std::nullopt));
    EXPECT_TRUE(DAComponentUtil::BrakelRegistryNameExists("camera", std::nullopt, second));
    EXPECT_FALSE(DAComponentUtil::BrakelRegistryNameExists("camera", std::string("key")));
    EXPECT_FALSE(DAComponentUtil::getBrakelRegistryClass("QuentaCamera", "five", std::string("key")));
    // With neither a class nor a name there is nothing to look up, so no service comes back.
    EXPECT_FALSE(DAComponentUtil::getBrakelService(std::nullopt, std::nullopt));
    EXPECT_EQ(DAComponentUtil::sharedInstance(), DAComponentUtil::sharedInstance());
}

TEST(DAComponentUtil, MainFrameBufferFollowsTheDisplay) {
    pt::FixtureRoot root;
    EXPECT_FALSE(getMainFrameBuffer());
    root.write("display", R"({"mainDisplay": "disp0", "frameBuffers": {"disp0": {"canvasSizes": [[1, 2]]}}})");
    ASSERT_TRUE(getMainFrameBuffer());
    EXPECT_EQ(getMainFrameBuffer()->canvasSizes().size(), 1u);
    // The main display is named but has no entry under frameBuffers, so the result is empty again.
    // It also shows that the buffer found before is not remembered once the file changes.
    root.write("display", R"({"mainDisplay": "gone", "frameBuffers": {}})");
    EXPECT_FALSE(getMainFrameBuffer());
}
