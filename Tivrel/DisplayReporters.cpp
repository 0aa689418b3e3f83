/*
 * Collects display, touch and force-sensing facts into attribute dictionaries, from the registry,
 * device answers, the main frame buffer and the touch EEPROM driver. For the EEPROM,
 * retrieveBIMData opens a driver connection, and each of two regions is then sized, read and
 * decoded in turn. That connection sits in members which the size and read steps share, so both
 * yield nothing when called outside that run. A source that cannot be read ends as null, false or
 * a missing key, so the remaining attributes are still filled in.
 */
#include "DisplayReporters.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "DAComponentUtil.h"
#include "KVDWendle.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/multitouch.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
namespace registry = platform::registry;

namespace {

constexpr const char *kEEPROMDriverClass = "QuentaEmbeddedTouchEEPROMDriver";
constexpr uint32_t kReadMethod = 1;
constexpr uint32_t kGetSizeMethod = 2;
constexpr size_t kRecordSize = 32;

const platform::log::Channel &dlog() { return tivrel::diagnosticsLog(); }

// The search value includes the terminating zero, so "lcd" is sought as four bytes. Room for ten
// matches is enough because the result depends just on the count being above zero.
bool deviceTreeHasName(const char *name) {
    BrakelEntry found[10];
    int32_t count = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(name);
    return FindDevicesWithProp("BrakelService:name", std::span<const uint8_t>(bytes, std::strlen(name) + 1), found, 10,
                               &count) == 0 &&
           count > 0;
}

// The first byte is the lowest: 0x34, 0x12 gives 0x1234. Each byte is widened to 64 bits before
// its shift, since shifting a plain int by 32 or more is undefined. The size must not exceed 8.
uint64_t littleEndian(const uint8_t *bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

// Callers pass as width the number of bytes the field takes up in the record.
Value number(uint64_t value, uint8_t width) { return Value(value).withNumberWidth(width); }

// Decodes three 16-bit numbers in a row, so six bytes must be readable from the pointer.
Array scores(const uint8_t *bytes) {
    return Array{number(littleEndian(bytes, 2), 2), number(littleEndian(bytes + 2, 2), 2),
                 number(littleEndian(bytes + 4, 2), 2)};
}

// Four numbers, or none.
std::optional<std::array<double, 4>> fourNumbers(const Value *array) {
    if (!array || !array->isArray() || array->array()->size() != 4) {
        return std::nullopt;
    }
    std::array<double, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        const Value &v = (*array->array())[i];
        // One element that is not a number rejects the whole array, so a caller gets four real
        // values or nothing.
        if (!v.isNumber()) {
            return std::nullopt;
        }
        out[i] = *v.doubleValue();
    }
    return out;
}

} // namespace

// All three probes run before the test, and one hit is enough. The error is logged when the
// service and both names are missing.
bool ComponentDisplay::isPresent() {
    const bool service = registry::getMatchingService(registry::nameMatching("BrakelDPDevice")) != nullptr;
    const bool lcd = deviceTreeHasName("lcd");
    const bool edp = deviceTreeHasName("edp");
    if (service || lcd || edp) {
        return true;
    }
    dlog().error("LCD NOT found.");
    return false;
}

// Compares the frame buffer's last canvas size with the zoomed mode. The four numbers multiply in
// pairs: 375, 2, 667, 2 means 750 wide and 1334 high. The "default" entry must also hold four
// numbers, or the answer is false. Unreadable input counts as not zoomed.
bool ComponentDisplay::zoomed() {
    auto modes = deviceAnswer("pKiAhcU3nRsm0IJvBPqg4w");
    if (!modes || !modes->isDictionary()) {
        return false;
    }
    auto standard = fourNumbers(modes->find("default"));
    auto zoomedMode = fourNumbers(modes->find("zoomed"));
    if (!standard || !zoomedMode) {
        return false;
    }
    // Taken as 32-bit floats, then widened.
    std::array<double, 4> z{};
    // The size test below is exact, so this rounding can decide it: 1.1 becomes about 1.10000002,
    // which changes the product.
    std::transform(zoomedMode->begin(), zoomedMode->end(), z.begin(),
                   [](double d) { return static_cast<double>(static_cast<float>(d)); });
    const double width = z[0] * z[1];
    const double height = z[2] * z[3];
    auto frameBuffer = getMainFrameBuffer();
    if (!frameBuffer || frameBuffer->canvasSizes().empty()) {
        return false;
    }
    const auto &last = frameBuffer->canvasSizes().back();
    return last.first == width && last.second == height;
}

