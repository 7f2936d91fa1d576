#pragma once

namespace platform {

// Scheduling priority of the calling thread. Timing-critical threads that sleep most of
// the time (frame pacing) ask for a higher priority, so that they wake on time while
// other threads keep the processors busy. Raising needs the right to do so
// (CAP_SYS_NICE or a permissive RLIMIT_NICE); without it the thread keeps its priority.
class ThreadPriority {
public:
    // Lowers the calling thread's nice value by `steps` (1 to 19). False when not allowed.
    static bool raiseCurrentThread(int steps);
    // Raises the calling thread's nice value by `steps` (1 to 19, at most to 19): work in
    // the background that must not slow what the user waits for. Always allowed.
    static bool lowerCurrentThread(int steps);
    // The calling thread's nice value.
    static int currentNiceValue();
};

} // namespace platform
