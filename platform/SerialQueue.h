#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A named serial queue: one thread of its own (named after the queue) that runs tasks
// one at a time, first in first out; delayed tasks run when due.
// Destroying the queue lets the running task finish and drops the tasks still waiting
// (their captures are released); sync() callers waiting on a dropped task return.
class SerialQueue {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::nanoseconds;
    using TaskId = uint64_t;

    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits for it. On the queue's own thread the task
    // runs at once (no deadlock). Returns false when the queue stopped before running it.
    bool sync(const Task& task);
    // Runs the task after the delay (steady clock); cancellable until it starts.
    TaskId after(Duration delay, Task task);
    void cancel(TaskId id);

    // Stops the queue: the running task finishes, waiting tasks are dropped, the thread
    // is joined. Called by the destructor; later submissions are dropped.
    void stop();

    bool isCurrent() const;
    const std::string& name() const { return name_; }
    // The queue whose thread is running the caller, or nullptr.
    static SerialQueue* current();

private:
    using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    struct Item {
        TaskId id;
        Task task;
    };

    TaskId enqueue(std::chrono::steady_clock::time_point due, Task task);
    void loop();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, Item> items_;
    std::map<TaskId, Key> keys_;
    uint64_t sequence_ = 0;
    TaskId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
    // The loop's "queue still exists" flag, cleared by a destructor run by one of its tasks;
    // only the queue's own thread reads or writes it.
    bool* loopAlive_ = nullptr;
};

} // namespace platform