std::optional<std::string> ComponentDisplay::serialNumber() {
    auto bytes = deviceAnswer("ZIJGL6rYEi1uL6uUaPWGqw");
    if (!bytes || !bytes->isData()) {
        return std::nullopt;
    }
    return asciiText(*bytes->data());
}

// Passes the region number as the one input and takes the size as the one output. A reported size
// of zero counts as a failure, so a value returned from here is at least 1.
std::optional<uint64_t> ComponentDisplay::factoryDataSizeForRegion(uint32_t region) {
    if (!driverConnect) {
        return std::nullopt;
    }
    const uint64_t input = region;
    uint64_t size = 0;
    uint32_t outputs = 1;
    const registry::Status status =
        driverConnect->callMethod(kGetSizeMethod, {&input, 1}, &size, &outputs, {}, nullptr, nullptr);
    if (status != registry::kSuccess) {
        dlog().error("BrakelConnectCallMethod() failed for get size with 0x%08x. size returned is %llu \n",
                     static_cast<uint32_t>(status), size);
        return std::nullopt;
    }
    if (size == 0) {
        dlog().error("The returned regions size was 0. This device likely has TouchEEPROM FACTORY_DATA misconfigured.");
        return std::nullopt;
    }
    return size;
}

std::optional<Data> ComponentDisplay::readFactoryDataForRegion(uint32_t region) {
    auto size = factoryDataSizeForRegion(region);
    if (!size) {
        return std::nullopt;
    }
    // A driver's claim is not an allocation: a record needs 32 bytes.
    if (*size > kMaxRegionSize) {
        dlog().error("Failed to malloc %zu bytes", static_cast<size_t>(*size));
        return std::nullopt;
    }
    Data buffer(static_cast<size_t>(*size));
    // Goes in as the buffer's capacity and is read afterwards as the number of bytes delivered.
    size_t written = buffer.size();
    const uint64_t input = region;
    uint32_t outputs = 0;
    const registry::Status status =
        driverConnect->callMethod(kReadMethod, {&input, 1}, nullptr, &outputs, {}, buffer.data(), &written);
    if (status != registry::kSuccess) {
        dlog().error("BrakelConnectCallMethod() to read data failed with 0x%08x", static_cast<uint32_t>(status));
        return std::nullopt;
    }
    // The cap means this can shrink the buffer but not grow it. After a read of 20 bytes, 20
    // remain, and parseBIMData fills the rest of its record with zeros.
    buffer.resize(std::min(written, buffer.size()));
    return buffer;
}

// Works on a zeroed 32-byte copy, so short input cannot be read past its end and longer input is
// cut. Offsets are version 0, header 1, timestamp 2 to 9, three score groups of six bytes from 10,
// 16 and 22, and crc 28 to 31.
std::optional<Dictionary> ComponentDisplay::parseBIMData(const std::optional<Data> &data) {
    if (!data) {
        return std::nullopt;
    }
    uint8_t record[kRecordSize] = {};
    std::copy_n(data->begin(), std::min(data->size(), kRecordSize), record);
    const uint64_t timestamp = littleEndian(record + 2, 8);
    // Either sign alone rejects the record: a first byte of 0xFF, or eight timestamp bytes that
    // are all 0xFF.
    if (record[0] == 0xFF || timestamp == UINT64_MAX) {
        dlog().error("Invalid BIM data retrieved. This unit likely has not run long enough to have dumped BIM data "
                     "to the EEPROM.");
        return std::nullopt;
    }
    return Dictionary{
        {"version", number(record[0], 1)},
        {"header", number(record[1], 1)},
        {"timestamp", number(timestamp, 8)},
        {"scoreMin", scores(record + 10)},
        {"scoreMed", scores(record + 16)},
        {"scoreMax", scores(record + 22)},
        {"crc", number(littleEndian(record + 28, 4), 4)},
    };
}

