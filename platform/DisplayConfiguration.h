#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One display (a RandR monitor) of the X screen.
struct DisplayInfo {
    uint32_t displayID = 0;     // stable while the display keeps its name
    std::string outputName;     // the RandR monitor's name ("HDMI-1", "screen")
    std::string productName;    // the product name from the monitor's EDID; "" when it gives none
    int32_t x = 0;              // position in the X screen, pixels
    int32_t y = 0;
    uint32_t width = 0;         // size of its current mode, pixels
    uint32_t height = 0;
    uint32_t widthMillimeters = 0; // physical size; 0 when unknown
    uint32_t heightMillimeters = 0;
    bool primary = false;
    double backingScaleFactor = 1.0; // 2 on high-density displays
};

// The displays of an X screen, read through RandR at each call. A display's ID is the
// X atom of its monitor name, so it survives mode changes and reconnections.
class DisplayConfiguration {
public:
    // "" takes $DISPLAY. Empty when the server cannot be reached.
    static std::vector<DisplayInfo> displays(const std::string& displayName = {});
    static std::optional<DisplayInfo> display(uint32_t displayID, const std::string& displayName = {});
    // The primary display, else the first one; 0 when there is none.
    static uint32_t mainDisplayID(const std::string& displayName = {});

    // 2 for a display of at least 192 dots per inch and 1200 rows, else 1.
    static double scaleFactorForDisplay(uint32_t widthPixels, uint32_t heightPixels, uint32_t widthMillimeters,
                                        uint32_t heightMillimeters);
    // The display product name of an EDID block ("" when it carries none).
    static std::string productNameFromEDID(const std::vector<uint8_t>& edid);
};

} // namespace platform
