// Tavrimo: mirrors the screen and sound to a television on the local network.
//
//     tavrimo                  the tray application: an icon in the system tray and its panel
//     tavrimo --mirror[=NAME]  one mirroring session to that TV, without the panel
//
// The tray application runs on X11 (or XWayland); a second start shows the running one's
// panel and ends.

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "Tavrimo/CommandLineMirroring.h"
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/runtime/QtMainLoop.h"
#include "Tavrimo/runtime/UnixSignalNotifier.h"
#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/InspectionChannel.h"
#include "Tavrimo/shell/InstanceChannel.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/H264EncoderVT.h"
#include "engine/MirroringEngine.h"
#include "platform/Bundle.h"
#include "platform/DescriptorLimit.h"
#include "platform/DisplayConfiguration.h"
#include "platform/FreedMemory.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The engine, with the device layer as its facade, and the device manager's wiring; making
// the device manager (DMRManager::sharedInstance) starts the device layer, whose start
// prepares the log.
MirroringEngine& wireEngine()
{
    auto& deviceLayer = KorvaneTV_DevicesAndMedia::sharedInstance();
    MirroringEngine::setEnvironment({.deviceLayer = &deviceLayer});
    MirroringEngine& engine = MirroringEngine::sharedInstance();
    DMRManager::setEnvironment({&deviceLayer, &engine, &engine,
                                [] { return H264EncoderVT::isHWAcceleratedEncoderAvailable(); }});
    return engine;
}

void logStarted()
{
    KRVNLogLandmark(nullptr, "{} {} started", platform::AppDelegate::applicationName(),
            platform::Bundle::infoString("CFBundleShortVersionString").value_or("?"));
}

// Every connection a television, a player or a stranger opens holds a descriptor: the
// soft limit a desktop session gives (1024) is raised to the hard one before any thread
// starts, and the log says which limit the program runs with.
void raiseDescriptorLimit()
{
    const auto raise = platform::DescriptorLimit::raiseToHardLimit();
    if (!raise.error.empty()) {
        KRVNLog(nullptr, "WARNING: the limit of open files stays at {}: {}", raise.before, raise.error);
    } else if (raise.after > raise.before) {
        KRVNLog(nullptr, "The limit of open files was raised from {} to {}", raise.before, raise.after);
    } else {
        KRVNLog(nullptr, "The limit of open files is {}, its hard limit", raise.after);
    }
}

void finish()
{
    platform::UserDefaults::synchronizeAll();
    KRVNLogLandmark(nullptr, "{} quit", platform::AppDelegate::applicationName());
    KRVNLogger::instance().flush();
    platform::MainLoop::setMain(nullptr);
}

// One session from the command line, without the panel.
int runCommandLineMirroring(int argc, char** argv, const std::string& target)
{
    QCoreApplication application(argc, argv);
    QtMainLoop mainLoop;
    platform::MainLoop::setMain(&mainLoop);

    // Two programs capturing and serving at once would fight over the sound output.
    if (InstanceChannel().isAnotherInstanceRunning()) {
        std::fprintf(stderr, "%s is running already: quit it before mirroring from the command line\n",
                     platform::AppDelegate::applicationName().c_str());
        platform::MainLoop::setMain(nullptr);
        return 1;
    }
    AppDelegate::registerDefaults(platform::UserDefaults::standardUserDefaults());

    // Quitting stops a running session first (at most a few seconds), so the sound
    // output is switched back and the TV is told to stop.
    bool quitting = false;
    UnixSignalNotifier quitSignals({SIGINT, SIGTERM});
    QObject::connect(&quitSignals, &UnixSignalNotifier::received, [&](int signalNumber) {
        if (quitting) {
            return;
        }
        quitting = true;
        KRVNLogLandmark(nullptr, "Received signal {}, quitting", signalNumber);
        CommandLineMirroring::stopEngineThen(MirroringEngine::sharedInstance(), [&] { mainLoop.stop(); });
    });

    MirroringEngine& engine = wireEngine();
    // A session that ended without switching the sound output back (a crash) is repaired.
    AudioDriverManager::sharedInstance().changeAudioDriverToPreviousStart();
    DMRManager& manager = DMRManager::sharedInstance();
    // Announced only once the signals are caught, so a quit request is never missed.
    logStarted();

    int status = 0;
    auto session = std::make_unique<CommandLineMirroring>(engine, manager, target, [&](int result) {
        status = result;
        mainLoop.stop();
    });
    session->start();
    mainLoop.run();
    session.reset();
    // Whatever the engine's state, stream generation ends before the program does: a TV
    // whose stream keeps flowing for a while after it stopped (a Fire TV) is cut off here
    // when the quit's bound came first, and its capture and sound output are given back.
    KRVNLogLandmark(nullptr, "The program terminates");
    engine.stopStreamGeneration();
    // Then the device layer's services; the UPnP service writes the TVs it remembers, which
    // the next start looks for before any search is answered.
    KorvaneTV_DevicesAndMedia::sharedInstance().terminateAllServices();
    finish();
    return status;
}

