#pragma once

#include "Tavrimo/runtime/WidgetScreen.h"

#include <QObject>
#include <QUrl>

#include <optional>

// The panel's current screen, shared by reference with every screen: reading it gives the
// screen shown (none before the panel first comes on screen), and a screen navigates by
// assigning another. Assigning the value it already holds changes nothing; any other value
// announces changed(), on which the panel replaces its content and refits. Main thread only.
//
// From QML: `hasScreen`, `kind` and `url` read it; `assign(WidgetScreen.About)`,
// `assignBulletin(url)` and `showMain()` write it.
class ScreenBinding final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasScreen READ hasScreen NOTIFY changed)
    Q_PROPERTY(WidgetScreen::Case kind READ kind NOTIFY changed)
    Q_PROPERTY(QUrl url READ url NOTIFY changed)
    Q_PROPERTY(QSize contentSize READ contentSize NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)

public:
    using QObject::QObject;

    std::optional<WidgetScreen> get() const { return screen_; }
    // Stores the screen; changed() only when it differs from the one held.
    void set(const std::optional<WidgetScreen>& screen);

    bool hasScreen() const { return screen_.has_value(); }
    // The case shown; the main screen's while there is none.
    WidgetScreen::Case kind() const { return screen_ ? screen_->kind() : WidgetScreen::Main; }
    QUrl url() const { return screen_ ? screen_->url() : QUrl(); }
    // The content's frame; none while there is no screen.
    QSize contentSize() const { return screen_ ? screen_->contentSize() : QSize(); }
    // The case's name ("main", "about"); empty while there is no screen.
    QString name() const { return screen_ ? screen_->name() : QString(); }

    // A screen of any case but the bulletin, which needs its page.
    Q_INVOKABLE void assign(WidgetScreen::Case kind);
    Q_INVOKABLE void assignBulletin(const QUrl& url);
    // How information screens close.
    Q_INVOKABLE void showMain() { set(WidgetScreen::main()); }

signals:
    void changed();
    // The panel came on screen again with the screen it held, whose view stays.
    void shownAgain();

private:
    std::optional<WidgetScreen> screen_;
};
