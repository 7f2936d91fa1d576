#pragma once

#include "Tavrimo/shell/AppcastItem.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QQuickView;

// The update window: a dialog that offers a found release (its version against the
// running one, its release notes as plain text, "Download Update", "Remind Me Later",
// "Skip This Version"), or says that the running version is the newest or that the check
// failed, with "OK". The controller picks every text; the window's QML (kWindowSource)
// lays them out and calls the answers below. Closing the window answers "Remind Me
// Later" to an offer and "OK" otherwise. Main thread only.
class UpdateWindowController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kind kind READ kind NOTIFY contentChanged)
    Q_PROPERTY(bool offersUpdate READ offersUpdate NOTIFY contentChanged)
    Q_PROPERTY(QString title READ title NOTIFY contentChanged)
    Q_PROPERTY(QString message READ message NOTIFY contentChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY contentChanged)
    Q_PROPERTY(QString detail READ detail NOTIFY contentChanged)
    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString releaseNotesHeading READ releaseNotesHeading CONSTANT)
    Q_PROPERTY(QString downloadUpdateText READ downloadUpdateText CONSTANT)
    Q_PROPERTY(QString remindMeLaterText READ remindMeLaterText CONSTANT)
    Q_PROPERTY(QString skipThisVersionText READ skipThisVersionText CONSTANT)
    Q_PROPERTY(QString okText READ okText CONSTANT)

public:
    enum Kind { NoContent, UpdateFound, UpToDate, CheckFailed };
    Q_ENUM(Kind)

    static constexpr const char* kWindowSource = "qrc:/Tavrimo/shell/UpdateWindow.qml";

    // Without `makesWindow` the controller keeps its texts and answers but opens no window.
    explicit UpdateWindowController(bool makesWindow = true);
    ~UpdateWindowController() override;
    UpdateWindowController(const UpdateWindowController&) = delete;
    UpdateWindowController& operator=(const UpdateWindowController&) = delete;

    // Each shows the window (made on first use) in front with that content.
    void showUpdateFound(const AppcastItem& item);
    void showUpToDate();
    void showCheckFailed(const std::string& error);
    void close();

    Kind kind() const { return kind_; }
    // The window offers a release (three answers) rather than telling something ("OK").
    bool offersUpdate() const { return kind_ == UpdateFound; }
    QString title() const { return title_; }
    QString message() const { return message_; }
    QString releaseNotes() const { return releaseNotes_; }
    QString detail() const { return detail_; }
    bool isShown() const { return shown_; }
    static QString windowTitle();
    static QString releaseNotesHeading();
    static QString downloadUpdateText();
    static QString remindMeLaterText();
    static QString skipThisVersionText();
    static QString okText();

    // The window's answers; each closes it.
    Q_INVOKABLE void downloadUpdate();
    Q_INVOKABLE void remindMeLater();
    Q_INVOKABLE void skipThisVersion();
    Q_INVOKABLE void acknowledge();

    // The window once made.
    QQuickView* window() const { return window_.get(); }

signals:
    void contentChanged();
    void shownChanged();
    // The answer to an offer, as an UpdaterDelegate::Choice.
    void userChose(int choice);
    void acknowledged();

private:
    void setContent(Kind kind, QString title, QString message, QString releaseNotes, QString detail);
    void present();
    void hide();
    // An answer to the offer shown: closes the window and tells it once.
    void answer(int choice);
    void makeWindow();

    bool makesWindow_;
    std::unique_ptr<QQuickView> window_;
    Kind kind_ = NoContent;
    QString title_;
    QString message_;
    QString releaseNotes_;
    QString detail_;
    bool shown_ = false;
};
