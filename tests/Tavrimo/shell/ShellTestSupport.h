#pragma once

// What the shell's tests share: an engine whose stop the test finishes, a private
// notification centre and settings, the test program's application object and the
// virtual main loop.
#include "engine/MirroringSessionControl.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"
#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace shelltest {

// The engine's state and stop: a stop request is held until the test finishes it (or
// for good); the completion then runs on the main loop, as the engine's does.
class FakeEngine final : public MirroringSessionControl {
public:
    MirroringEngineState state = MirroringEngineStateIdle;
    int stopRequests = 0;

    MirroringEngineState currentState() const override { return state; }
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override
    {
        ++stopRequests;
        state = MirroringEngineStateStopping;
        completions_.push_back(std::move(completion));
    }
    void finishStop()
    {
        state = MirroringEngineStateIdle;
        for (auto& completion : completions_) {
            platform::MainLoop::main()->post(std::move(completion));
        }
        completions_.clear();
    }

private:
    std::vector<std::function<void()>> completions_;
};

// The virtual main loop as the process's main loop for one test.
class MainLoopScope {
public:
    MainLoopScope() { platform::MainLoop::setMain(&loop); }
    ~MainLoopScope() { platform::MainLoop::setMain(nullptr); }
    platform::VirtualMainLoop loop;
};

// Serves Qt's events until the condition holds or the limit passes; the condition's last answer.
inline bool processEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace shelltest
