#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// The calls of one callback that may run on several threads, and its end: once close()
// returns, the callback is not running on any other thread and no call starts any more.
// A call running on the closing thread itself (a callback that ends its own registration)
// is not waited for, so closing from inside the callback does not deadlock.
class CallGate {
public:
    explicit CallGate(std::string name = {}) : name_(std::move(name)) {}
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Runs f unless the gate is closed; returns whether it ran.
    template <class F>
    bool run(F&& f)
    {
        if (!enter()) {
            return false;
        }
        struct Leave {
            CallGate* gate;
            ~Leave() { gate->leave(); }
        } leave{this};
        f();
        return true;
    }

    // Stops new calls and waits for the ones running on other threads to return.
    void close();
    bool closed() const;

private:
    bool enter();
    void leave();
    bool onlyThisThreadRuns() const; // with mutex_ held

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    // One entry per call in flight (a thread may appear more than once when calls nest).
    std::vector<std::thread::id> running_;
};

} // namespace platform
