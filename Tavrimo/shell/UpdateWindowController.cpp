/*
 * Keeps the content of the update window and turns what the user does there into one signal. Each
 * show method fills the five content fields through setContent() and then calls present(), which
 * makes the window on first use, sizes it to the content and shows it. An answer, from a button or
 * from closing the window, passes a guard on shown_ and kind_, hides the window and then emits
 * userChose() or acknowledged(). shown_ is the state they share: it tells a closing by the user
 * from a hide() by the program.
 */
#include "Tavrimo/shell/UpdateWindowController.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "Tavrimo/shell/UpdaterDelegate.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>
#include <QVariantMap>

namespace {

constexpr const char* kComment = "Updater";

QString text(const char* english) { return LocalizedString::tr(english, kComment); }

QString applicationName() { return QString::fromStdString(platform::AppDelegate::applicationName()); }

// A key the bundle lacks gives an empty string, so a message is still built without it.
QString bundleString(const char* key)
{
    return QString::fromStdString(platform::Bundle::infoString(key).value_or(""));
}

} // namespace

UpdateWindowController::UpdateWindowController(bool makesWindow) : makesWindow_(makesWindow) {}

// Defined here, where QQuickView is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete the window.
UpdateWindowController::~UpdateWindowController() = default;

QString UpdateWindowController::windowTitle() { return text("Software Update"); }
QString UpdateWindowController::releaseNotesHeading() { return text("Release Notes:"); }
QString UpdateWindowController::downloadUpdateText() { return text("Download Update"); }
QString UpdateWindowController::remindMeLaterText() { return text("Remind Me Later"); }
QString UpdateWindowController::skipThisVersionText() { return text("Skip This Version"); }
QString UpdateWindowController::okText() { return text("OK"); }

void UpdateWindowController::showUpdateFound(const AppcastItem& item)
{
    // The five placeholders of the message take name, offered version and build, then running
    // version and build: with 2.1 (210) offered to 2.0 (200) it says that 2.1 (210) is available
    // and "you have 2.0 (200)".
    setContent(UpdateFound, LocalizedString::format(text("A new version of %@ is available!"), applicationName()),
               LocalizedString::format(text("%@ %@ (%@) is now available; you have %@ (%@). Would you like to open "
                                            "its download page?"),
                                       applicationName(), item.displayVersionString, item.versionString,
                                       bundleString("CFBundleShortVersionString"), bundleString("CFBundleVersion")),
               QString::fromStdString(item.releaseNotes), QString());
    present();
}

void UpdateWindowController::showUpToDate()
{
    setContent(UpToDate, text("You're up to date!"),
               LocalizedString::format(text("%@ %@ (%@) is the newest version available."), applicationName(),
                                       bundleString("CFBundleShortVersionString"), bundleString("CFBundleVersion")),
               QString(), QString());
    present();
}

void UpdateWindowController::showCheckFailed(const std::string& error)
{
    // The reason goes into the detail, apart from the general message; the release notes are
    // emptied, so none stay from an earlier offer.
    setContent(CheckFailed, text("Update Error!"),
               LocalizedString::format(text("%@ could not check for updates. Please try again later."),
                                       applicationName()),
               QString(), QString::fromStdString(error));
    present();
}

void UpdateWindowController::setContent(Kind kind, QString title, QString message, QString releaseNotes,
                                        QString detail)
{
    kind_ = kind;
    title_ = std::move(title);
    message_ = std::move(message);
    releaseNotes_ = std::move(releaseNotes);
    detail_ = std::move(detail);
    // Emitted once, after all five fields are set, so a QML binding never reads a new kind with an
    // old text.
    emit contentChanged();
}

void UpdateWindowController::makeWindow()
{
    window_ = std::make_unique<QQuickView>();
    window_->setObjectName(QStringLiteral("updateWindow"));
    window_->setFlags(Qt::Dialog);
    window_->setTitle(windowTitle());
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    // Must come before setSource(), which creates the root object: its bindings need the
    // controller from the start.
    window_->setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(this))}});
    window_->setSource(QUrl(QString::fromUtf8(kWindowSource)));
    for (const auto& error : window_->errors()) {
        KRVNObjCTools::log("ERROR: the update window: " + error.toString().toStdString());
    }
    // Closed from its title bar: the offer is put off, a notice is taken.
    connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        // hide() clears shown_ before it hides the window, so a window that vanishes while shown_
        // is still true was closed by the user. The answer called below runs hide() itself, which
        // clears shown_ and keeps a second answer from going out.
        if (visible || !shown_) {
            return;
        }
        if (kind_ == UpdateFound) {
            remindMeLater();
        } else {
            acknowledge();
        }
    });
}

void UpdateWindowController::present()
{
    if (makesWindow_) {
        if (!window_) {
            makeWindow();
        }
        // The content's size: with or without the release notes.
        if (QQuickItem* root = window_->rootObject()) {
            // The implicit size is read because the root's actual size follows the window. The
            // minimum is set before the resize: a short notice after a long offer would otherwise
            // ask for a size below the old minimum.
            const QSize size(static_cast<int>(root->implicitWidth()), static_cast<int>(root->implicitHeight()));
            window_->setMinimumSize(size);
            window_->resize(size);
        }
        window_->show();
        window_->raise();
        window_->requestActivate();
    }
    // New content in a window already open emits only contentChanged(); shownChanged() marks a
    // real change. Without a real window this flag is all that present() changes.
    if (!shown_) {
        shown_ = true;
        emit shownChanged();
    }
}

void UpdateWindowController::hide()
{
    const bool wasShown = shown_;
    shown_ = false; // before the window goes: its hiding is no closing by the user
    if (window_) {
        window_->hide();
    }
    if (wasShown) {
        emit shownChanged();
    }
}

// Closes without an answer: neither userChose() nor acknowledged() is emitted.
void UpdateWindowController::close() { hide(); }

void UpdateWindowController::answer(int choice)
{
    // A second click, or an answer while a notice is shown, does nothing.
    if (!shown_ || kind_ != UpdateFound) {
        return;
    }
    // Hidden before the signal, so a receiver may show the window again without this call closing
    // it afterwards.
    hide();
    emit userChose(choice);
}

void UpdateWindowController::downloadUpdate() { answer(static_cast<int>(UpdaterDelegate::Choice::Install)); }

void UpdateWindowController::remindMeLater() { answer(static_cast<int>(UpdaterDelegate::Choice::RemindLater)); }

void UpdateWindowController::skipThisVersion() { answer(static_cast<int>(UpdaterDelegate::Choice::Skip)); }

void UpdateWindowController::acknowledge()
{
    // The counterpart of answer(): only a notice can be acknowledged, an offer needs a choice.
    if (!shown_ || kind_ == UpdateFound) {
        return;
    }
    hide();
    emit acknowledged();
}
