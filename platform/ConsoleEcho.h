#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// The echo of log lines to standard error, console lines to standard output (or to another
// descriptor). Callers hand lines over and never wait for the descriptor: one thread of the echo writes them, in order. A
// descriptor that does not take them (a pipe nobody drains, a reader that went away, an
// error) costs the echo lines, never a caller its time: lines that would make more than
// the bound wait are dropped and counted, as are lines whose write failed, and once a write
// goes through again it is preceded by a line saying how many were dropped. The writer
// blocks SIGPIPE on its own thread, so a reader that went away ends no process; whatever
// the echo drops, the log file still has.
class ConsoleEcho {
public:
    static constexpr size_t kMaxQueuedBytes = 1 << 20;

    // The echo to standard error: writes to descriptor 2 as it is at each write (a later
    // redirection of standard error is followed). Never destroyed; when the process ends,
    // what it holds gets a second to go out.
    static ConsoleEcho& standardError();
    // The same for standard output (descriptor 1), for the few lines printed there.
    static ConsoleEcho& standardOutput();

    // An echo to the descriptor, which the caller keeps open while the echo exists.
    explicit ConsoleEcho(int fd, size_t maxQueuedBytes = kMaxQueuedBytes);
    // Writes what is waiting, then ends the writer; the descriptor must not hold the
    // writer in a write for good at that point (the echo of standard error never ends).
    ~ConsoleEcho();
    ConsoleEcho(const ConsoleEcho&) = delete;
    ConsoleEcho& operator=(const ConsoleEcho&) = delete;

    // Hands one line over (its text ends with its own line feed); returns at once.
    void write(std::string line);
    // Waits until every line handed over before the call is written or dropped, at most
    // the limit; false when the limit came first.
    bool drain(std::chrono::milliseconds limit);
    // Lines dropped so far: not taken while the bound was full, or whose write failed.
    uint64_t droppedLines() const;

private:
    void run();
    // Writes the text; the bytes written, fewer than its size after an error (the write
    // never raises SIGPIPE).
    size_t writeAll(const std::string& text);

    const int fd_;
    const size_t maxQueuedBytes_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable progress_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    uint64_t accepted_ = 0;  // lines handed over and queued, in order
    uint64_t finished_ = 0;  // of them, lines written or dropped
    uint64_t dropped_ = 0;
    uint64_t reported_ = 0; // dropped lines already told of
    bool stopping_ = false;
    std::thread writer_; // last member: started once the others are made
};

} // namespace platform
