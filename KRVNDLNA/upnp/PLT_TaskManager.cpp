#include "KRVNDLNA/upnp/PLT_TaskManager.h"

#include "KRVNCommon/KRVNIOLoop.h"

#include <pthread.h>

PLT_TaskManager::~PLT_TaskManager()
{
    Abort();
}

NPT_Result PLT_TaskManager::StartTask(std::shared_ptr<PLT_Task> task)
{
    if (!task) return NPT_ERROR_INVALID_PARAMETERS;
    std::lock_guard lock(mutex_);
    if (aborted_) return NPT_ERROR_INVALID_STATE;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Entry entry{task, {}, done};
    entry.thread = std::thread([task, done] {
        pthread_setname_np(pthread_self(), "upnp-task");
        try {
            task->Run();
        } catch (...) {
            KRVNIOLoop::logEscapedException("upnp-task");
        }
        done->store(true);
    });
    entries_.push_back(std::move(entry));
    return NPT_SUCCESS;
}

void PLT_TaskManager::reapLocked()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void PLT_TaskManager::Abort()
{
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        entries.swap(entries_);
    }
    for (auto& entry : entries) entry.task->Abort();
    for (auto& entry : entries) {
        if (entry.thread.get_id() == std::this_thread::get_id()) {
            entry.thread.detach(); // a task aborting its own manager finishes on its own
        } else if (entry.thread.joinable()) {
            entry.thread.join();
        }
    }
}

size_t PLT_TaskManager::RunningCount()
{
    std::lock_guard lock(mutex_);
    reapLocked();
    return entries_.size();
}
