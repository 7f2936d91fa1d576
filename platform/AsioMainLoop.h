#pragma once

#include "platform/MainLoop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

// The real-time main loop on a Boost.Asio io_context, for the command-line program
// and for integration tests. run() serves tasks and timers on the calling thread.
class AsioMainLoop final : public MainLoop {
public:
    AsioMainLoop();
    ~AsioMainLoop() override;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId addRepeatingTimer(Duration interval, Task task) override;
    void cancelTimer(TimerId id) override;
    bool isMainThread() const override;
    void run() override;
    void stop() override;
    const Clock& clock() const override { return Clock::host(); }

    // The loop's io_context, for sources that belong on the main thread (signals).
    boost::asio::io_context& context() { return context_; }

private:
    struct Timer;
    TimerId startTimer(Duration first, Duration interval, Task task);
    void arm(const std::shared_ptr<Timer>& timer);

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::mutex mutex_;
    std::unordered_map<TimerId, std::shared_ptr<Timer>> timers_;
    std::atomic<TimerId> nextId_{1};
    std::atomic<std::thread::id> mainThread_;
};

} // namespace platform
