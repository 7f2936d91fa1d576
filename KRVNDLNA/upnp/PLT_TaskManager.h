#pragma once

#include "KRVNDLNA/upnp/PLT_Task.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

#include <list>
#include <memory>
#include <mutex>
#include <thread>

// Runs every task on a thread of its own, without a limit on how many run at once.
// Abort() aborts every task and waits for their threads; no task starts afterwards.
class PLT_TaskManager {
public:
    PLT_TaskManager() = default;
    ~PLT_TaskManager();
    PLT_TaskManager(const PLT_TaskManager&) = delete;
    PLT_TaskManager& operator=(const PLT_TaskManager&) = delete;

    // 0, or NPT_ERROR_INVALID_STATE once the manager has been aborted.
    NPT_Result StartTask(std::shared_ptr<PLT_Task> task);
    void Abort();
    // Tasks whose threads have not finished yet.
    size_t RunningCount();

private:
    struct Entry {
        std::shared_ptr<PLT_Task> task;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapLocked();

    std::mutex mutex_;
    std::list<Entry> entries_;
    bool aborted_ = false;
};
