/*
 * Ties a crash inside a deferred call back to the code that requested it. With the aid on, wrap
 * builds a debugger object on the requesting thread, and its constructor captures the stack and
 * renders the whole text at once. When the call finally runs, perform publishes a pointer to that
 * text for the duration of the task, and crashReport prints whatever is published at that moment.
 * Both dd_performSelector forms pass through wrap, which hands back the bare task when the aid is
 * off.
 */
#include "KRVNCommon/KRVNDDPerformDebugger.h"

#include "platform/SerialQueue.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::atomic<bool> enabled{false};
// Points into the description_ of the debugger now performing and owns nothing; crashReport prints
// no text while it is null.
std::atomic<const char*> currentDescription{nullptr};

// Runs inside a signal handler, hence plain write() without buffering or allocation. A partial
// write is continued: if 4 of 10 bytes go out, the pointer moves on by 4 and 6 are left. An error
// ends the output.
void writeText(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Tells which deferred call was running when the process crashed, then lets the signal
// end the process as it would have.
void crashReport(int signal)
{
    if (const char* description = currentDescription.load()) {
        writeText("Crashed while performing: ");
        writeText(description);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installCrashReport()
{
    static std::atomic<bool> installed{false};
    // The first caller installs the handlers; a repeated load() finds true here and leaves them as
    // they are.
    if (installed.exchange(true)) {
        return;
    }
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action{};
        action.sa_handler = &crashReport;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND restores the default action on entry, so a second fault of the same kind
        // does not come back here. SA_NODEFER keeps the signal unblocked, so the raise in
        // crashReport acts at once.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signal, &action, nullptr);
    }
}

// The variable is read when the program loads, before other code runs.
const bool loadedAtStart = [] {
    KRVNDDPerformDebugger::load();
    return true;
}();

} // namespace

void KRVNDDPerformDebugger::load()
{
    const char* value = std::getenv("DDPerformDebug");
    const bool on = value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "YES") == 0);
    enabled = on;
    if (on) {
        installCrashReport();
    }
}

bool KRVNDDPerformDebugger::isEnabled() { return enabled.load(); }

KRVNDDPerformDebugger::KRVNDDPerformDebugger(KRVNLogSender target, std::string selector,
                                             std::optional<KRVNLogSender> argument, Task task)
    : target_(std::move(target)), selector_(std::move(selector)), argument_(std::move(argument)),
      task_(std::move(task))
{
    // The frames must be captured before description() is called, because it appends the
    // backtrace. Rendering now leaves the crash handler with nothing to format.
    frames_ = ::backtrace(callstack_, 128);
    description_ = description();
}

void KRVNDDPerformDebugger::perform()
{
    currentDescription = description_.c_str();
    if (task_) {
        task_();
    }
    currentDescription = nullptr;
}

std::string KRVNDDPerformDebugger::description() const
{
    std::string text = fmt::format("<KRVNDDPerformDebugger {}: ", fmt::ptr(this));
    text += fmt::format("target: <{} {}>, ", target_.className, fmt::ptr(target_.address));
    text += fmt::format("selector: <{}>, ", selector_);
    if (argument_) {
        text += fmt::format("argument: <{} {}>\n", argument_->className, fmt::ptr(argument_->address));
    } else {
        text += "argument: <(null) 0x0>\n";
    }
    return text + backtrace();
}

std::string KRVNDDPerformDebugger::backtrace() const
{
    std::string text;
    // backtrace_symbols returns one allocated block that holds the pointers and their strings, so
    // a single free releases it all. When it returns null, the raw addresses are listed instead.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(callstack_, frames_), std::free);
    for (int i = 0; i < frames_; ++i) {
        text += symbols ? symbols.get()[i] : fmt::format("{}", fmt::ptr(callstack_[i]));
        text += '\n';
    }
    return text;
}

const char* KRVNDDPerformDebugger::currentPerformDescription() { return currentDescription.load(); }

KRVNDDPerformDebugger::Task KRVNDDPerformDebugger::wrap(Task task, KRVNLogSender target, std::string selector,
                                                        std::optional<KRVNLogSender> argument)
{
    if (!isEnabled()) {
        return task;
    }
    // Copies of the returned std::function share this one debugger, which keeps the published text
    // alive while any copy can still run.
    auto debugger =
        std::make_shared<KRVNDDPerformDebugger>(std::move(target), std::move(selector), std::move(argument), std::move(task));
    return [debugger] { debugger->perform(); };
}

void KRVNDDPerformDebugger::dd_performSelector(Task task, KRVNLogSender target, std::string selector,
                                               platform::SerialQueue& onThread, bool waitUntilDone)
{
    // Wrapping happens on the caller's thread, before queueing; on the queue the captured stack
    // would show the queue's frames, not the requester's.
    Task call = wrap(std::move(task), std::move(target), std::move(selector));
    if (waitUntilDone) {
        onThread.sync(call);
    } else {
        onThread.async(std::move(call));
    }
}

platform::MainLoop::TimerId KRVNDDPerformDebugger::dd_performSelector(Task task, KRVNLogSender target,
                                                                      std::string selector,
                                                                      std::chrono::nanoseconds afterDelay)
{
    // Without a main loop the task is dropped, and the caller gets 0 as the timer id.
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        KRVNLog(nullptr, "ERROR: No main loop to perform {} of {} on", selector, target.className);
        return 0;
    }
    Task call = wrap(std::move(task), std::move(target), std::move(selector));
    return loop->postAfter(afterDelay, std::move(call));
}
