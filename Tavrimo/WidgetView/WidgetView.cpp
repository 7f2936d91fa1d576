/*
 * Drives the panel's root view: it picks the QML view and size for the current screen, starts the
 * work due when the panel appears, and carries out the menu's commands. QML writes the shown flag,
 * setShown() passes a change to true on to appear(), and the screen binding's change signal then
 * makes QML read the view and sizes again. The driver lists are loaded on a worker queue, while
 * everything else runs in the caller's thread. Types have to be registered before QML can create
 * the view.
 */
#include "Tavrimo/WidgetView/WidgetView.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "Tavrimo/About/AboutTypes.h"
#include "Tavrimo/Bulletin/BulletinTypes.h"
#include "Tavrimo/CompanionApps/CompanionAppsTypes.h"
#include "Tavrimo/MainScreen/MainScreenTypes.h"
#include "Tavrimo/MirrorScreen/MirrorScreenTypes.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileTypes.h"
#include "Tavrimo/Support/SupportTypes.h"
#include "Tavrimo/TVDetectionHelp/TVDetectionHelpTypes.h"
#include "Tavrimo/models/AudioDriverManagerLink.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/InstalledEnvironment.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "Tavrimo/runtime/PanelNotifications.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "Tavrimo/screens/ScreenKit.h"
#include "engine/AudioDriverManager.h"
#include "engine/MirroringEngine.h"
#include "platform/AppDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/ThreadPriority.h"

#include <QQmlEngine>

#include <mutex>
#include <stdexcept>

