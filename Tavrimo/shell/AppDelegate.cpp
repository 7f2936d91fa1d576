#include "Tavrimo/shell/AppDelegate.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "Tavrimo/shell/AppController.h"
#include "engine/AudioDriverManager.h"
#include "engine/MirroringEngine.h"
#include "platform/MainLoop.h"
#include "platform/ProcessUptime.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QSystemTrayIcon>

#include <algorithm>
#include <mutex>

void AppDelegate::registerDefaults(platform::UserDefaults& defaults)
{
    defaults.registerDefaults({
        {KRVNSettingsKeys::kAppRunsCount, 0},
        {KRVNSettingsKeys::kVideoStreamHeight, 1080},
        {KRVNSettingsKeys::kEnableAudio, false},
        {KRVNSettingsKeys::kFillTvScreen, false},
        {KRVNSettingsKeys::kLastUsedMainWindowTab, 0},
        {KRVNSettingsKeys::kSuppressInstallNativePlayerRecommendation, false},
        {KRVNSettingsKeys::kAliasFireTV, false},
        // What receiver applications are told of the sender; they know these values.
        {KRVNSettingsKeys::kDeviceType, "MacOS"},
        {KRVNSettingsKeys::kOrientation, "landscape"},
    });
}

AppDelegate::AppDelegate() : AppDelegate(Environment{}) {}

AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment))
{
    controller_ = environment_.controller ? environment_.controller : &AppController::shared();
    if (environment_.userDefaults) {
        registerDefaults(*environment_.userDefaults);
    } else {
        static std::once_flag once;
        std::call_once(once, [] { registerDefaults(platform::UserDefaults::standardUserDefaults()); });
        environment_.userDefaults = &platform::UserDefaults::standardUserDefaults();
    }
    // Every other empty member: the application's own, looked up when it runs (the engine,
    // the device layer and the play-file model are made later, at launch or on first use).
    if (!environment_.makeEngineSingletons) {
        environment_.makeEngineSingletons = [] {
            MirroringEngine::sharedInstance();
            AudioDriverManager::sharedInstance();
        };
    }
    if (!environment_.restorePreviousAudioOutput) {
        environment_.restorePreviousAudioOutput = [] {
            AudioDriverManager::sharedInstance().changeAudioDriverToPreviousStart();
        };
    }
    if (!environment_.stopStreamGeneration) {
        environment_.stopStreamGeneration = [] { MirroringEngine::sharedInstance().stopStreamGeneration(); };
    }
    if (!environment_.stopDeviceLayer) {
        environment_.stopDeviceLayer = [] { KorvaneTV_DevicesAndMedia::sharedInstance().terminateAllServices(); };
    }
    if (!environment_.playFileWillTerminate) {
        environment_.playFileWillTerminate = [] { PlayVideoFileModel::shared().applicationWillTerminate(); };
    }
    if (!environment_.terminate) {
        environment_.terminate = [] {
            if (auto* loop = platform::MainLoop::main()) {
                loop->stop();
            }
        };
    }
    if (!environment_.timeSinceLaunch) {
        environment_.timeSinceLaunch = [] { return platform::processUptime().value_or(std::chrono::nanoseconds(0)); };
    }
    // The updater's delegate reaches this controller, and the updater these defaults.
    if (!environment_.updaterDelegate.controller) {
        environment_.updaterDelegate.controller = controller_;
    }
    if (!environment_.updater.userDefaults) {
        environment_.updater.userDefaults = environment_.userDefaults;
    }
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    }
    AppDelegateProtocol::setCurrent(this);
}

AppDelegate::~AppDelegate()
{
    if (controller_->appDelegate() == this) {
        controller_->setAppDelegate(nullptr);
    }
}

platform::UserDefaults& AppDelegate::defaults() const
{
    return *environment_.userDefaults;
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The engine and the audio-device manager exist from the start.
    environment_.makeEngineSingletons();
    // Counting the launches.
    platform::UserDefaults& settings = defaults();
    settings.setInteger(kAppRunsCountKey, settings.integerForKey(kAppRunsCountKey) + 1);
    setUpdateAvailable(false);
    makeUpdater();
    // The tray icon; the controller reaches the delegate from now on.
    if (environment_.makeStatusItem) {
        makeStatusItem();
    }
    controller_->setAppDelegate(this);
    // The panel one second after launch: the time the program took to get here counts.
    // Its view is made meanwhile, on the loop's first turn, so that at the second it only
    // has to be drawn.
    QPointer<AppController> controller(controller_);
    if (auto* loop = platform::MainLoop::main()) {
        loop->post([controller] {
            if (controller) {
                controller->preparePanel();
            }
        });
        loop->postAfter(panelDelay(), [controller] {
            if (controller) {
                controller->showWidget();
            }
        });
    }
    // The sound output that an earlier session left switched is given back.
    environment_.restorePreviousAudioOutput();
}

