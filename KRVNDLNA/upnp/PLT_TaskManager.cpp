/*
 * Keeps tasks in two queues ordered by due time and runs them on worker threads, with all shared
 * state under one mutex. StartTask() queues the task first and then adds a thread if the limit
 * allows. Workers take due entries, urgent ones first, run them without the lock and end when both
 * queues are empty. A thread cannot join itself, so it marks itself done and a later call joins
 * it. The state is held by shared pointer because a detached worker may outlive the manager.
 */
#include "KRVNDLNA/upnp/PLT_TaskManager.h"

#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"

#include <algorithm>
#include <pthread.h>
#include <system_error>
#include <vector>

PLT_TaskManager::PLT_TaskManager(size_t maxTasks, std::string threadName)
    : maxTasks_(maxTasks), threadName_(std::move(threadName))
{
}

PLT_TaskManager::~PLT_TaskManager()
{
    Abort();
}

NPT_Result PLT_TaskManager::StartTask(std::shared_ptr<PLT_Task> task, std::chrono::nanoseconds delay, bool urgent)
{
    if (!task) return NPT_ERROR_INVALID_PARAMETERS;
    std::lock_guard lock(state_->mutex);
    if (state_->aborted) return NPT_ERROR_INVALID_STATE;
    reapLocked(*state_);
    if (urgent) task->MarkUrgent();
    // Asks the task rather than the parameter, so one hastened before it was started also lands in
    // the urgent queue.
    Queue& queue = task->IsUrgent() ? state_->urgent : state_->waiting;
    const auto entry = queue.emplace(std::chrono::steady_clock::now() + delay, task);
    state_->due.notify_all(); // a thread waiting for a later task takes this one if it is due first
    if (maxTasks_ != 0 && state_->liveWorkers >= maxTasks_) return NPT_SUCCESS; // a running thread takes it
    auto worker = std::make_shared<Worker>();
    try {
        worker->thread = std::thread([state = state_, worker, name = threadName_] {
            // Linux thread names hold 15 characters plus the terminator; a longer one would be
            // refused, so it is cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run(state, worker);
        });
    } catch (const std::system_error& error) {
        // No thread to be had: the task waits for a running one, or fails when none runs.
        KRVNLog(KRVNLogClass<PLT_TaskManager>(), "WARNING: no thread for a task of {}: {}", threadName_, error.what());
        if (state_->liveWorkers > 0) return NPT_SUCCESS;
        // With no worker alive nothing would ever take the entry, so it is withdrawn before the
        // failure is reported.
        queue.erase(entry);
        return NPT_FAILURE;
    }
    // The new thread may already be running, but it needs the mutex held here before it can count
    // itself out.
    ++state_->liveWorkers;
    state_->workers.push_back(std::move(worker));
    return NPT_SUCCESS;
}

void PLT_TaskManager::run(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker)
{
    for (;;) {
        std::shared_ptr<PLT_Task> task;
        {
            std::unique_lock lock(state->mutex);
            // From here on Abort() and RunningCount() no longer see the finished task.
            worker->current.reset();
            for (;;) {
                // The queues are checked and the worker signs off under one lock. StartTask()
                // therefore either queues before the check, and the task is found, or sees the
                // lowered count and can start a new thread.
                if (state->aborted || (state->waiting.empty() && state->urgent.empty())) {
                    worker->done = true;
                    --state->liveWorkers;
                    return;
                }
                const auto now = std::chrono::steady_clock::now();
                Queue* from = nullptr;
                // An urgent task that is not due holds nothing back: if it is due in 5 s and an
                // ordinary one is due now, the ordinary one runs.
                if (!state->urgent.empty() && state->urgent.begin()->first <= now) {
                    from = &state->urgent;
                } else if (!state->waiting.empty() && state->waiting.begin()->first <= now) {
                    from = &state->waiting;
                }
                if (from) {
                    task = std::move(from->begin()->second);
                    from->erase(from->begin());
                    break;
                }
                // A copy: the entry may be taken by another thread while this one waits.
                auto when = std::chrono::steady_clock::time_point::max();
                // At least one queue has an entry here, so the wait ends at the earlier of the two
                // first due times. After waking, the loop looks at both queues afresh.
                if (!state->urgent.empty()) when = state->urgent.begin()->first;
                if (!state->waiting.empty()) when = std::min(when, state->waiting.begin()->first);
                state->due.wait_until(lock, when);
            }
            // Set under the same lock that took the entry off its queue, so Abort() finds the task
            // in one place or the other.
            worker->current = task;
        }
        // An exception leaving a thread function would end the process; here it is logged and the
        // worker goes on to its next task.
        try {
            task->Run();
        } catch (...) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            KRVNIOLoop::logEscapedException(name);
        }
    }
}

// The caller holds state.mutex. A worker whose task calls in here is not done yet, so it does not
// try to join itself.
void PLT_TaskManager::reapLocked(State& state)
{
    for (auto it = state.workers.begin(); it != state.workers.end();) {
        if ((*it)->done) {
            (*it)->thread.join(); // it has left the lock and ends at once
            it = state.workers.erase(it);
        } else {
            ++it;
        }
    }
}

// The due time is kept, so a delayed task does not start early; it only goes ahead of ordinary
// tasks once due. The search is linear because the queue is keyed by time, not by task.
void PLT_TaskManager::Hasten(const std::shared_ptr<PLT_Task>& task)
{
    if (!task) return;
    std::lock_guard lock(state_->mutex);
    task->MarkUrgent();
    const auto waiting = std::find_if(state_->waiting.begin(), state_->waiting.end(),
                                      [&](const auto& entry) { return entry.second == task; });
    if (waiting == state_->waiting.end()) return;
    state_->urgent.emplace(waiting->first, task);
    state_->waiting.erase(waiting);
    state_->due.notify_all();
}

// Everything is moved out under the lock, then aborted and joined without it, because workers need
// the mutex to end. A second call, such as the destructor's, finds nothing left to do.
void PLT_TaskManager::Abort()
{
    Queue waiting;
    std::list<std::shared_ptr<Worker>> workers;
    std::vector<std::shared_ptr<PLT_Task>> running;
    {
        std::lock_guard lock(state_->mutex);
        state_->aborted = true;
        state_->due.notify_all();
        waiting.swap(state_->waiting);
        waiting.merge(state_->urgent);
        workers.swap(state_->workers);
        for (const auto& worker : workers) {
            if (worker->current) running.push_back(worker->current);
        }
    }
    for (const auto& task : running) task->Abort();
    // These will not run, but their flag is set as well, so whoever checks it sees that they
    // ended.
    for (const auto& [due, task] : waiting) task->Abort();
    for (const auto& worker : workers) {
        if (worker->thread.get_id() == std::this_thread::get_id()) {
            worker->thread.detach(); // a task aborting its own manager finishes on its own
        } else if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

size_t PLT_TaskManager::RunningCount()
{
    std::lock_guard lock(state_->mutex);
    reapLocked(*state_);
    size_t running = state_->waiting.size() + state_->urgent.size();
    // A worker asleep until a delayed task is due has no current task, so that task is counted
    // once, through its queue. Two running and three queued give 5.
    for (const auto& worker : state_->workers) running += worker->current ? 1 : 0;
    return running;
}

size_t PLT_TaskManager::WaitingCount()
{
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + state_->urgent.size();
}

size_t PLT_TaskManager::ThreadCount()
{
    std::lock_guard lock(state_->mutex);
    // Finished threads are joined first, so the size covers those still at work or asleep until a
    // task is due.
    reapLocked(*state_);
    return state_->workers.size();
}
