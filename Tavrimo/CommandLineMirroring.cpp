#include "Tavrimo/CommandLineMirroring.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/MirroringEngine.h"
#include "platform/DisplayConfiguration.h"
#include "platform/MainLoop.h"

#include <memory>

std::optional<std::string> CommandLineMirroring::targetFromArguments(const std::vector<std::string>& arguments)
{
    static const std::string option = "--mirror";
    for (const std::string& argument : arguments) {
        if (argument == option) {
            return std::string();
        }
        if (argument.rfind(option + "=", 0) == 0) {
            return argument.substr(option.size() + 1);
        }
    }
    return std::nullopt;
}

CommandLineMirroring::CommandLineMirroring(MirroringEngine& engine, DMRManager& manager, std::string target,
                                           std::function<void(int)> quit, platform::NotificationCenter* center)
    : engine_(engine),
      manager_(manager),
      target_(std::move(target)),
      quit_(std::move(quit)),
      center_(center ? *center : platform::NotificationCenter::defaultCenter())
{
}

CommandLineMirroring::~CommandLineMirroring()
{
    *alive_ = false;
}

void CommandLineMirroring::start()
{
    KRVNLog(this, "Waiting for {} to mirror to", target_.empty() ? std::string("a TV") : "\"" + target_ + "\"");
    errors_ = center_.addObserver(MirroringEngine::kErrorNotification, [this](const platform::Notification& n) {
        errorCode_ = n.userInfo.value("ErrorCode", 0);
        KRVNLog(this, "The session reported error code {}", errorCode_);
        // The code is posted once stream generation has ended, or at once for a capture
        // failure, after which the engine is idle as well.
        stateChanged(engine_.currentState());
    });
    state_ = engine_.currentStateObservable().subscribe([this](MirroringEngineState) {
        // Announced under the engine's lock: the decision waits for the next turn, and
        // reads the state then (a restart passes through Idle on its way to Starting).
        platform::MainLoop::main()->post([this] { stateChanged(engine_.currentState()); });
    });
    supported_ = manager_.supportedDevicesObservable().subscribe([this](const auto&) { devicesChanged(); }, true);
    others_ = manager_.otherSupportedAliasDevicesObservable().subscribe([this](const auto&) { devicesChanged(); });
}

bool CommandLineMirroring::matches(const DMRManager::Device& device) const
{
    if (!device) {
        return false;
    }
    return target_.empty() || device->friendlyName() == target_ || device->alias() == target_ ||
           device->uuid() == target_;
}

void CommandLineMirroring::devicesChanged()
{
    if (chosen_) {
        return;
    }
    DMRManager::Device chosen;
    for (const auto& list : {manager_.supportedDevices(), manager_.otherSupportedAliasDevices()}) {
        for (const auto& device : list) {
            if (!chosen && matches(device)) {
                chosen = device;
            }
        }
    }
    if (!chosen) {
        return;
    }
    chosen_ = true;
    KRVNLog(this, "Mirroring to \"{}\" ({}) from the command line", chosen->friendlyName().value_or(""),
            chosen->alias().value_or(""));
    // The TV may be of any family the device layer drives: it stays current while it is
    // detected, whatever other TVs come and go.
    manager_.setKeepsCurrentDeviceOfAnyAlias(true);
    manager_.setCurrentDevice(chosen);
    if (manager_.doesNativePlayerExistForDevice(chosen)) {
        prepareReceiverThenStart(chosen);
        return;
    }
    startSession();
}

void CommandLineMirroring::onMain(const std::shared_ptr<bool>& alive, std::function<void()> step)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        return;
    }
    loop->post([alive, step = std::move(step)] {
        if (*alive) {
            step();
        }
    });
}

void CommandLineMirroring::prepareReceiverThenStart(const DMRManager::Device& device)
{
    KRVNLog(this, "Checking the receiver application on \"{}\"", device->friendlyName().value_or(""));
    manager_.isNativePlayerInstalledOnDevice(device, [this, alive = alive_, device](bool installed) {
        onMain(alive, [this, device, installed] { receiverInstalled(device, installed); });
    });
}

void CommandLineMirroring::receiverInstalled(const DMRManager::Device& device, bool installed)
{
    if (finished_) {
        return;
    }
    if (!installed) {
        fail("the receiver application is not installed on \"" + device->friendlyName().value_or("") + "\"");
        return;
    }
    // Launches the receiver when it does not run yet and waits (bounded) until it is ready;
    // a running receiver is taken as it is.
    KRVNLog(this, "The receiver application is installed, launch it if required");
    manager_.launchNativePlayerIfRequiredOnDevice(device, [this, alive = alive_, device](bool ready) {
        onMain(alive, [this, device, ready] { receiverLaunched(device, ready); });
    });
}

void CommandLineMirroring::receiverLaunched(const DMRManager::Device& device, bool ready)
{
    if (finished_) {
        return;
    }
    if (!ready) {
        fail("the receiver application on \"" + device->friendlyName().value_or("") + "\" is not ready");
        return;
    }
    KRVNLog(this, "The receiver application is ready, start mirroring");
    // The TV stays current while it is detected (a new record of it may have replaced the
    // one chosen); made current again only when something else took its place.
    if (!DMRManager::isSameDevice(manager_.currentDevice(), device)) {
        manager_.setCurrentDevice(device);
    }
    startSession();
}

void CommandLineMirroring::fail(const std::string& reason)
{
    finished_ = true;
    KRVNLog(this, "ERROR: The command-line session cannot start: {}", reason);
    if (quit_) {
        quit_(1);
    }
}

void CommandLineMirroring::startSession()
{
    started_ = true;
    if (engine_.capturedDisplayID() == 0) {
        // Nothing chosen in a panel: the whole main display.
        engine_.setCapturedDisplayID(platform::DisplayConfiguration::mainDisplayID());
        engine_.setCapturedWindowNumber(-1);
    }
    engine_.startMirroring();
    stateChanged(engine_.currentState());
}

void CommandLineMirroring::stateChanged(MirroringEngineState state)
{
    if (!started_ || finished_ || state != MirroringEngineStateIdle) {
        return;
    }
    finished_ = true;
    KRVNLog(this, "The command-line session ended{}",
            errorCode_ ? " with error code " + std::to_string(errorCode_) : std::string());
    if (quit_) {
        quit_(errorCode_ ? 1 : 0);
    }
}

void CommandLineMirroring::stopEngineThen(MirroringEngine& engine, std::function<void()> done)
{
    if (engine.currentState() == MirroringEngineStateIdle) {
        done();
        return;
    }
    // Whichever comes first, the end of stream generation or the bound, runs `done` once.
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto runOnce = [once] {
        if (*once) {
            auto step = std::move(*once);
            *once = nullptr;
            step();
        }
    };
    engine.stopMirroringWithCompletionBlock(runOnce);
    platform::MainLoop::main()->postAfter(kQuitStopBound, runOnce);
}
