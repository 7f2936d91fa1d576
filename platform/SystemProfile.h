#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A profile of the computer for support reports: system and kernel versions, processor,
// memory, the firmware's maker, product and version, the displays, the desktop session and
// the sound outputs. Everything is read from files and from the display and sound servers;
// no program runs. It carries nothing that names the machine or its owner: no serial
// numbers, hardware UUIDs, machine-id, host or user names.
class SystemProfile {
public:
    struct Display {
        std::string name;
        uint32_t width = 0;
        uint32_t height = 0;
        bool primary = false;
    };
    struct Sound {
        std::string defaultOutput;       // the default output's description
        std::vector<std::string> outputs; // every output's description
    };

    // Where the profile is read from; sources() gives the running system's.
    struct Sources {
        std::filesystem::path root = "/"; // etc/os-release, proc/, sys/class/dmi/id/ under it
        std::string kernelRelease;        // uname's release, "6.1.0-18-amd64"
        std::string sessionType;          // $XDG_SESSION_TYPE
        std::string desktop;              // $XDG_CURRENT_DESKTOP
        bool x11Display = false;          // $DISPLAY set
        bool waylandDisplay = false;      // $WAYLAND_DISPLAY set
        std::function<std::vector<Display>()> displays;
        std::function<std::optional<Sound>()> sound; // none without a sound server
    };
    static Sources sources();

    // The profile as text, one "Label: value" line per fact under section titles.
    static std::string text(const Sources& sources);
    // "<os-release PRETTY_NAME>, Linux <major.minor.patch of the kernel>", or only
    // "Linux <…>" without os-release.
    static std::string systemVersionText(const Sources& sources);
};

} // namespace platform
