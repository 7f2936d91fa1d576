/*
 * Runs posted tasks and timers one after another on the thread that calls run(). Calls from other
 * threads reach the timers by posting to the io_context, while the timer table and the cancelled
 * flags are shared under the mutex. A timer goes from startTimer to arm, which waits, runs the
 * task and arms a repeating timer again. The work guard keeps run() from returning when nothing is
 * queued, so stop() is what ends it.
 */
#include "platform/AsioMainLoop.h"

#include "platform/PlatformLog.h"

#include <cxxabi.h>

#include <exception>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

struct AsioMainLoop::Timer {
    Timer(boost::asio::io_context& context, TimerId timerId, Duration every, Task work)
        : timer(context), id(timerId), interval(every), task(std::move(work))
    {
    }
    boost::asio::steady_timer timer;
    TimerId id;
    Duration interval; // zero for one-shot timers
    Task task;
    bool cancelled = false; // guarded by the loop's mutex
};

// Until run() is called, the constructing thread counts as the main thread.
AsioMainLoop::AsioMainLoop()
    : work_(boost::asio::make_work_guard(context_)), mainThread_(std::this_thread::get_id())
{
}

AsioMainLoop::~AsioMainLoop()
{
    if (MainLoop::main() == this) {
        MainLoop::setMain(nullptr);
    }
    stop();
}

void AsioMainLoop::post(Task task)
{
    boost::asio::post(context_, std::move(task));
}

MainLoop::TimerId AsioMainLoop::startTimer(Duration first, Duration interval, Task task)
{
    const TimerId id = nextId_++;
    auto timer = std::make_shared<Timer>(context_, id, interval, std::move(task));
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(id, timer);
    }
    // Timers are only touched on the loop's thread.
    boost::asio::post(context_, [this, timer, first] {
        timer->timer.expires_after(first);
        arm(timer);
    });
    return id;
}

void AsioMainLoop::arm(const std::shared_ptr<Timer>& timer)
{
    // The handler's shared pointer keeps the timer alive after its table entry is erased.
    timer->timer.async_wait([this, timer](const boost::system::error_code& error) {
        {
            std::lock_guard lock(mutex_);
            // The flag is needed besides the error: a wait that has already expired may be queued
            // with success when the cancel arrives.
            if (error || timer->cancelled) {
                timers_.erase(timer->id);
                return;
            }
            if (timer->interval.count() <= 0) {
                timers_.erase(timer->id);
            }
        }
        // Runs without the mutex, so the task may itself start or cancel timers.
        timer->task();
        if (timer->interval.count() > 0) {
            {
                std::lock_guard lock(mutex_);
                // The task may have cancelled its own timer.
                if (timer->cancelled) {
                    timers_.erase(timer->id);
                    return;
                }
            }
            // Counted from the previous expiry, not from now, so run time adds no drift: due at 10
            // s with a 1 s interval, a 0.3 s task is next due at 11 s, not 11.3 s. After a long
            // task the overdue turns follow at once.
            timer->timer.expires_at(timer->timer.expiry() + timer->interval);
            arm(timer);
        }
    });
}

MainLoop::TimerId AsioMainLoop::postAfter(Duration delay, Task task)
{
    return startTimer(delay.count() > 0 ? delay : Duration::zero(), Duration::zero(), std::move(task));
}

MainLoop::TimerId AsioMainLoop::addRepeatingTimer(Duration interval, Task task)
{
    if (interval.count() <= 0) {
        // Zero would mark the timer as one-shot, so the shortest repeat is one tick.
        interval = Duration(1);
    }
    return startTimer(interval, interval, std::move(task));
}

void AsioMainLoop::cancelTimer(TimerId id)
{
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        auto found = timers_.find(id);
        if (found == timers_.end()) {
            return;
        }
        timer = found->second;
        timer->cancelled = true;
    }
    boost::asio::post(context_, [timer] { timer->timer.cancel(); });
}

bool AsioMainLoop::isMainThread() const
{
    return mainThread_.load() == std::this_thread::get_id();
}

void AsioMainLoop::run()
{
    mainThread_.store(std::this_thread::get_id());
    if (context_.stopped()) {
        // A stopped context would make run() return at once until restarted.
        context_.restart();
    }
    // A task that throws is reported; the loop runs on.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const abi::__forced_unwind&) {
            // glibc ends a cancelled thread with this exception; swallowing it would abort the
            // process.
            throw;
        } catch (const std::exception& error) {
            PlatformLog::write(std::string("ERROR: a task of the main loop failed: ") + error.what());
        } catch (...) {
            PlatformLog::write("ERROR: a task of the main loop failed");
        }
    }
}

void AsioMainLoop::stop()
{
    context_.stop();
}

} // namespace platform