namespace {

// The view each screen shows: a screen folder's view (see that folder's *Types.h).
struct Route {
    WidgetScreen::Case screen;
    const char* view;
};
// contentViewFor() searches this table, so a screen without a row here gets an empty URL and no
// view.
constexpr Route kRoutes[] = {
    {WidgetScreen::Bulletin, BulletinTypes::kBulletinView},
    {WidgetScreen::Main, MainScreenTypes::kMainScreen},
    {WidgetScreen::Support, SupportTypes::kSupport},
    {WidgetScreen::IOSVersion, CompanionAppsTypes::kIOSVersion},
    {WidgetScreen::AndroidVersion, CompanionAppsTypes::kAndroidVersion},
    {WidgetScreen::About, AboutTypes::kAbout},
    {WidgetScreen::TVDetectionHelp, TVDetectionHelpTypes::kTVDetectionHelp},
};

// How far the driver-list refresh steps back from the threads the user waits for.
constexpr int kBackgroundNiceSteps = 10;

WidgetView::Environment completed(WidgetView::Environment environment)
{
    if (!environment.engine) {
        environment.engine = &ScreenKit::applicationEngine;
    }
    if (!environment.sdk) {
        environment.sdk = [] { return DeviceManagerModel::sdkInstance(); };
    }
    if (!environment.audioDrivers) {
        // Made once, the first time an environment comes without a driver list, then shared by
        // later views. Being static it outlives them, which matters because appear() hands the
        // bare pointer to a background task.
        static AudioDriverManagerLink drivers(AudioDriverManager::sharedInstance());
        environment.audioDrivers = &drivers;
    }
    if (!environment.notificationCenter) {
        environment.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    return environment;
}

} // namespace

void WidgetView::setEnvironment(Environment environment)
{
    InstalledEnvironment<Environment>::set(std::move(environment));
}

void WidgetView::prepareApplication() { BulletinTypes::prepareApplication(); }

void WidgetView::registerTypes()
{
    // Later calls register nothing more, and a call made while another thread is registering waits
    // until that is done.
    static std::once_flag once;
    std::call_once(once, [] {
        ScreenKit::registerTypes();
        // Every screen folder, with the view it shows.
        AboutTypes::registerTypes();
        BulletinTypes::registerTypes();
        CompanionAppsTypes::registerTypes();
        MainScreenTypes::registerTypes();
        MirrorScreenTypes::registerTypes();
        PlayVideoFileTypes::registerTypes();
        SupportTypes::registerTypes();
        TVDetectionHelpTypes::registerTypes();
        qmlRegisterType<WidgetView>("Tavrimo.WidgetView", 1, 0, "WidgetView");
    });
}

QUrl WidgetView::contentViewFor(WidgetScreen::Case kind)
{
    for (const auto& route : kRoutes) {
        if (route.screen == kind) {
            return QUrl(QString::fromLatin1(route.view));
        }
    }
    return {};
}

QSize WidgetView::cardSize(const std::optional<WidgetScreen>& screen)
{
    const QSize content = screen ? screen->contentSize() : kProgressFrame;
    // Padding counts on both sides: with no screen the card is 300 + 2 * 24 = 348 wide and 300 + 2
    // * 16 = 332 high.
    return content + QSize(2 * kHorizontalPadding, 2 * kVerticalPadding);
}

WidgetView::WidgetView(QObject* parent)
    : WidgetView(InstalledEnvironment<Environment>::get().value_or(Environment{}), parent)
{
}

WidgetView::WidgetView(Environment environment, QObject* parent)
    : QObject(parent), environment_(completed(std::move(environment)))
{
    // contentView, contentSize and cardSize all name sizeChange as their notify signal, so this
    // one connection keeps QML's bindings to them current.
    connect(&screen_, &ScreenBinding::changed, this, &WidgetView::sizeChange);
}

// The refresh is waited for only as long as the call running on the worker takes.
WidgetView::~WidgetView() = default;

QUrl WidgetView::contentView() const
{
    return screen_.hasScreen() ? contentViewFor(screen_.kind()) : QUrl();
}

// Falls back to the same frame as the static cardSize(), so the content and the card around it
// agree while there is no screen.
QSize WidgetView::contentSize() const { return screen_.hasScreen() ? screen_.contentSize() : kProgressFrame; }

void WidgetView::setShown(bool shown)
{
    // Writing the same value again must not restart the refresh or reset the screen; only a change
    // from false to true reaches appear().
    if (shown == shown_) {
        return;
    }
    shown_ = shown;
    emit shownChanged();
    if (shown_) {
        appear();
    }
}

QString WidgetView::quitTitle() const
{
    // The name goes in through a placeholder after translation, so a language can put it elsewhere
    // in the phrase.
    return LocalizedString::format(LocalizedString::tr("Quit %@"), platform::AppDelegate::applicationName());
}

// The checks run from the screen to the engine to the TV, and the first that decides ends the
// search. A missing engine allows the update without the TV being asked, and an engine in a state
// other than idle refuses it whatever the TV reports.
bool WidgetView::canCheckForUpdates() const
{
    const auto current = screen_.get();
    if (!current || current->kind() != WidgetScreen::Main) {
        return true;
    }
    MirroringSessionControl* engine = environment_.engine();
    if (!engine) {
        return true;
    }
    if (engine->currentState() != MirroringEngineStateIdle) {
        return false;
    }
    KorvaneTVDeviceLayer* sdk = environment_.sdk();
    if (!sdk) {
        return true;
    }
    switch (sdk->transportState().get()) {
    case KRVNDeviceTransportStatePlaying:
    case KRVNDeviceTransportStatePaused:
    case KRVNDeviceTransportStateTransitioning:
    case KRVNDeviceTransportStateBuffering:
        return false;
    default: // Undefined, Stopped, NoMediaPresent and any later state
        return true;
    }
}

void WidgetView::appear()
{
    // The queue is made at the first appearance and kept for later ones. Lowering the priority is
    // its first task because it acts on the thread that runs it: called directly here, it would
    // slow the caller's thread.
    if (!background_) {
        background_ = std::make_unique<platform::SerialQueue>("WidgetView.audioDrivers");
        background_->async([] { platform::ThreadPriority::lowerCurrentThread(kBackgroundNiceSteps); });
    }
    // Copied to a local so that the task captures the list's pointer and not this view. The list
    // must therefore outlive the queued work.
    AudioDriverLink* drivers = environment_.audioDrivers;
    background_->async([drivers] {
        // The cached list is loaded first, then the update from the server follows in the same
        // task.
        drivers->loadAudioDriversListFromCache();
        drivers->updateAudioDriversListFromServer();
    });
    // Has to be read before showMain(), after which it would be true every time. At the first
    // appearance there is no screen, the comparison is false, and the new main screen needs no
    // second signal.
    const bool wasMain = screen_.get() == WidgetScreen::main();
    screen_.showMain();
    if (wasMain) {
        // The main screen's view stays: it runs its appearance again.
        emit screen_.shownAgain();
    }
}

// Hides nothing itself: it posts a notification and leaves both screen_ and shown_ as they are.
void WidgetView::close() { environment_.notificationCenter->post(PanelNotifications::kCloseWidget); }

void WidgetView::checkForUpdates()
{
    AppDelegateProtocol* delegate = AppDelegateProtocol::current();
    // Without a delegate, or with one that has no updater, the command does nothing.
    if (delegate && delegate->hasUpdater()) {
        delegate->checkForUpdates();
    }
}

void WidgetView::requestSupportOnFacebook()
{
    // The link is optional; when there is none, no browser is opened.
    if (const auto link = platform::AppDelegate::applicationFacebookPageLink()) {
        UrlOpener::shared().openURL(*link);
    }
}

void WidgetView::quit()
{
    if (AppDelegateProtocol* delegate = AppDelegateProtocol::current()) {
        delegate->quit();
    }
}
