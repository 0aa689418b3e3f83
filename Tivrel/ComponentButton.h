// The hardware buttons and switches: the sleep and home buttons from the names the device tree's
// "buttons" node lists, the volume buttons and the ringer switch from capability flags. None
// adds attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ComponentBase.h"

class ComponentButtonBase : public ComponentBase {
public:
    // Reads the names once here; the accessor reads them again on every call.
    ComponentButtonBase();

    // The names of "button-names", or nothing when the node or its properties cannot be read.
    std::optional<std::vector<std::string>> buttonsDetected();
    // The zero-terminated names in the bytes; bytes after the last zero and names that are not
    // UTF-8 are left out.
    static std::vector<std::string> parseStringToArray(const uint8_t *bytes, size_t length);

protected:
    bool detects(const std::string &name);

private:
    std::optional<std::vector<std::string>> fButtonsDetected;
};

class ComponentButtonSleep : public ComponentButtonBase {
public:
    bool isPresent() override;
};

class ComponentButtonHome : public ComponentButtonBase {
public:
    bool isPresent() override;
};

class ComponentButtonVolumeIncrement : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentButtonVolumeDecrement : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentButtonRinger : public ComponentBase {
public:
    bool isPresent() override;
};
