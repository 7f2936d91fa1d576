#pragma once

#include "KRVNCommon/KRVNLog.h"
#include "platform/MainLoop.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class SerialQueue;
}

// A debugging aid switched on by the environment variable "DDPerformDebug" ("1" or
// "YES" exactly): a deferred or cross-thread call made through it remembers where it was
// requested. While it runs, a process-wide text names its target, method and argument
// with the requester's call stack, and a crash inside it prints that text to standard
// error before the process ends. Switched off, the calls go straight through.
class KRVNDDPerformDebugger {
public:
    using Task = std::function<void()>;

    // Reads the variable and, when it is set, installs the crash report (done once when
    // the program loads; tests call it again after changing the variable).
    static void load();
    static bool isEnabled();

    // Captures the current call stack (at most 128 frames).
    KRVNDDPerformDebugger(KRVNLogSender target, std::string selector, std::optional<KRVNLogSender> argument,
                          Task task);

    // Runs the call with the process-wide text naming it, then clears the text.
    void perform();
    // "<KRVNDDPerformDebugger 0x…: target: <Class 0x…>, selector: <name>, argument: <Class 0x…>\n"
    // followed by the backtrace.
    std::string description() const;
    // The captured return addresses in symbolic form, one a line.
    std::string backtrace() const;

    // The description of the call running now, or null.
    static const char* currentPerformDescription();

    // The task as the call to make: wrapped in a debugger when the aid is on.
    static Task wrap(Task task, KRVNLogSender target, std::string selector,
                     std::optional<KRVNLogSender> argument = std::nullopt);
    // Deferred calls through the aid: on a serial queue (waiting or not), or on the main
    // loop after a delay.
    static void dd_performSelector(Task task, KRVNLogSender target, std::string selector, platform::SerialQueue& onThread,
                                   bool waitUntilDone);
    static platform::MainLoop::TimerId dd_performSelector(Task task, KRVNLogSender target, std::string selector,
                                                          std::chrono::nanoseconds afterDelay);

private:
    KRVNLogSender target_;
    std::string selector_;
    std::optional<KRVNLogSender> argument_;
    Task task_;
    void* callstack_[128] = {};
    int frames_ = 0;
    std::string description_;
};
