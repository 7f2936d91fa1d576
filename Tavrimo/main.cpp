// Tavrimo: mirrors the screen and sound to a television on the local network.

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "engine/AudioDriverManager.h"
#include "platform/AppDelegate.h"
#include "platform/AsioMainLoop.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

int main()
{
    platform::AsioMainLoop mainLoop;
    platform::MainLoop::setMain(&mainLoop);


    boost::asio::signal_set signals(mainLoop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int signalNumber) {
        if (error) {
            return;
        }
        KRVNLog(nullptr, "Received signal {}, quitting", signalNumber);
        mainLoop.stop();
    });

    // Announced only once the signals are caught, so a quit request is never missed.
    KRVNLogger::instance().prepare();
    KRVNLog(nullptr, "{} {} started", platform::AppDelegate::applicationName(),
            platform::Bundle::infoString("CFBundleShortVersionString").value_or("?"));
    // A session that ended without switching the sound output back (a crash) is repaired.
    AudioDriverManager::sharedInstance().changeAudioDriverToPreviousStart();

    mainLoop.run();

    platform::UserDefaults::synchronizeAll();
    KRVNLog(nullptr, "{} quit", platform::AppDelegate::applicationName());
    KRVNLogger::instance().flush();
    platform::MainLoop::setMain(nullptr);
    return 0;
}
