#include "platform/SerialQueue.h"

#include <future>
#include <pthread.h>

namespace platform {
namespace {
thread_local SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string name) : name_(std::move(name))
{
    thread_ = std::thread([this] { loop(); });
    threadId_ = thread_.get_id();
}

SerialQueue::~SerialQueue()
{
    // A task may destroy its own queue, by releasing the last reference to the object that
    // owns it: the loop then returns without touching the queue again.
    if (std::this_thread::get_id() == threadId_ && loopAlive_ != nullptr) {
        *loopAlive_ = false;
    }
    stop();
}

void SerialQueue::stop()
{
    std::map<Key, Item> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(items_);
        keys_.clear();
    }
    wake_.notify_all();
    dropped.clear(); // releases captures outside the lock
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == threadId_) {
            thread_.detach(); // a task stopping its own queue: the loop ends after it returns
        } else {
            thread_.join();
        }
    }
}

SerialQueue::TaskId SerialQueue::enqueue(std::chrono::steady_clock::time_point due, Task task)
{
    TaskId id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return 0;
        }
        id = nextId_++;
        const Key key{due, sequence_++};
        items_.emplace(key, Item{id, std::move(task)});
        keys_.emplace(id, key);
    }
    wake_.notify_one();
    return id;
}

void SerialQueue::async(Task task)
{
    enqueue(std::chrono::steady_clock::time_point::min(), std::move(task));
}

bool SerialQueue::sync(const Task& task)
{
    if (isCurrent()) {
        task();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const TaskId id = enqueue(std::chrono::steady_clock::time_point::min(), [&task, done] {
        task();
        done->set_value();
    });
    done.reset(); // the queued task holds the only promise: dropping it breaks the promise
    if (id == 0) {
        return false;
    }
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

SerialQueue::TaskId SerialQueue::after(Duration delay, Task task)
{
    return enqueue(std::chrono::steady_clock::now() + delay, std::move(task));
}

void SerialQueue::cancel(TaskId id)
{
    Task dropped;
    {
        std::lock_guard lock(mutex_);
        auto found = keys_.find(id);
        if (found == keys_.end()) {
            return;
        }
        auto item = items_.find(found->second);
        dropped = std::move(item->second.task);
        items_.erase(item);
        keys_.erase(found);
    }
}

bool SerialQueue::isCurrent() const
{
    return currentQueue == this;
}

SerialQueue* SerialQueue::current()
{
    return currentQueue;
}

void SerialQueue::loop()
{
    bool alive = true;
    loopAlive_ = &alive;
    currentQueue = this;
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            break;
        }
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = items_.begin();
        const auto due = first->first.first;
        if (due != std::chrono::steady_clock::time_point::min() && due > std::chrono::steady_clock::now()) {
            wake_.wait_until(lock, due);
            continue;
        }
        Task task = std::move(first->second.task);
        keys_.erase(first->second.id);
        items_.erase(first);
        lock.unlock();
        task();
        if (!alive) {
            currentQueue = nullptr;
            return; // the task destroyed this queue
        }
        task = nullptr; // release captures before taking the lock again
        lock.lock();
    }
    currentQueue = nullptr;
}

} // namespace platform
