#include "platform/DisplayConfiguration.h"
#include "platform/XcbReply.h"

#include "platform/X11Connection.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

std::vector<uint8_t> outputEDID(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom)
{
    if (edidAtom == XCB_ATOM_NONE) {
        return {};
    }
    XcbReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 128, 0, 0), nullptr));
    if (!reply || reply->format != 8) {
        return {};
    }
    const uint8_t* data = xcb_randr_get_output_property_data(reply.get());
    return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(reply.get()));
}

std::vector<DisplayInfo> readDisplays(X11Connection& connection)
{
    xcb_connection_t* c = connection.get();
    std::vector<DisplayInfo> result;
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    const bool hasMonitors = version && (version->major_version > 1 || version->minor_version >= 5);
    if (hasMonitors) {
        XcbReply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
        if (monitors) {
            const xcb_atom_t edidAtom = connection.existingAtom("EDID");
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                DisplayInfo info;
                info.displayID = m->name;
                info.outputName = connection.atomName(m->name);
                if (xcb_randr_monitor_info_outputs_length(m) > 0) {
                    info.productName = DisplayConfiguration::productNameFromEDID(
                        outputEDID(c, xcb_randr_monitor_info_outputs(m)[0], edidAtom));
                }
                info.x = m->x;
                info.y = m->y;
                info.width = m->width;
                info.height = m->height;
                info.widthMillimeters = m->width_in_millimeters;
                info.heightMillimeters = m->height_in_millimeters;
                info.primary = m->primary != 0;
                info.backingScaleFactor = DisplayConfiguration::scaleFactorForDisplay(
                    info.width, info.height, info.widthMillimeters, info.heightMillimeters);
                result.push_back(info);
            }
        }
    }
    if (result.empty()) {
        // A server without RandR monitors: the whole screen is the one display.
        const xcb_screen_t* screen = connection.screen();
        DisplayInfo info;
        info.displayID = screen->root;
        info.outputName = "X screen";
        info.width = screen->width_in_pixels;
        info.height = screen->height_in_pixels;
        info.widthMillimeters = screen->width_in_millimeters;
        info.heightMillimeters = screen->height_in_millimeters;
        info.primary = true;
        info.backingScaleFactor = DisplayConfiguration::scaleFactorForDisplay(
            info.width, info.height, info.widthMillimeters, info.heightMillimeters);
        result.push_back(info);
    }
    return result;
}

} // namespace

std::vector<DisplayInfo> DisplayConfiguration::displays(const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return {};
    }
    return readDisplays(*connection);
}

std::optional<DisplayInfo> DisplayConfiguration::display(uint32_t displayID, const std::string& displayName)
{
    for (const auto& info : displays(displayName)) {
        if (info.displayID == displayID) {
            return info;
        }
    }
    return std::nullopt;
}

uint32_t DisplayConfiguration::mainDisplayID(const std::string& displayName)
{
    const auto all = displays(displayName);
    for (const auto& info : all) {
        if (info.primary) {
            return info.displayID;
        }
    }
    return all.empty() ? 0 : all.front().displayID;
}

double DisplayConfiguration::scaleFactorForDisplay(uint32_t widthPixels, uint32_t heightPixels,
                                                   uint32_t widthMillimeters, uint32_t heightMillimeters)
{
    // The desktop shells' rule: below 1200 rows or with no physical size, never doubled.
    if (widthMillimeters == 0 || heightMillimeters == 0 || heightPixels < 1200) {
        return 1.0;
    }
    const double dpiX = widthPixels / (widthMillimeters / 25.4);
    const double dpiY = heightPixels / (heightMillimeters / 25.4);
    return (dpiX >= 192.0 && dpiY >= 192.0) ? 2.0 : 1.0;
}

std::string DisplayConfiguration::productNameFromEDID(const std::vector<uint8_t>& edid)
{
    // Base block: 128 bytes; four 18-byte descriptors from byte 54. A display descriptor
    // starts with three zero bytes and its tag; 0xFC holds the product name, up to 13
    // characters ended by a line feed.
    static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || std::memcmp(edid.data(), header, sizeof header) != 0) {
        return {};
    }
    for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const uint8_t* d = edid.data() + offset;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
            std::string name;
            for (size_t i = 5; i < 18 && d[i] != '\n' && d[i] != 0; ++i) {
                if (d[i] >= 0x20 && d[i] < 0x7F) {
                    name.push_back(static_cast<char>(d[i]));
                }
            }
            while (!name.empty() && name.back() == ' ') {
                name.pop_back();
            }
            return name;
        }
    }
    return {};
}

} // namespace platform
