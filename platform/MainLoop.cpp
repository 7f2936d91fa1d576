#include "platform/MainLoop.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace platform {
namespace {
std::atomic<MainLoop*> mainLoop{nullptr};
// Held shared while a task is handed to the main loop, exclusively while it is replaced.
std::shared_mutex& registration()
{
    static std::shared_mutex mutex;
    return mutex;
}
} // namespace

MainLoop* MainLoop::main() { return mainLoop.load(std::memory_order_acquire); }

void MainLoop::setMain(MainLoop* loop)
{
    std::unique_lock lock(registration());
    mainLoop.store(loop, std::memory_order_release);
}

bool MainLoop::onMainThread()
{
    MainLoop* loop = main();
    return loop && loop->isMainThread();
}

void MainLoop::runOnMain(Task task)
{
    if (onMainThread()) {
        task();
        return;
    }
    postToMain(std::move(task));
}

void MainLoop::postToMain(Task task)
{
    {
        std::shared_lock lock(registration());
        if (MainLoop* loop = main()) {
            loop->post(std::move(task));
            return;
        }
    }
    task();
}

} // namespace platform
