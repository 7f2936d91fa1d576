#pragma once

// What the panel tests run the tray program among: an X server with a window manager and a
// system tray, the rig's fake Fire TV in a network namespace, and a browser that only
// writes down the pages it is asked to open.
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/TempDir.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tavtest {

class PanelDesktop {
public:
    // Why the desktop cannot be made on this machine; empty when it can.
    static std::string unavailableReason()
    {
        for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason(),
                                   DesktopSession::unavailableReason()}) {
            if (!reason.empty()) return reason;
        }
        return {};
    }

    // Starts the X server (1280 x 800) with its desktop, the network namespaces and the TV;
    // empty when all run, else what failed. With `recordSound` the TV writes the sound it
    // plays to soundFile().
    std::string start(bool recordSound = false)
    {
        display_.emplace(1280, 800);
        if (!display_->ok()) return display_->error();
        desktop_.emplace(*display_);
        if (!desktop_->ok()) return desktop_->error();
        probe_.emplace(display_->displayName());
        if (!probe_->ok()) return "the X server cannot be looked into";
        rig_.emplace();
        if (!rig_->ok()) return rig_->error();
        if (recordSound) soundFile_ = rig_->workDir() + "/tv-sound.raw";
        return tv_.start(*rig_, soundFile_);
    }

    // A click on the program's icon in the tray, which shows or hides its panel; false when
    // there is no icon.
    bool clickTrayIcon()
    {
        const auto icon = probe_->trayIconOf("tavrimo");
        const auto where = icon ? probe_->geometry(*icon) : std::nullopt;
        return where && display_->run({"xdotool", "mousemove", std::to_string(where->x + where->width / 2),
                                       std::to_string(where->y + where->height / 2), "click", "1"}) == 0;
    }

    XvfbServer& display() { return *display_; }
    X11Probe& probe() { return *probe_; }
    NetnsRig& rig() { return *rig_; }
    FakeFireTV& tv() { return tv_; }
    const std::string& soundFile() const { return soundFile_; }

private:
    std::optional<XvfbServer> display_;
    std::optional<DesktopSession> desktop_;
    std::optional<X11Probe> probe_;
    std::optional<NetnsRig> rig_;
    FakeFireTV tv_;
    std::string soundFile_;
};

// In place of the user's browser, an "xdg-open" in `folder`/bin that writes each page it is
// asked to open, one a line, to `folder`/opened-pages.txt; `path` puts it first in PATH.
struct RecordingBrowser {
    explicit RecordingBrowser(const std::filesystem::path& folder)
        : opened(folder / "opened-pages.txt"), path((folder / "bin").string() + ":" + currentPath())
    {
        std::filesystem::create_directories(folder / "bin");
        writeFile(folder / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + opened.string() + "\n");
        std::filesystem::permissions(folder / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    }

    std::filesystem::path opened;
    std::string path;

private:
    static std::string currentPath()
    {
        const char* value = std::getenv("PATH");
        return value ? value : "/usr/bin:/bin";
    }
};

} // namespace tavtest
