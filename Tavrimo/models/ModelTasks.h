#pragma once

#include "platform/MainLoop.h"

#include <atomic>
#include <memory>

// The work a model hands to the main loop. A task or timer that comes due after the
// model is gone does nothing: models are destroyed on the main loop's thread, where
// these tasks run.
class ModelTasks {
public:
    using Task = platform::MainLoop::Task;
    using TimerId = platform::MainLoop::TimerId;

    // The given loop, else the process's main loop; a wiring fault (std::logic_error)
    // when there is neither.
    explicit ModelTasks(platform::MainLoop* loop);
    ~ModelTasks();
    ModelTasks(const ModelTasks&) = delete;
    ModelTasks& operator=(const ModelTasks&) = delete;

    // At the main loop's next turn, also when called there.
    void post(Task task);
    // At once on the main loop's thread, else at its next turn.
    void runOnMain(Task task);
    TimerId postAfter(platform::MainLoop::Duration delay, Task task);
    void cancel(TimerId timer);
    bool isMainThread() const { return loop_->isMainThread(); }
    platform::MainLoop& loop() const { return *loop_; }

private:
    Task guarded(Task task) const;

    platform::MainLoop* loop_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
