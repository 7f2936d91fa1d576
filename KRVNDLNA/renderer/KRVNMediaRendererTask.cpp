/*
 * Runs the part of a renderer request that does not depend on its kind: counting its state, timing
 * the answer to the action in flight and passing results to the task manager. A sender calls
 * setNextAction(), which arms the timer; the answer or error stops it, and a missing answer ends
 * in actionResponseTimeout(). Errors funnel through reportError() and endings through
 * taskDidFinish(). mutex_ guards the texts, the interval and the claim, while the flags and
 * counters are atomics.
 */
#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNModel/KRVNRendererUPnPActions.h"

#include <fmt/format.h>

// A null renderer is accepted and leaves both weak pointers empty; reportError() then only logs
// and taskDidFinish() does nothing.
KRVNMediaRendererTask::KRVNMediaRendererTask(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer)
    : mediaRenderer_(mediaRenderer), taskManager_(mediaRenderer ? mediaRenderer->taskManager() : nullptr)
{
}

KRVNMediaRendererTask::~KRVNMediaRendererTask() = default;

void KRVNMediaRendererTask::start()
{
    std::lock_guard lock(mutex_);
    areActionsSent_.store(false);
    // After startIfNotRunning() the counter already stands at 1 and only the claim is cleared; a
    // direct start() goes from 0 to 1 here.
    if (!std::exchange(claimed_, false)) taskState_.fetch_add(1);
}

bool KRVNMediaRendererTask::startIfNotRunning(bool clearFirst)
{
    {
        std::lock_guard lock(mutex_);
        if (taskState_.load() != 0) return false;
        if (clearFirst) {
            actionResponseTimer_.stop();
            areActionsSent_.store(true);
            isValid_.store(true);
        }
        // Claimed: the counter already says running, the start below counts this step.
        taskState_.store(1);
        claimed_ = true;
    }
    // Called with the lock released, because start() locks mutex_ itself.
    start();
    return true;
}

void KRVNMediaRendererTask::clear()
{
    std::lock_guard lock(mutex_);
    actionResponseTimer_.stop();
    areActionsSent_.store(true);
    isValid_.store(true);
    taskState_.store(0);
    claimed_ = false;
}

std::string KRVNMediaRendererTask::taskTypeString() const
{
    return ::taskTypeString(type());
}

std::string KRVNMediaRendererTask::lastActionSent() const
{
    std::lock_guard lock(mutex_);
    return lastActionSent_;
}

double KRVNMediaRendererTask::actionResponseInterval() const
{
    std::lock_guard lock(mutex_);
    return actionResponseInterval_;
}

std::shared_ptr<KRVNControlledRenderer> KRVNMediaRendererTask::mediaRenderer() const
{
    return mediaRenderer_.lock();
}

std::string KRVNMediaRendererTask::description() const
{
    return fmt::format("<{}: {}, {}>", className(), static_cast<const void*>(this), isValid() ? "valid" : "INVALID");
}

void KRVNMediaRendererTask::setNextAction(int action, const std::optional<std::string>& info)
{
    {
        std::lock_guard lock(mutex_);
        // An action without a known name is recorded as an empty text.
        lastActionSent_ = KRVNRendererUPnPActions::nameForAction(action, info).value_or("");
    }
    const auto mediaRenderer = renderer();
    startActionResponseTimer(mediaRenderer ? mediaRenderer->timeoutForAction(action)
                                           : KRVNRendererUPnPActions::defaultTimeoutForAction(action));
}

void KRVNMediaRendererTask::startActionResponseTimer(double seconds)
{
    std::lock_guard lock(mutex_);
    actionResponseInterval_ = seconds;
    // The timer holds the task weakly, so a pending timeout does not keep a dropped task alive.
    actionResponseTimer_.start(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->actionResponseTimeout();
    });
}

void KRVNMediaRendererTask::stopActionResponseTimer()
{
    actionResponseTimer_.stop();
}

void KRVNMediaRendererTask::actionResponseTimeout()
{
    // An invalid task ends with the answer or the runtime's time-out still to come.
    if (!isValid()) return;
    // The renderer hears of the timeout before the manager, whose error handling ends the task.
    if (const auto mediaRenderer = renderer()) mediaRenderer->timeoutError(shared_from_this());
    reportError(TaskErrorKindResponseTimeout, 0, "Timeout");
}

void KRVNMediaRendererTask::actionsSent()
{
    // The flag is set and the timer stopped before the manager is told, so the manager finds both
    // settled.
    areActionsSent_.store(true);
    stopActionResponseTimer();
    if (const auto manager = taskManager()) manager->actionsSent();
}

void KRVNMediaRendererTask::taskDidFinish()
{
    if (const auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

void KRVNMediaRendererTask::reportError(TaskErrorKind kind, int64_t code, const std::string& description)
{
    if (const auto manager = taskManager()) {
        manager->handleErrorInTask(shared_from_this(), kind, code, description);
    } else {
        KRVNLog(this, "WARNING: task error without a task manager (code: {}): {}", code, description);
    }
}

void KRVNMediaRendererTask::handleError(int code, const std::string& description)
{
    // Stopped first, so that a timeout is not reported on top of this error.
    stopActionResponseTimer();
    reportError(TaskErrorKindActionFailed, code, description);
}

void KRVNMediaRendererTask::handleActionResponseError(int code, const std::string& description)
{
    stopActionResponseTimer();
    reportError(TaskErrorKindResponseError, code, description);
}

void KRVNMediaRendererTask::handleTimeout()
{
    stopActionResponseTimer();
    reportError(TaskErrorKindRuntimeTimeout, 1, "");
}

void KRVNMediaRendererTask::handleTaskInvalid()
{
    // A replaced task ends as finished, not as failed.
    stopActionResponseTimer();
    taskDidFinish();
}