// The tray application.
int runApplication(int argc, char** argv)
{
    // X11 (or XWayland): capture and the window list read the X server.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    if (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "%s needs an X11 display (or XWayland), and DISPLAY is not set\n",
                     platform::AppDelegate::applicationName().c_str());
        return 1;
    }
    // The panel is small: software drawing serves it on any X server, without OpenGL.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    WidgetView::prepareApplication();
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromStdString(platform::AppDelegate::applicationName()));
    application.setQuitOnLastWindowClosed(false);
    QtMainLoop mainLoop;
    platform::MainLoop::setMain(&mainLoop);

    // A second start shows the running program's panel and ends.
    InstanceChannel channel;
    if (channel.isAnotherInstanceRunning()) {
        const bool shown = channel.askRunningInstanceToShow(InstanceChannel::kRequestTimeout);
        if (!shown) {
            std::fprintf(stderr, "%s is running already, but does not answer\n",
                         platform::AppDelegate::applicationName().c_str());
        }
        platform::MainLoop::setMain(nullptr);
        return shown ? 0 : 1;
    }
    channel.listen();

    MirroringEngine& engine = wireEngine();
    if (engine.capturedDisplayID() == 0) {
        // The whole main display until the viewer picks another display or a window.
        engine.setCapturedDisplayID(platform::DisplayConfiguration::mainDisplayID());
        engine.setCapturedWindowNumber(-1);
    }
    // The panel shows the screens' root view.
    WidgetView::registerTypes();
    AppController::shared().setRootView(QUrl(QString::fromLatin1(WidgetView::kRootView)));
    AppDelegate delegate;
    QObject::connect(&channel, &InstanceChannel::showRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(false); });
    UnixSignalNotifier quitSignals({SIGINT, SIGTERM});
    QObject::connect(&quitSignals, &UnixSignalNotifier::received, &delegate, [&delegate](int signalNumber) {
        if (delegate.isQuitPending()) {
            return;
        }
        KRVNLogLandmark(nullptr, "Received signal {}, quitting", signalNumber);
        delegate.quit();
    });

    delegate.applicationDidFinishLaunching();
    DMRManager::sharedInstance();
    logStarted();
    // Off unless a test asks for it.
    InspectionChannel inspection;
    inspection.listenIfAsked();

    // Ends after the delegate's termination, which ends stream generation first.
    mainLoop.run();
    AppController::shared().destroyWidgetPanel();
    finish();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: a heap the allocator made for threads is never unmade.
    platform::FreedMemory::boundHeaps();
    raiseDescriptorLimit();
    // A peer or a reader that went away (a closed socket, `tavrimo 2>&1 | head -1`) is an
    // error of that write, never the end of the program. Programs it starts get the
    // default back (KRVNTools::openURL).
    std::signal(SIGPIPE, SIG_IGN);
    const auto target = CommandLineMirroring::targetFromArguments(std::vector<std::string>(argv + 1, argv + argc));
    return target ? runCommandLineMirroring(argc, argv, *target) : runApplication(argc, argv);
}
