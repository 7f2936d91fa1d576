#pragma once

#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/WidgetScreen.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class AudioDriverLink;
class KorvaneTVDeviceLayer;
class MirroringSessionControl;

namespace platform {
class NotificationCenter;
class SerialQueue;
} // namespace platform

// The panel's root view, behind WidgetView.qml: the current screen (none until the panel
// first comes on screen) with the binding every screen gets, the view each screen shows,
// the card's close button, the bottom bar's about button and the application menu.
//
// Each time the panel comes on screen (`shown` turns true) it refreshes the list of audio
// drivers on a background worker, not awaited, and shows the main screen. Every change of
// the screen to a different value announces sizeChange(), on which the panel refits to the
// card: the screen's contentSize plus 48 x 32 (300 x 300 plus that while there is none).
// Main thread only, but for the driver-list refresh.
class WidgetView : public QObject {
    Q_OBJECT
    Q_PROPERTY(ScreenBinding* screen READ screen CONSTANT)
    // The view of the current screen; empty while there is none.
    Q_PROPERTY(QUrl contentView READ contentView NOTIFY sizeChange)
    // The content's frame: the screen's contentSize, else the progress indicator's.
    Q_PROPERTY(QSize contentSize READ contentSize NOTIFY sizeChange)
    // The card: the content's frame and the padding around it.
    Q_PROPERTY(QSize cardSize READ cardSize NOTIFY sizeChange)
    // Written by the view: whether its window is on screen.
    Q_PROPERTY(bool shown READ isShown WRITE setShown NOTIFY shownChanged)
    // The menu's last item: "Quit " and the application's name.
    Q_PROPERTY(QString quitTitle READ quitTitle CONSTANT)

public:
    static constexpr const char* kRootView = "qrc:/Tavrimo/WidgetView/WidgetView.qml";
    // The frame of the progress indicator shown while there is no screen.
    static constexpr QSize kProgressFrame{300, 300};
    // The card around the content: padding left and right, top and bottom.
    static constexpr int kHorizontalPadding = 24;
    static constexpr int kVerticalPadding = 16;

    // What the view works with; empty members: the application's own.
    struct Environment {
        // The mirroring engine (MirroringEngine::sharedInstance()); none: updates may be
        // checked for.
        std::function<MirroringSessionControl*()> engine;
        // The facade whose transport state is followed (DeviceManagerModel::sdkInstance()).
        std::function<KorvaneTVDeviceLayer*()> sdk;
        // The driver list refreshed each time the panel comes on screen (AudioDriverManager's).
        AudioDriverLink* audioDrivers = nullptr;
        // Where the close button posts (the default centre).
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    // The environment of the views QML makes from now on.
    static void setEnvironment(Environment environment);
    // What the screens need done before the Qt application object is made (the bulletin's
    // web engine); every program that shows the panel calls it first.
    static void prepareApplication();
    // Registers the root view, the screens' kit and every screen folder's types, once per
    // process; before the panel loads kRootView.
    static void registerTypes();
    // The view the panel shows for a screen.
    static QUrl contentViewFor(WidgetScreen::Case kind);
    // The card's size for a screen (none: the progress indicator's card).
    static QSize cardSize(const std::optional<WidgetScreen>& screen);

    // Made by QML, in the environment set before.
    explicit WidgetView(QObject* parent = nullptr);
    WidgetView(Environment environment, QObject* parent);
    ~WidgetView() override;
    WidgetView(const WidgetView&) = delete;
    WidgetView& operator=(const WidgetView&) = delete;

    ScreenBinding* screen() { return &screen_; }
    QUrl contentView() const;
    QSize contentSize() const;
    QSize cardSize() const { return cardSize(screen_.get()); }
    bool isShown() const { return shown_; }
    // Coming on screen runs the appear action.
    void setShown(bool shown);
    QString quitTitle() const;

    // Whether "Check for updates" is enabled, asked each time the menu opens: always but
    // on the main screen, where a running session or a TV playing, paused, transitioning
    // or buffering refuses it.
    Q_INVOKABLE bool canCheckForUpdates() const;
    // Each time the panel comes on screen.
    Q_INVOKABLE void appear();

    // The card's close button: the panel hides, the screen stays.
    Q_INVOKABLE void close();
    // The bottom bar's about button.
    Q_INVOKABLE void showAbout() { screen_.assign(WidgetScreen::About); }
    // The menu's items.
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void requestSupportOnFacebook();
    Q_INVOKABLE void submitDiagnosticInformation() { screen_.assign(WidgetScreen::Support); }
    Q_INVOKABLE void showIOSVersion() { screen_.assign(WidgetScreen::IOSVersion); }
    Q_INVOKABLE void showAndroidVersion() { screen_.assign(WidgetScreen::AndroidVersion); }
    Q_INVOKABLE void quit();

signals:
    // The screen changed to a different value (the panel's onSizeChange).
    void sizeChange();
    void shownChanged();

private:
    Environment environment_;
    ScreenBinding screen_;
    bool shown_ = false;
    std::unique_ptr<platform::SerialQueue> background_;
};
