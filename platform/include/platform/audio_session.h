// The audio session's current route: the port types of its outputs. On Linux the route is the
// one <root>/etc/ostrand/platform/accessories.json describes (docs/device-fixtures.md); without
// it the route has no outputs.
#pragma once

#include <string>
#include <vector>

namespace platform::audio {

inline constexpr const char *kPortHeadphones = "Headphones";

struct PortDescription {
    std::string portType;
};

std::vector<PortDescription> currentRouteOutputs();

} // namespace platform::audio
