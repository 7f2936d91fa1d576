#pragma once

#include "Tavrimo/runtime/ScreenBinding.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>

// The help shown when no TV is found: the help text that comes with the program (the
// bundle's "DeviceDetectionHelp.txt", read as strict UTF-8 each time the screen is made;
// none when it is missing or unreadable, with a line in the log), "Scan Again", which scans
// and goes back to the main screen, and "Contact Support". Main loop only.
class TVDetectionHelp : public QObject {
    Q_OBJECT
    Q_PROPERTY(ScreenBinding* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(bool hasHelpText READ hasHelpText CONSTANT)
    Q_PROPERTY(QString helpText READ helpTextOrEmpty CONSTANT)

public:
    static constexpr const char* kResourceName = "DeviceDetectionHelp";
    static constexpr const char* kResourceType = "txt";

    struct Environment {
        // The device layer's rescan (KorvaneTV::reloadDevices when empty).
        std::function<void()> reloadDevices;
        // The program's log (KRVNObjCTools::log) when empty.
        std::function<void(const std::string&)> log;
    };
    // What the screens made from now on work with (the application's when none).
    static void setEnvironment(std::optional<Environment> environment);

    // The bundle's help text; none, with a line in the log, when it is missing or is not
    // UTF-8 text.
    static std::optional<QString> loadHelpText(const std::function<void(const std::string&)>& log);

    explicit TVDetectionHelp(QObject* parent = nullptr);
    TVDetectionHelp(Environment environment, QObject* parent);

    ScreenBinding* screen() const { return screen_; }
    void setScreen(ScreenBinding* screen);
    const std::optional<QString>& helpText() const { return helpText_; }
    bool hasHelpText() const { return helpText_.has_value(); }
    QString helpTextOrEmpty() const { return helpText_.value_or(QString()); }

    // "Scan Again" (Return): the device layer scans, the main screen shows.
    Q_INVOKABLE void scanAgain();
    // "Contact Support": the support screen, without a scan.
    Q_INVOKABLE void contactSupport();

Q_SIGNALS:
    void screenChanged();

private:
    Environment environment_;
    QPointer<ScreenBinding> screen_;
    std::optional<QString> helpText_;
};
