#pragma once

#include "KRVNCommon/KRVNAsyncTaskDelegate.h"
#include "KRVNCommon/KRVNTaskPhaseObject.h"

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

// Turns an asynchronous request into a call the calling thread waits for. proceed()
// invokes the request method (which receives the task), then serves the waiting
// thread's own queue of work until the request reports that it has finished (phase 2),
// and hands the result to the delegate. A request finishing on another thread reports
// through setTaskPhase(phase, onThread) or performOnWaitingThread(), which run the change
// on the waiting thread. While a task runs (phase 1) it counts as network activity.
// proceed() never runs on the main loop (it would stop the user interface); cancel() is
// its stop flag.
class KRVNAsyncTask {
public:
    enum Phase : int { NotStarted = 0, Running = 1, Finished = 2 };
    using RequestMethod = std::function<void(KRVNAsyncTask&)>;
    using ResponseMethod = std::function<std::any(const std::optional<std::string>& data)>;

    KRVNAsyncTask() : KRVNAsyncTask(static_cast<KRVNAsyncTaskDelegate*>(nullptr)) {}
    explicit KRVNAsyncTask(KRVNAsyncTaskDelegate* delegate);
    explicit KRVNAsyncTask(RequestMethod requestMethodInvocation);
    KRVNAsyncTask(RequestMethod requestMethodInvocation, ResponseMethod responseMethodInvocation);
    virtual ~KRVNAsyncTask();
    KRVNAsyncTask(const KRVNAsyncTask&) = delete;
    KRVNAsyncTask& operator=(const KRVNAsyncTask&) = delete;

    // A task whose request is the target's method called with the arguments and, last,
    // the task; with a response method that turns received data into the result.
    template <class Target, class Selector, class... Arguments>
        requires std::is_invocable_v<Selector, Target*, Arguments..., KRVNAsyncTask&>
    static std::unique_ptr<KRVNAsyncTask> TaskWithRequestSelector(Selector selector, Target* target,
                                                                  Arguments... arguments)
    {
        return std::make_unique<KRVNAsyncTask>(GetRequestInvocationForSelector(selector, target, arguments...));
    }
    template <class Target, class Selector, class ResponseSelector, class... Arguments>
        requires std::is_member_function_pointer_v<ResponseSelector> &&
                 std::is_invocable_v<Selector, Target*, Arguments..., KRVNAsyncTask&>
    static std::unique_ptr<KRVNAsyncTask> TaskWithRequestSelector(Selector selector, ResponseSelector responseSelector,
                                                                  Target* target, Arguments... arguments)
    {
        return std::make_unique<KRVNAsyncTask>(GetRequestInvocationForSelector(selector, target, arguments...),
                                               GetResponseInvocationForSelector(responseSelector, target));
    }
    template <class Target, class Selector, class... Arguments>
    static RequestMethod GetRequestInvocationForSelector(Selector selector, Target* target, Arguments... arguments)
    {
        return [=](KRVNAsyncTask& task) { std::invoke(selector, target, arguments..., task); };
    }
    template <class Target, class ResponseSelector>
    static ResponseMethod GetResponseInvocationForSelector(ResponseSelector selector, Target* target)
    {
        return [=](const std::optional<std::string>& data) { return std::any(std::invoke(selector, target, data)); };
    }

    void setRequestMethodInvocation(RequestMethod invocation) { request_ = std::move(invocation); }
    void setResponseMethodInvocation(ResponseMethod invocation) { response_ = std::move(invocation); }
    void setDelegate(KRVNAsyncTaskDelegate* delegate) { delegate_ = delegate; }

    // Stores the phase; 1 counts one network operation, 0 and 2 end it.
    void setTaskPhase(int phase);
    // Has the phase stored on the waiting thread, without waiting.
    void setTaskPhase(int phase, std::thread::id onThread);
    void setTaskPhaseObject(const KRVNTaskPhaseObject& object) { setTaskPhase(object.getTaskPhase()); }
    int taskPhase() const { return phase_.load(); }

    // Runs the task on the calling thread until it has finished or was cancelled.
    void proceed();
    // Ends proceed() without a result for the delegate.
    void cancel();
    void reset() {}
    const std::any& getResult() const { return result_; }

    // Runs the work on the thread waiting in proceed() (queued until it waits).
    void performOnWaitingThread(std::function<void()> work);

protected:
    // A way to queue work for the waiting thread that stays safe after the task is gone
    // (the work is then dropped).
    std::function<void(std::function<void()>)> waitingThreadQueue() const;
    void setResult(std::any result) { result_ = std::move(result); }
    const ResponseMethod& responseMethod() const { return response_; }

private:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool cancelled = false;
        bool closed = false; // the task is gone
    };

    RequestMethod request_;
    ResponseMethod response_;
    KRVNAsyncTaskDelegate* delegate_ = nullptr;
    std::any result_;
    std::atomic<int> phase_{NotStarted};
    std::atomic<std::thread::id> waitingThread_{};
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};
