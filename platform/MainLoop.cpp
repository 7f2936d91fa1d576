#include "platform/MainLoop.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<MainLoop*> mainLoop{nullptr};
}

MainLoop* MainLoop::main() { return mainLoop.load(std::memory_order_acquire); }

void MainLoop::setMain(MainLoop* loop) { mainLoop.store(loop, std::memory_order_release); }

bool MainLoop::onMainThread()
{
    MainLoop* loop = main();
    return loop && loop->isMainThread();
}

void MainLoop::runOnMain(Task task)
{
    MainLoop* loop = main();
    if (!loop || loop->isMainThread()) {
        task();
        return;
    }
    loop->post(std::move(task));
}

} // namespace platform
