#pragma once

#include "engine/DMRManager.h"
#include "engine/MirroringEngineState.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MirroringEngine;

// One mirroring session started from the command line, without the panel:
//     tavrimo --mirror            the first TV found that the program mirrors to
//     tavrimo --mirror=NAME       the TV whose name, alias or UUID is NAME
// It waits for the TV to be found, makes it the current device (kept current while it is
// detected, whatever its family, as the device manager is told) and, for a TV that plays
// through a receiver application of ours (a Fire TV), checks that the receiver is installed
// and launches it when it does not run yet; then it starts the session and, when the
// session ends (the TV stopped, or an error), has the program quit: with status 0, or 1
// after an error code or when the receiver is missing or never became ready. Runs on the
// main loop.
class CommandLineMirroring {
public:
    // How long quitting waits for the engine to stop.
    static constexpr std::chrono::seconds kQuitStopBound{3};

    // The TV asked for by "--mirror" or "--mirror=NAME" (empty text: any); none without
    // the option.
    static std::optional<std::string> targetFromArguments(const std::vector<std::string>& arguments);

    // quit: asks the program to end with that status.
    CommandLineMirroring(MirroringEngine& engine, DMRManager& manager, std::string target,
                         std::function<void(int status)> quit,
                         platform::NotificationCenter* center = nullptr);
    ~CommandLineMirroring();
    CommandLineMirroring(const CommandLineMirroring&) = delete;
    CommandLineMirroring& operator=(const CommandLineMirroring&) = delete;

    // Starts watching the device lists; the session starts once the TV is there.
    void start();
    bool hasChosenTV() const { return chosen_; }
    bool hasStartedSession() const { return started_; }

    // Stops a running session and then runs `done` (at once when the engine is idle, else
    // once stream generation has ended, at the latest after kQuitStopBound).
    static void stopEngineThen(MirroringEngine& engine, std::function<void()> done);

private:
    void devicesChanged();
    bool matches(const DMRManager::Device& device) const;
    void stateChanged(MirroringEngineState state);
    // The receiver application's installed check and launch, then the session.
    void prepareReceiverThenStart(const DMRManager::Device& device);
    void receiverInstalled(const DMRManager::Device& device, bool installed);
    void receiverLaunched(const DMRManager::Device& device, bool ready);
    void startSession();
    // Ends the program with status 1 without a session.
    void fail(const std::string& reason);
    // Runs the step on the main loop while the object whose token `alive` is lives
    // (device-layer completions come on any thread).
    static void onMain(const std::shared_ptr<bool>& alive, std::function<void()> step);

    MirroringEngine& engine_;
    DMRManager& manager_;
    std::string target_;
    std::function<void(int)> quit_;
    platform::NotificationCenter& center_;
    bool chosen_ = false;
    bool started_ = false;
    bool finished_ = false;
    int errorCode_ = 0;
    platform::Observable<DMRManager::Devices>::Subscription supported_;
    platform::Observable<DMRManager::Devices>::Subscription others_;
    platform::Observable<MirroringEngineState>::Subscription state_;
    platform::NotificationCenter::Registration errors_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
