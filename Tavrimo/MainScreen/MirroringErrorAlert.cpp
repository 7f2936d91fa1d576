/*
 * Turns an engine error code into the texts, buttons and links of an alert. forErrorCode() narrows
 * the code to one of four kinds, and title(), message(), buttons() and pageOfButton() then each
 * branch on that stored kind alone. The device and application names are filled in only when a
 * text is asked for, after its translation has been looked up, so the lookup key stays the text
 * with its %@ in place.
 */
#include "Tavrimo/MainScreen/MirroringErrorAlert.h"

#include "Tavrimo/runtime/LocalizedString.h"

#include <utility>

namespace {

// Each message ends with the FAQ page (MirroringErrorAlert::kFaqPage), as one text.
constexpr const char* kPlaybackFailedMessage =
    "Please try again. If mirroring still does not work, please restart your computer, TV, and the network router.\n\n"
    "If you need additional assistance, please check the FAQ on our website:\nhttps://www.korvane.tv/faq/";

// The firewall passage names the Linux firewalls and the server's ports.
constexpr const char* kNetworkIssueMessage =
    "It looks like the TV cannot reach the application. Please make sure the TV is connected to the same local IP "
    "network as the computer, connect both to the same router.\n\n"
    "Please close any open dialogues or menus on the TV.\n\n"
    "DO NOT start the Screen Mirroring app on your TV and do NOT change the source to Screen Mirroring.\n\n"
    "Please also check your firewall (for example ufw or firewalld): allow %@ incoming connections from your local "
    "network on TCP ports 8080 to 8090. Quit the application and launch it again.\n\n"
    "Sometimes it helps to restart the computer, the TV, and the network router.";

constexpr const char* kConnectionFailedMessage =
    "The connection between your computer and your TV failed. Please check the following:\n\n"
    "  1. Make sure there is sufficient bandwidth on your local network. Preferably connect the TV to your router "
    "with a LAN Cable. Alternatively, use an \"AC\" Wi-Fi router. With a wireless connection, make sure that your "
    "computer, TV, and router are all located in the same room.\n\n"
    "  2. Restart your computer, router and TV.\n\n"
    "If you need additional assistance, please check the FAQ on our website:\nhttps://www.korvane.tv/faq/";

// The screen is read from the X server: there is no permission to grant, only the session
// to change.
constexpr const char* kScreenRecordingMessage =
    "%@ could not read the screen. Run it in an X11 session (native Wayland is not supported), then quit the app "
    "and run it again.";

// On a Wayland desktop the screen-cast portal asks: its dialog was cancelled, or the user
// stopped sharing from the desktop.
constexpr const char* kScreenCastMessage =
    "Your desktop did not let %@ share the screen, or stopped sharing it. Start mirroring again and choose the "
    "screen to share in your desktop's screen-sharing dialog (the mirror screen's \"Grant Permission\" opens it).";

} // namespace

// An empty result means that there is no alert to show, so the caller has to test it before use.
std::optional<MirroringErrorAlert> MirroringErrorAlert::forErrorCode(long long code, const QString& deviceName,
                                                                     const QString& appName, bool throughPortal)
{
    switch (code) {
    case 101:
    // Two codes share one kind, so after 101 a 102 compares equal to the alert already made, even
    // for another TV.
    case 102:
        return MirroringErrorAlert(PlaybackFailed, deviceName, appName);
    case 103:
        return MirroringErrorAlert(NetworkIssue, deviceName, appName);
    case 104:
        return MirroringErrorAlert(ConnectionFailed, deviceName, appName);
    case 106:
        // Only this kind passes throughPortal on; the others keep the default false, since
        // message() reads the flag for this kind alone.
        return MirroringErrorAlert(ScreenRecordingPermission, deviceName, appName, throughPortal);
    default:
        return std::nullopt;
    }
}

MirroringErrorAlert::MirroringErrorAlert(Case kind, QString deviceName, QString appName, bool throughPortal)
    : kind_(kind), deviceName_(std::move(deviceName)), appName_(std::move(appName)), throughPortal_(throughPortal)
{
}

QString MirroringErrorAlert::title() const
{
    if (kind_ == ScreenRecordingPermission) {
        return LocalizedString::format(LocalizedString::tr("Allow %@ to share your screen to TV", "ScreenRecordingPermission"),
                                       appName_);
    }
    // The three playback and network kinds share this title and differ only in their message. It
    // names the TV, while the title for the screen permission names the application.
    return LocalizedString::format(LocalizedString::tr("Failed playback at %@.", "Error"), deviceName_);
}

QString MirroringErrorAlert::message() const
{
    switch (kind_) {
    case PlaybackFailed:
        // This text has no %@, so it is returned without a format step; adding a placeholder to it
        // would show up literally.
        return LocalizedString::tr(kPlaybackFailedMessage, "Error");
    case NetworkIssue:
        return LocalizedString::format(LocalizedString::tr(kNetworkIssueMessage, "Error"), appName_);
    case ConnectionFailed:
        return LocalizedString::tr(kConnectionFailedMessage, "Error");
    case ScreenRecordingPermission:
        return LocalizedString::format(
            LocalizedString::tr(throughPortal_ ? kScreenCastMessage : kScreenRecordingMessage, "ScreenRecordingPermission"),
            appName_);
    }
    // Each of the four kinds returns above, so this empty text is reached only if kind_ holds a
    // value outside the enum. A new kind needs its own case, or its alert has no message.
    return {};
}

QStringList MirroringErrorAlert::buttons() const
{
    // The order here is a contract with pageOfButton(), which knows the buttons by index: 0 is
    // "OK", 1 is "Watch Tutorial".
    if (kind_ == ScreenRecordingPermission) {
        return {LocalizedString::tr("OK", "ScreenRecordingPermission"),
                LocalizedString::tr("Watch Tutorial", "ScreenRecordingPermission")};
    }
    return {LocalizedString::tr("OK")};
}

std::optional<std::string> MirroringErrorAlert::pageOfButton(int index) const
{
    // Index 1 opens a page only for the screen permission. Index 0, any other index and the single
    // "OK" of the other kinds give no page, which means the button just dismisses.
    if (kind_ == ScreenRecordingPermission && index == 1) {
        return std::string(kScreenRecordingTutorialPage);
    }
    return std::nullopt;
}
