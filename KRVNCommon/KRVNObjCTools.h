#pragma once

#include "KRVNCommon/StreamRect.h"

#include <optional>
#include <string>

// The application's own way into the program's log (screens, models, the shell), and a few
// facts about the application and the system it runs on.
class KRVNObjCTools {
public:
    // Logs the message exactly as given, with this class as sender.
    static void log(const std::string& message);

    // The bundle's "CFBundleName" when it is a non-empty string, else "Plenvora".
    static std::string applicationName();
    // The picture placed in the box with its aspect ratio kept (fitAndCenterRect).
    static StreamRect fitAndCenter(const StreamRect& picture, const StreamRect& inBox, bool allowUpscale);
    // "Linux <major>.<minor>.<patch>" of the running kernel (its release's three numbers).
    static std::string macOSVersion();
    // The profile of the computer that support reports carry (platform::SystemProfile).
    static std::optional<std::string> systemProfileInfo();
    // $XDG_DATA_HOME/KorvaneTV/<applicationName()>, created when missing; none, with an
    // "ERROR: " line in the log, when it cannot be had (platform::AppDelegate's rule).
    static std::optional<std::string> applicationSupportDirectory();
};
