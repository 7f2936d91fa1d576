#pragma once

#include "Tavrimo/runtime/PanelNotifications.h"
#include "platform/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class AppDelegate;
class KeyablePanel;
class MirroringSessionControl;
class QMenu;
class QScreen;
class QVariantAnimation;

// Owner of the floating panel, one for the life of the process (shared()): it makes the
// panel when asked to prepare it or on the first showWidget(), shows, places, refits and
// hides it, answers the tray icon's clicks, closes the panel on
// "AppController.CloseWidgetNotification", and offers the stop step of quitting. Main
// thread only.
//
// The panel hosts the root view, a QML item given by its URL (setRootView); a root view
// with a signal sizeChange() has the panel refit to its implicit size each time it emits
// it (when its current screen changes).
class AppController final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kCloseWidgetNotification = PanelNotifications::kCloseWidget;
    // The largest size the panel takes from its content.
    static constexpr int kFitLimit = 2000;
    static constexpr std::chrono::milliseconds kMoveDuration{200};

    struct Environment {
        // The mirroring engine; MirroringEngine::sharedInstance() when empty (none when
        // it cannot be made).
        std::function<MirroringSessionControl*()> engine;
        // Where the close notification is observed; the default centre when null.
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    static AppController& shared();
    AppController();
    explicit AppController(Environment environment);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    AppDelegate* appDelegate() const { return appDelegate_; }
    void setAppDelegate(AppDelegate* delegate);

    // The panel's root view; the shell's placeholder card until one is set. Takes effect
    // when the panel is made.
    void setRootView(const QUrl& url) { rootView_ = url; }
    QUrl rootView() const { return rootView_; }

    // The tray icon's action: a right click shows the quit menu and leaves the panel as
    // it is; a left click hides a shown panel and shows a hidden one.
    enum class Click { Left, Right };
    void toggleWidget(Click click);
    void showQuitMenu();
    // Makes the panel with its root view, hidden, unless it exists: showing it later costs
    // only its first frame.
    void preparePanel();
    void showWidget();
    void closeWidget();
    bool isWidgetShown() const;
    void bringPanelToFront();
    // Moves the panel to its place (PanelPlacement); animated only when asked and shown.
    void positionPanel(bool animated);
    // Fits the panel to its root view's implicit size on the next turn of the main loop.
    Q_INVOKABLE void panelContentSizeChanged();
    // Stops a running mirroring session, then runs the completion: at once when the
    // engine is idle (or there is none), else once stream generation has stopped.
    void stopActivities(std::function<void()> completion);
    void stopActivitiesWithCompletionBlock(std::function<void()> completion) { stopActivities(std::move(completion)); }

    // At the end of the program, while the application object still exists: the panel,
    // its root view and their QML engine go.
    void destroyWidgetPanel();

    // The panel and its quit menu once made (for the shell and its tests).
    KeyablePanel* widgetPanel() const { return widgetPanel_.get(); }
    QMenu* quitMenu() const { return quitMenu_.get(); }
    bool isMovingPanel() const;

signals:
    // The panel reached its place after an animated move.
    void panelMoved();

private:
    void makePanel();
    QRect statusItemGeometry() const;
    QScreen* screenForPanel(const QRect& icon) const;
    void moveAnimated(const QPoint& target);
    void onNextTurn(std::function<void()> step);

    Environment environment_;
    QPointer<AppDelegate> appDelegate_;
    std::unique_ptr<KeyablePanel> widgetPanel_;
    std::unique_ptr<QMenu> quitMenu_;
    QVariantAnimation* move_ = nullptr;
    QUrl rootView_;
    platform::NotificationCenter::Registration closeObservation_;
};
