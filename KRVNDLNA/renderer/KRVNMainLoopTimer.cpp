/*
 * Keeps at most one delayed action pending on the main loop. start() and stop() both raise a
 * generation number under the state's mutex, and the posted action carries the number it was armed
 * with and gives up when the two differ. This covers what cancelTimer() cannot: an action the loop
 * has already begun to run.
 */
#include "KRVNDLNA/renderer/KRVNMainLoopTimer.h"

#include "KRVNCommon/KRVNLog.h"

#include <chrono>
#include <cmath>

KRVNMainLoopTimer::~KRVNMainLoopTimer()
{
    stop();
}

bool KRVNMainLoopTimer::start(double seconds, std::function<void()> action)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    std::lock_guard lock(state_->mutex);
    if (state_->loop && state_->id != 0) state_->loop->cancelTimer(state_->id);
    state_->id = 0;
    state_->loop = loop;
    const uint64_t generation = ++state_->generation;
    if (!loop) {
        KRVNLog(this, "ERROR: no main loop, timer of {:f} s not armed", seconds);
        return false;
    }
    const double clamped = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
    const auto delay = std::chrono::duration_cast<platform::MainLoop::Duration>(std::chrono::duration<double>(clamped));
    // The action runs only while this arming is the current one: a stop or a new arming
    // that races with the firing wins.
    state_->id = loop->postAfter(delay, [state = state_, generation, action = std::move(action)] {
        {
            // start() holds this mutex until the new id is stored, so a firing that comes at once
            // waits here and its id = 0 is not overwritten.
            std::lock_guard inner(state->mutex);
            if (generation != state->generation) return;
            state->id = 0;
        }
        // The action runs with the mutex released, so it may call start() or stop() on this same
        // timer without a deadlock.
        action();
    });
    return true;
}

void KRVNMainLoopTimer::stop()
{
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    if (state_->loop && state_->id != 0) state_->loop->cancelTimer(state_->id);
    state_->id = 0;
}

bool KRVNMainLoopTimer::isArmed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->id != 0;
}
