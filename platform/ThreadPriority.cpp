/*
 * Reads and sets Linux nice values, where a lower number means a higher priority. The relative
 * calls read the calling thread's value, move it by 1 to 19 steps and cap the result at the end of
 * the range.
 */
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
id_t currentThreadID()
{
    return static_cast<id_t>(::syscall(SYS_gettid));
}
} // namespace

int ThreadPriority::currentNiceValue()
{
    // -1 is both a valid nice value and getpriority()'s error result; clearing errno first lets a
    // caller tell them apart.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, currentThreadID());
}

int ThreadPriority::processNiceValue()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
}

bool ThreadPriority::setCurrentThreadNiceValue(int value)
{
    return ::setpriority(PRIO_PROCESS, currentThreadID(), std::clamp(value, -20, 19)) == 0;
}

bool ThreadPriority::raiseCurrentThread(int steps)
{
    // On Linux the nice value of PRIO_PROCESS with a thread id belongs to that thread alone.
    const int target = std::max(currentNiceValue() - std::clamp(steps, 1, 19), -20);
    return ::setpriority(PRIO_PROCESS, currentThreadID(), target) == 0;
}

bool ThreadPriority::lowerCurrentThread(int steps)
{
    const int target = std::min(currentNiceValue() + std::clamp(steps, 1, 19), 19);
    return ::setpriority(PRIO_PROCESS, currentThreadID(), target) == 0;
}

} // namespace platform
