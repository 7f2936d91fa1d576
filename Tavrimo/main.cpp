// Tavrimo: mirrors the screen and sound to a television on the local network.

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "Tavrimo/CommandLineMirroring.h"
#include "engine/AudioDriverManager.h"
#include "engine/DMRManager.h"
#include "engine/H264EncoderVT.h"
#include "engine/MirroringEngine.h"
#include "platform/AppDelegate.h"
#include "platform/AsioMainLoop.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    platform::AsioMainLoop mainLoop;
    platform::MainLoop::setMain(&mainLoop);

    // Quitting stops a running session first (at most a few seconds), so the sound
    // output is switched back and the TV is told to stop.
    bool quitting = false;
    boost::asio::signal_set signals(mainLoop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int signalNumber) {
        if (error || quitting) {
            return;
        }
        quitting = true;
        KRVNLog(nullptr, "Received signal {}, quitting", signalNumber);
        CommandLineMirroring::stopEngineThen(MirroringEngine::sharedInstance(), [&] { mainLoop.stop(); });
    });

    // The engine and the sound-output manager exist before the device layer starts.
    auto& deviceLayer = KorvaneTV_DevicesAndMedia::sharedInstance();
    MirroringEngine::setEnvironment({.deviceLayer = &deviceLayer});
    MirroringEngine& engine = MirroringEngine::sharedInstance();
    // A session that ended without switching the sound output back (a crash) is repaired.
    AudioDriverManager::sharedInstance().changeAudioDriverToPreviousStart();

    // Making the device manager starts the device layer, once, through the facade; its
    // start prepares the log.
    DMRManager::setEnvironment({&deviceLayer, &engine, &engine,
                                [] { return H264EncoderVT::isHWAcceleratedEncoderAvailable(); }});
    DMRManager& manager = DMRManager::sharedInstance();

    // Announced only once the signals are caught, so a quit request is never missed.
    KRVNLog(nullptr, "{} {} started", platform::AppDelegate::applicationName(),
            platform::Bundle::infoString("CFBundleShortVersionString").value_or("?"));

    int status = 0;
    std::unique_ptr<CommandLineMirroring> session;
    if (auto target = CommandLineMirroring::targetFromArguments(std::vector<std::string>(argv + 1, argv + argc))) {
        session = std::make_unique<CommandLineMirroring>(engine, manager, *target, [&](int result) {
            status = result;
            mainLoop.stop();
        });
        session->start();
    }

    mainLoop.run();
    session.reset();
    // Whatever the engine's state, stream generation ends before the program does: a TV
    // whose stream keeps flowing for a while after it stopped (a Fire TV) is cut off here
    // when the quit's bound came first, and its capture and sound output are given back.
    KRVNLog(nullptr, "The program terminates");
    engine.stopStreamGeneration();

    platform::UserDefaults::synchronizeAll();
    KRVNLog(nullptr, "{} quit", platform::AppDelegate::applicationName());
    KRVNLogger::instance().flush();
    platform::MainLoop::setMain(nullptr);
    return status;
}
