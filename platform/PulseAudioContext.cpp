/*
 * Keeps one libpulse context on a threaded main loop and turns its asynchronous requests into
 * calls that wait with a limit. The constructor connects and waits until the state settles; later
 * changes reach stateChanged on the loop's thread, which records them under stateMutex_. perform
 * starts an operation under the loop's lock, then sleeps on the Request until the callback calls
 * finish(). Where the loop's lock and a mutex are both held, the loop's lock is taken first.
 */
#include "platform/PulseAudioContext.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

namespace platform {

void PulseAudioContext::Request::finish()
{
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_all();
}

PulseAudioContext::PulseAudioContext(const std::string& clientName, std::chrono::milliseconds timeout)
    : timeout_(timeout)
{
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) {
        error_ = "cannot create the sound server's event loop";
        return;
    }
    pa_threaded_mainloop_set_name(mainloop_, "PulseAudioContext");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
    if (!context_) {
        error_ = "cannot create a sound server context";
        return;
    }
    // Set before connecting, and the thread starts only after that, so no state change is missed
    // and the loop's lock is not needed yet.
    pa_context_set_state_callback(context_, &PulseAudioContext::stateChanged, this);
    // Never start a server of our own: when none runs the user has chosen to run none.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error_ = pa_strerror(pa_context_errno(context_));
        return;
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        error_ = "cannot start the sound server's event loop";
        return;
    }
    std::unique_lock lock(stateMutex_);
    // The wait releases stateMutex_, which stateChanged needs; the predicate also covers a state
    // reached before the wait began.
    const bool settled = stateChanged_.wait_for(lock, timeout_, [this] {
        return state_ == PA_CONTEXT_READY || state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED;
    });
    if (!settled) {
        // While error_ is set isConnected() stays false; a ready state that arrives later clears
        // it and makes the connection usable.
        error_ = "no answer from the sound server within " + std::to_string(timeout_.count()) + " ms";
    }
}

PulseAudioContext::~PulseAudioContext()
{
    if (context_) {
        if (mainloop_) {
            pa_threaded_mainloop_lock(mainloop_);
        }
        // The callback goes first, so that disconnecting does not call back into an object being
        // destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (mainloop_) {
            pa_threaded_mainloop_unlock(mainloop_);
        }
    }
    if (mainloop_) {
        // Stopping waits for the loop's thread to end, so the loop's lock must be released by now
        // or neither side could go on.
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }
}

void PulseAudioContext::stateChanged(pa_context* context, void* userdata)
{
    auto* self = static_cast<PulseAudioContext*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    std::lock_guard lock(self->stateMutex_);
    self->state_ = state;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        self->error_ = pa_strerror(pa_context_errno(context));
    } else if (state == PA_CONTEXT_READY) {
        self->error_.clear();
    }
    self->stateChanged_.notify_all();
}

bool PulseAudioContext::isConnected() const
{
    std::lock_guard lock(stateMutex_);
    return state_ == PA_CONTEXT_READY && error_.empty();
}

std::string PulseAudioContext::error() const
{
    std::lock_guard lock(stateMutex_);
    if (error_.empty() && state_ != PA_CONTEXT_READY) {
        return "not connected to the sound server";
    }
    return error_;
}

void PulseAudioContext::withLock(const std::function<void(pa_context*)>& work)
{
    if (!mainloop_ || !context_) {
        return;
    }
    pa_threaded_mainloop_lock(mainloop_);
    // The work runs on the caller's thread and must not wait for a callback, as none can run
    // before the unlock.
    work(context_);
    pa_threaded_mainloop_unlock(mainloop_);
}

bool PulseAudioContext::perform(Request& request, const std::function<pa_operation*(pa_context*)>& start)
{
    if (!isConnected()) {
        return false;
    }
    pa_threaded_mainloop_lock(mainloop_);
    pa_operation* operation = start(context_);
    pa_threaded_mainloop_unlock(mainloop_);
    if (!operation) {
        return false;
    }
    bool done = false;
    {
        // Wait in short slices so that a server that goes away mid-request ends the wait too.
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        // finish() takes this mutex while its callback holds the loop's lock, so the mutex has to
        // be released before that lock is taken below; hence the inner block.
        std::unique_lock lock(request.mutex_);
        while (!request.done_ && std::chrono::steady_clock::now() < deadline) {
            request.finished_.wait_for(lock, std::chrono::milliseconds(50));
            if (!request.done_ && !isConnected()) {
                break;
            }
        }
        done = request.done_;
    }
    // With the connection locked the callback is either over or never runs.
    pa_threaded_mainloop_lock(mainloop_);
    // The answer may have come between the end of the wait and the locking; it then still counts
    // as done.
    if (!done) {
        std::lock_guard lock(request.mutex_);
        done = request.done_;
    }
    if (!done) {
        pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(mainloop_);
    return done;
}

} // namespace platform
