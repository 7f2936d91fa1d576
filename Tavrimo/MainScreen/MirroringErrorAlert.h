#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

// The alert the main screen shows for an error code of the mirroring engine: the kind of
// failure with the TV's and the application's names. Two alerts are the same item when
// they are of one kind, whatever the names (a new error of the kind on screen replaces it
// in place).
class MirroringErrorAlert {
public:
    // In this order; the id is the case's value.
    enum Case { PlaybackFailed = 1, NetworkIssue = 2, ConnectionFailed = 3, ScreenRecordingPermission = 4 };

    static constexpr const char* kFaqPage = "https://www.korvane.tv/faq/";
    static constexpr const char* kScreenRecordingTutorialPage = "https://www.korvane.tv/tutorials/screen-sharing/";

    // The alert for an engine error code: 101 and 102 a failed playback, 103 a network
    // issue, 104 a failed connection, 106 the screen that cannot be read (on a Wayland
    // desktop, `throughPortal`: the screen the desktop's screen-cast portal did not share);
    // none for any other code.
    static std::optional<MirroringErrorAlert> forErrorCode(long long code, const QString& deviceName,
                                                           const QString& appName, bool throughPortal = false);

    MirroringErrorAlert(Case kind, QString deviceName, QString appName, bool throughPortal = false);

    Case kind() const { return kind_; }
    int id() const { return kind_; }
    const QString& deviceName() const { return deviceName_; }
    const QString& appName() const { return appName_; }

    QString title() const;
    QString message() const;
    // The buttons, the default first: "OK"; for the screen: "OK" and "Watch Tutorial".
    QStringList buttons() const;
    // The page a button opens; none for a button that only dismisses.
    std::optional<std::string> pageOfButton(int index) const;

    bool operator==(const MirroringErrorAlert& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
    QString deviceName_;
    QString appName_;
    bool throughPortal_ = false;
};
