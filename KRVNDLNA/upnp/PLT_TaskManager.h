#pragma once

#include "KRVNDLNA/upnp/PLT_Task.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Runs tasks on threads of its own, at most maxTasks at once (0: no bound, every task starts
// at once): a task started while that many run waits, first in first out, for one of them
// to end. A task may be started after a delay: it waits until then, and then in turn. A
// thread that ends its task takes the next waiting one that is due (or waits for it), and
// ends when none waits. A task started as urgent goes ahead of every waiting task that is not
// (among the due ones; urgent ones in their own turn); so does a waiting task hastened.
// Abort() aborts every running task, drops the waiting ones and waits for the threads; no
// task starts afterwards.
class PLT_TaskManager {
public:
    explicit PLT_TaskManager(size_t maxTasks = 0, std::string threadName = "upnp-task");
    ~PLT_TaskManager();
    PLT_TaskManager(const PLT_TaskManager&) = delete;
    PLT_TaskManager& operator=(const PLT_TaskManager&) = delete;

    // 0, or NPT_ERROR_INVALID_STATE once the manager has been aborted.
    NPT_Result StartTask(std::shared_ptr<PLT_Task> task, std::chrono::nanoseconds delay = {}, bool urgent = false);
    // The task goes ahead of the waiting ones that are not urgent, from now on (when it is
    // not waiting here yet, from when it is started).
    void Hasten(const std::shared_ptr<PLT_Task>& task);
    void Abort();
    // Tasks started and not finished yet: running or waiting.
    size_t RunningCount();
    size_t WaitingCount();
    // Threads that have not ended yet.
    size_t ThreadCount();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
        std::shared_ptr<PLT_Task> current;
    };
    // Shared with the threads, which may outlive the manager (a task that ends its own
    // manager finishes on a detached thread).
    using Queue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<PLT_Task>>;
    struct State {
        std::mutex mutex;
        std::condition_variable due;
        // By the time they may start; those of one time in the order started. Urgent ones
        // are taken first once due.
        Queue urgent;
        Queue waiting;
        std::list<std::shared_ptr<Worker>> workers;
        size_t liveWorkers = 0; // workers not yet done
        bool aborted = false;
    };
    static void run(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker);
    static void reapLocked(State& state);

    const size_t maxTasks_;
    const std::string threadName_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