// Region 0 becomes BIM1 and region 1 becomes BIM2. They fail independently: when one is unreadable
// its key holds null and the other record is still returned.
std::optional<Dictionary> ComponentDisplay::retrieveBIMData() {
    eepromService = registry::getMatchingService(registry::serviceMatching(kEEPROMDriverClass));
    if (!eepromService) {
        dlog().error("Unable to create the %s service", kEEPROMDriverClass);
        return std::nullopt;
    }
    const registry::Status status = eepromService->openUserClient(0, driverConnect);
    // A success status without a connection is also refused. Both members are cleared here so that
    // no half-open state outlives the call.
    if (status != registry::kSuccess || !driverConnect) {
        dlog().error("Unable to create the driver connect with error %X", static_cast<uint32_t>(status));
        eepromService.reset();
        driverConnect.reset();
        return std::nullopt;
    }
    std::optional<Dictionary> records[2];
    for (uint32_t region = 0; region < 2; ++region) {
        if (auto data = readFactoryDataForRegion(region)) {
            records[region] = parseBIMData(data);
        }
    }
    // Released before the results are examined, so both outcomes below leave the members empty.
    driverConnect.reset();
    eepromService.reset();
    if (!records[0] && !records[1]) {
        return std::nullopt;
    }
    auto recordOrNull = [](std::optional<Dictionary> &r) { return r ? Value(std::move(*r)) : Value(); };
    return Dictionary{{"BIM1", recordOrNull(records[0])}, {"BIM2", recordOrNull(records[1])}};
}

void ComponentDisplay::populateAttributes(Dictionary &attributes) {
    attributes["isZoomed"] = zoomed();
    auto serial = serialNumber();
    attributes["serialNumber"] = serial ? Value(*serial) : Value();
    // Without a record the "BIM" key is left out, whereas "serialNumber" is set in either case and
    // may be null.
    if (auto bim = retrieveBIMData()) {
        attributes["BIM"] = std::move(*bim);
    }
}

// Creates the default device anew on each call. A missing device, unreadable properties and a
// missing key all give null, which isPresent takes as absence.
Value ComponentMultiTouch::resetCount() {
    auto device = platform::multitouch::createDefaultDevice();
    if (!device) {
        dlog().error("Error: Could not create default MTDevice.");
        return Value();
    }
    Dictionary properties;
    auto service = device->registryService();
    if (!service || service->allProperties(properties) != registry::kSuccess) {
        dlog().error("Error: BrakelRegistryEntryCreateVXProperties failure for QuentaMultitouchSPI.");
        return Value();
    }
    auto it = properties.find("ResetCount");
    if (it == properties.end()) {
        return Value();
    }
    dlog().debug("MultiTouch found");
    return it->second;
}

bool ComponentMultiTouch::isPresent() { return !resetCount().isNull(); }

void ComponentMultiTouch::populateAttributes(Dictionary &attributes) {
    attributes["multitouchResetCount"] = resetCount();
}

bool ComponentBryn::isPresent() {
    auto device = platform::multitouch::createDefaultDevice();
    return device && device->supportsForce();
}

// The "Errors" key appears when at least one known error was read. A device that does not start, a
// failed read and an empty set all leave it out. The texts come from a std::set, so they are
// sorted and free of duplicates.
void ComponentBryn::populateAttributes(Dictionary &attributes) {
    auto wendle = KVDWendle::init();
    auto errors = wendle ? wendle->pallorErrorDetected() : std::nullopt;
    if (errors && !errors->empty()) {
        Array texts(errors->begin(), errors->end());
        attributes["Errors"] = std::move(texts);
    }
}
