#pragma once

namespace platform {

// Scheduling priority of the calling thread. Timing-critical threads that sleep most of
// the time (frame pacing) ask for a higher priority, so that they wake on time while
// other threads keep the processors busy. Raising needs the right to do so
// (CAP_SYS_NICE or a permissive RLIMIT_NICE); without it the thread keeps its priority.
class ThreadPriority {
public:
    // How far the threads that carry pictures on their way out (pacing, encoding, the
    // stream's pulls) raise their priority.
    static constexpr int kMediaThreadSteps = 10;

    // Lowers the calling thread's nice value by `steps` (1 to 19). False when not allowed.
    static bool raiseCurrentThread(int steps);
    // Raises the calling thread's nice value by `steps` (1 to 19, at most to 19): work in
    // the background that must not slow what the user waits for. Always allowed.
    static bool lowerCurrentThread(int steps);
    // Sets the calling thread's nice value (-20 to 19). False when not allowed.
    static bool setCurrentThreadNiceValue(int value);
    // The calling thread's nice value, and the process's (its main thread's).
    static int currentNiceValue();
    static int processNiceValue();
};

} // namespace platform
