// Registry and device-tree access for the reporters: value conversion, plane walks that find
// entries by a property's value, and reads of one property of the first matching service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/display.h"
#include "platform/registry.h"
#include "platform/value.h"

// An entry of the registry; released when the last handle goes.
using BrakelEntry = std::shared_ptr<platform::registry::Service>;
// Answers whether to take a matching service (else the next one is tried).
using ClassValidator = std::function<bool(const BrakelEntry &entry)>;

// Byte size of a registry value: boolean 1; a number its own width; a string its characters;
// data its bytes; any other kind 0.
uint32_t DT_VXTypeRefSize(const platform::Value &value);
// Writes the value into the buffer (strings in Latin-1); 0 with `size` set to the value's byte
// size, or 1.
int DT_ConvertVXTypeRefToValue(const platform::Value &value, uint8_t *buffer, uint32_t *size);
// Walks a plane ("PLANE:property", or a property alone for the device-tree plane) for entries
// whose property equals `wanted` (any value when absent); stores up to `capacity` of them in
// `found` and counts them all. 0, 1 for bad arguments or a failed conversion, or the
// registry's status when the walk cannot start (the count is then not written).
int FindDevicesWithProp(const char *spec, std::optional<std::span<const uint8_t>> wanted, BrakelEntry *found,
                        int32_t capacity, int32_t *count);
// Whether an entry's "name" is exactly this.
bool findDeviceWithName(const char *name);
// The main display's frame buffer, or null.
std::shared_ptr<platform::display::FrameBuffer> getMainFrameBuffer();

class DAComponentUtil {
public:
    using OptionalKey = std::optional<std::string>;

    static std::shared_ptr<DAComponentUtil> sharedInstance();

    // A data property's first `length` bytes, or a string property's UTF-8 bytes, of the first
    // service of the driver class.
    static std::optional<platform::Data> getBrakelregData(const char *className, const std::string &property,
                                                          int32_t length, const OptionalKey &optionalKey);
    static std::optional<platform::Data> getBrakelRegistryClass(const char *className, const std::string &property,
                                                                const OptionalKey &optionalKey,
                                                                const ClassValidator &classValidator = nullptr);
    static std::optional<platform::Data> getBrakelRegistryName(const char *name, const std::string &property,
                                                               const OptionalKey &optionalKey,
                                                               const ClassValidator &classValidator = nullptr);
    static bool BrakelRegistryNameExists(const char *name, const OptionalKey &optionalKey,
                                         const ClassValidator &passingValidator = nullptr);
    // The first matching service the validator accepts; null without a description.
    static BrakelEntry getBrakelService(const std::optional<platform::Dictionary> &matching,
                                        const OptionalKey &optionalKey,
                                        const ClassValidator &optionalClassValidator = nullptr);
    // The property's bytes: data as it is, strings in UTF-8, booleans as one byte, integers as 8
    // bytes little-endian.
    static std::optional<platform::Data> getMatchingDict(const std::optional<platform::Dictionary> &matching,
                                                         const std::string &property, const OptionalKey &optionalKey,
                                                         const ClassValidator &optionalClassValidator = nullptr);
};
