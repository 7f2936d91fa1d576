/*
 * Blocks a worker thread on an inbox, a queue of functions behind a mutex, while a request runs.
 * proceed() sets phase 1, calls the request, then runs functions from the inbox one at a time
 * until the phase is 2. Other threads queue their phase change there, and cancel() wakes the same
 * wait.
 */
#include "KRVNCommon/KRVNAsyncTask.h"

#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/MainLoop.h"

KRVNAsyncTask::KRVNAsyncTask(KRVNAsyncTaskDelegate* delegate) : delegate_(delegate) {}

KRVNAsyncTask::KRVNAsyncTask(RequestMethod requestMethodInvocation) : request_(std::move(requestMethodInvocation)) {}

KRVNAsyncTask::KRVNAsyncTask(RequestMethod requestMethodInvocation, ResponseMethod responseMethodInvocation)
    : request_(std::move(requestMethodInvocation)), response_(std::move(responseMethodInvocation))
{
}

KRVNAsyncTask::~KRVNAsyncTask()
{
    // Work still queued for this task is dropped with the inbox's last owner, never run.
    std::lock_guard lock(inbox_->mutex);
    inbox_->work.clear();
    // The functions from waitingThreadQueue() share the inbox and may outlive the task; this flag
    // makes them drop later work, which may point to the task.
    inbox_->closed = true;
}

// Does not wake proceed(): a phase set here from another thread is noticed only when the next work
// arrives, so such threads use the overload below.
void KRVNAsyncTask::setTaskPhase(int phase)
{
    phase_ = phase;
    if (phase == Running) {
        KRVNCore::krvnCore().didStartNetworkActivity();
    } else if (phase == NotStarted || phase == Finished) {
        KRVNCore::krvnCore().didStopNetworkActivity();
    }
}

void KRVNAsyncTask::setTaskPhase(int phase, std::thread::id onThread)
{
    const std::thread::id waiting = waitingThread_.load();
    // onThread is only compared for the warning; the change goes to the inbox whichever thread was
    // named.
    if (waiting != std::thread::id() && onThread != waiting) {
        KRVNLog(this, "WARNING: A task phase was sent to a thread that does not wait for the task; "
                      "the waiting thread takes it");
    }
    const KRVNTaskPhaseObject object(phase);
    performOnWaitingThread([this, object] { setTaskPhaseObject(object); });
}

void KRVNAsyncTask::performOnWaitingThread(std::function<void()> work) { waitingThreadQueue()(std::move(work)); }

std::function<void(std::function<void()>)> KRVNAsyncTask::waitingThreadQueue() const
{
    std::shared_ptr<Inbox> inbox = inbox_;
    return [inbox](std::function<void()> work) {
        {
            std::lock_guard lock(inbox->mutex);
            if (inbox->closed) {
                return;
            }
            inbox->work.push_back(std::move(work));
        }
        inbox->wake.notify_all();
    };
}

void KRVNAsyncTask::cancel()
{
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->cancelled = true;
    }
    inbox_->wake.notify_all();
}

void KRVNAsyncTask::proceed()
{
    if (platform::MainLoop::onMainThread()) {
        KRVNLog(this, "ERROR: A task cannot wait on the main thread; it was not run");
        return;
    }
    waitingThread_ = std::this_thread::get_id();
    bool cancelled = false;
    while (phase_ < Finished && !cancelled) {
        if (phase_ == NotStarted) {
            setTaskPhase(Running);
            if (request_) {
                request_(*this);
            } else {
                KRVNLog(this, "ERROR: A task without a request method finishes at once");
                setTaskPhase(Finished);
            }
            // The phase is tested again before any wait, as the request may have finished within
            // its own call; waiting then could block for good.
            continue;
        }
        std::function<void()> next;
        {
            std::unique_lock lock(inbox_->mutex);
            inbox_->wake.wait(lock, [&] { return inbox_->cancelled || !inbox_->work.empty(); });
            // A cancel wins over work still queued, which then stays in the inbox unrun.
            cancelled = inbox_->cancelled;
            if (!cancelled) {
                next = std::move(inbox_->work.front());
                inbox_->work.pop_front();
            }
        }
        // Run without the lock, because the work may queue more work and would block on the same
        // mutex.
        if (next) {
            next();
        }
    }
    waitingThread_ = std::thread::id();
    if (cancelled) {
        if (phase_ == Running) {
            setTaskPhase(Finished); // ends the network activity; nobody is told
        }
        return;
    }
    if (delegate_) {
        delegate_->asyncTask(*this, result_);
    }
}