std::chrono::nanoseconds AppDelegate::panelDelay() const
{
    const std::chrono::nanoseconds since = environment_.timeSinceLaunch();
    return std::clamp<std::chrono::nanoseconds>(kPanelDelay - since, std::chrono::nanoseconds(0), kPanelDelay);
}

void AppDelegate::makeUpdater()
{
    if (updater_) {
        return;
    }
    updaterDelegate_ = std::make_unique<UpdaterDelegate>(environment_.updaterDelegate);
    updater_ = std::make_unique<Updater>(*updaterDelegate_, environment_.updater);
    updater_->setAutomaticallyChecksForUpdates(true);
    // The feed's address is the delegate's alone: none kept in the settings counts.
    defaults().removeObjectForKey(Updater::kFeedURLKey);
    emit hasUpdaterChanged(true);
}

void AppDelegate::makeStatusItem()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        KRVNObjCTools::log("WARNING: no tray icon without the application's widgets");
        return;
    }
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setObjectName(QStringLiteral("statusItem"));
    statusItem_->setToolTip(QString::fromStdString(applicationName()));
    if (QFile::exists(QString::fromUtf8(kMenubarIcon))) {
        statusItem_->setIcon(QIcon(QString::fromUtf8(kMenubarIcon)));
    }
    QPointer<AppController> controller(controller_);
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [controller](QSystemTrayIcon::ActivationReason reason) {
        if (!controller) {
            return;
        }
        switch (reason) {
        case QSystemTrayIcon::Context:
            controller->toggleWidget(AppController::Click::Right);
            break;
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick: // the second click of a quick pair
            controller->toggleWidget(AppController::Click::Left);
            break;
        default:
            break;
        }
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        KRVNObjCTools::log("WARNING: there is no system tray; the panel opens at the top right of the screen, and "
                           "starting the program again shows it");
    }
    statusItem_->show();
}

void AppDelegate::applicationWillTerminate()
{
    if (willTerminateRan_) {
        return;
    }
    willTerminateRan_ = true;
    KRVNObjCTools::log("applicationWillTerminate(_:)");
    // The session first: nothing is streamed to the TV any more.
    environment_.stopStreamGeneration();
    // Then the device layer's services: the HTTP server, the UPnP service (which writes the
    // TVs it remembers, for the next start) and the media proxy.
    environment_.stopDeviceLayer();
    // Then the converted copies of played files.
    environment_.playFileWillTerminate();
}

bool AppDelegate::applicationShouldHandleReopen(bool)
{
    controller_->showWidget();
    return true;
}

void AppDelegate::quit()
{
    KRVNObjCTools::log("quit(_:) - User quits the app");
    quitPending_ = true;
    QPointer<AppDelegate> self(this);
    const auto terminateOnMain = [self] {
        if (self) {
            self->quitPending_ = false;
            self->terminate();
        }
    };
    // The completion runs once the engine has stopped (at once when it is idle); the
    // termination follows on the next turn of the main loop.
    controller_->stopActivities([terminateOnMain] {
        if (auto* loop = platform::MainLoop::main()) {
            loop->post(terminateOnMain);
        } else {
            terminateOnMain();
        }
    });
    if (auto* loop = platform::MainLoop::main()) {
        loop->postAfter(kQuitWatchdog, [self] {
            if (self && self->quitPending_) {
                self->terminate();
            }
        });
    }
}

void AppDelegate::terminate()
{
    if (terminated_) {
        return;
    }
    terminated_ = true;
    environment_.terminate();
}

void AppDelegate::setUpdateAvailable(bool available)
{
    if (available == isUpdateAvailable_) {
        return;
    }
    isUpdateAvailable_ = available;
    emit isUpdateAvailableChanged(available);
}

void AppDelegate::checkForUpdates()
{
    if (!updater_) {
        KRVNObjCTools::log("WARNING: there is no updater to check for updates");
        return;
    }
    updater_->checkForUpdates();
}
