// Tavrimo: mirrors the screen and sound to a television on the local network.

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "engine/DMRManager.h"
#include "engine/H264EncoderVT.h"
#include "engine/MirroringSessionControl.h"
#include "platform/AppDelegate.h"
#include "platform/AsioMainLoop.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace {

// The engine side of the device layer while this program runs no mirroring session: it
// is always idle, a stop has nothing to end, and the delegate answers no question.
class IdleSessionEngine : public MirroringSessionControl, public KorvaneTVDelegate {
public:
    MirroringEngineState currentState() const override { return MirroringEngineStateIdle; }
    void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override
    {
        if (completionBlock) {
            completionBlock();
        }
    }
};

} // namespace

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

    // Making the device manager starts the device layer, once, through the facade; its
    // start prepares the log.
    static IdleSessionEngine engine;
    DMRManager::setEnvironment({&KorvaneTV_DevicesAndMedia::sharedInstance(), &engine, &engine,
                                [] { return H264EncoderVT::isHWAcceleratedEncoderAvailable(); }});
    DMRManager::sharedInstance();

    // Announced only once the signals are caught, so a quit request is never missed.
    KRVNLog(nullptr, "{} {} started", platform::AppDelegate::applicationName(),
            platform::Bundle::infoString("CFBundleShortVersionString").value_or("?"));

    mainLoop.run();

    platform::UserDefaults::synchronizeAll();
    KRVNLog(nullptr, "{} quit", platform::AppDelegate::applicationName());
    KRVNLogger::instance().flush();
    platform::MainLoop::setMain(nullptr);
    return 0;
}
