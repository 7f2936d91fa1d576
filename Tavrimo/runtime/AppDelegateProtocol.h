#pragma once

#include <QObject>

// What the screens and models reach of the application delegate: whether an update is
// available, the updater's check, and quitting. The application delegate installs itself
// at launch; until then, and in a program without one, current() is null. Main thread only.
class AppDelegateProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY isUpdateAvailableChanged)
    Q_PROPERTY(bool hasUpdater READ hasUpdater NOTIFY hasUpdaterChanged)

public:
    using QObject::QObject;
    ~AppDelegateProtocol() override;

    // True once the update framework found a valid update.
    virtual bool isUpdateAvailable() const = 0;
    // Whether an updater exists whose check can be asked for.
    virtual bool hasUpdater() const = 0;
    // The updater's check for updates (nothing without an updater).
    Q_INVOKABLE virtual void checkForUpdates() = 0;
    // The application's quit: a running session is stopped first.
    Q_INVOKABLE virtual void quit() = 0;

    static AppDelegateProtocol* current();
    static void setCurrent(AppDelegateProtocol* delegate);

signals:
    void isUpdateAvailableChanged(bool available);
    void hasUpdaterChanged(bool present);
};
