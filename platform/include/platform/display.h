// Displays: the main display's device name and frame buffers opened by that name, from the
// fixture <root>/etc/ostrand/platform/display.json (docs/device-fixtures.md).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::display {

class FrameBuffer {
public:
    explicit FrameBuffer(std::vector<std::pair<double, double>> canvasSizes);
    // (width, height) pairs, in the order the display lists them.
    const std::vector<std::pair<double, double>> &canvasSizes() const { return fCanvasSizes; }

private:
    std::vector<std::pair<double, double>> fCanvasSizes;
};

// Absent when the device has no display.
std::optional<std::string> mainDisplayName();
// Null when no display has that name.
std::shared_ptr<FrameBuffer> openFrameBuffer(const std::string &name);

} // namespace platform::display
