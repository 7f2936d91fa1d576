#pragma once

#include "engine/DMRManager.h"
#include "engine/MirroringEngineState.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class MirroringEngine;

// One mirroring session started from the command line, without the panel:
//     tavrimo --mirror            the first TV found that the program mirrors to
//     tavrimo --mirror=NAME       the TV whose name, alias or UUID is NAME
// It waits for the TV to be found, makes it the current device, starts the session and,
// when the session ends (the TV stopped, or an error), has the program quit: with status 0,
// or 1 after an error code. Runs on the main loop.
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
    bool hasStartedSession() const { return started_; }

    // Stops a running session and then runs `done` (at once when the engine is idle, else
    // once stream generation has ended, at the latest after kQuitStopBound).
    static void stopEngineThen(MirroringEngine& engine, std::function<void()> done);

private:
    void devicesChanged();
    bool matches(const DMRManager::Device& device) const;
    void stateChanged(MirroringEngineState state);

    MirroringEngine& engine_;
    DMRManager& manager_;
    std::string target_;
    std::function<void(int)> quit_;
    platform::NotificationCenter& center_;
    bool started_ = false;
    bool finished_ = false;
    int errorCode_ = 0;
    platform::Observable<DMRManager::Devices>::Subscription supported_;
    platform::Observable<DMRManager::Devices>::Subscription others_;
    platform::Observable<MirroringEngineState>::Subscription state_;
    platform::NotificationCenter::Registration errors_;
};
