/*
 * Brings a model's work to the main loop and drops waiting tasks once the model's ModelTasks is
 * gone.
 */
#include "Tavrimo/models/ModelTasks.h"

#include <stdexcept>

ModelTasks::ModelTasks(platform::MainLoop* loop) : loop_(loop ? loop : platform::MainLoop::main())
{
    if (!loop_) {
        throw std::logic_error("A model needs a main loop");
    }
}

ModelTasks::~ModelTasks()
{
    alive_->store(false);
}

ModelTasks::Task ModelTasks::guarded(Task task) const
{
    // The task keeps its own hold on the flag, which can therefore still be read after this object
    // is destroyed.
    return [alive = alive_, task = std::move(task)] {
        if (alive->load()) {
            task();
        }
    };
}

void ModelTasks::post(Task task)
{
    loop_->post(guarded(std::move(task)));
}

void ModelTasks::runOnMain(Task task)
{
    // Already on the main thread, the task runs before this call returns.
    if (loop_->isMainThread()) {
        task();
    } else {
        post(std::move(task));
    }
}

ModelTasks::TimerId ModelTasks::postAfter(platform::MainLoop::Duration delay, Task task)
{
    return loop_->postAfter(delay, guarded(std::move(task)));
}

void ModelTasks::cancel(TimerId timer)
{
    // Zero stands for no timer.
    if (timer != 0) {
        loop_->cancelTimer(timer);
    }
}
