#pragma once

#include "Tavrimo/MainScreen/MainScreenController.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>

// The receiver installation help that replaces the main screen's content: its texts by the
// current TV (the Roku channel, the Fire TV receiver application, a 2018 Samsung TV's app,
// or any other TV's), the installation request it sends the TV when it comes on screen,
// "Install in Browser" for a Roku, "Continue", and "Skip", which mirrors without the
// receiver where the TV does not need it. Main loop only.
class InstallHelpController : public QObject {
    Q_OBJECT
    Q_PROPERTY(MainScreenController* mainScreen READ mainScreen WRITE setMainScreen NOTIFY textsChanged)
    Q_PROPERTY(QString title READ title NOTIFY textsChanged)
    Q_PROPERTY(QString message READ message NOTIFY textsChanged)
    Q_PROPERTY(bool showsInstallInBrowser READ showsInstallInBrowser NOTIFY textsChanged)
    Q_PROPERTY(bool showsSkip READ showsSkip NOTIFY textsChanged)

public:
    // The Roku channel store's page of the receiver channel.
    static constexpr const char* kRokuChannelStorePage = "https://channelstore.roku.com/details/korvanetv-caldrenne";

    struct Texts {
        QString title;
        QString message;
        bool installInBrowser = false;
    };
    // The texts for a TV of this alias and product capability (none: no current TV).
    static Texts textsFor(const std::optional<std::string>& alias, const std::optional<std::string>& productCap);

    explicit InstallHelpController(QObject* parent = nullptr) : QObject(parent) {}

    MainScreenController* mainScreen() const { return mainScreen_; }
    void setMainScreen(MainScreenController* screen);

    QString title() const { return texts().title; }
    QString message() const { return texts().message; }
    bool showsInstallInBrowser() const { return texts().installInBrowser; }
    // With a device manager, unless it says the current TV needs its receiver or a
    // connection.
    bool showsSkip() const;

    // The help came on screen: the TV is asked to show its installation page (not a 2018
    // Samsung TV, whose steps the help lists).
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void installInBrowser();
    Q_INVOKABLE void continueWithInstallation();
    // Mirrors to the current TV without its receiver application.
    Q_INVOKABLE void skip();

Q_SIGNALS:
    void textsChanged();

private:
    Texts texts() const;
    MainScreenController::Device currentDevice() const;

    QPointer<MainScreenController> mainScreen_;
};
