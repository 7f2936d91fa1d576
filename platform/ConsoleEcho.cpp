#include "platform/ConsoleEcho.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// How long a descriptor opened without blocking may refuse a write before the text is given up.
constexpr int kNonBlockingWaitMillis = 1000;
// What the writer takes from the queue for one write.
constexpr size_t kBatchBytes = 64 * 1024;
// How long the end of the process waits for an echo to catch up; one that takes nothing
// gets no more.
constexpr std::chrono::milliseconds kDrainAtExit{1000};

// Writes on this thread never raise SIGPIPE: the signal stays pending on the blocked
// thread instead, and is taken off again after a write that would have raised it.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discardPendingBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
    }
}

// An echo that lives until the process ends (threads may log until the very end). When the
// process ends, the lines of all of them get one moment together to go out.
ConsoleEcho* processEcho(int fd)
{
    static auto* mutex = new std::mutex();
    static auto* echoes = new std::vector<ConsoleEcho*>();
    auto* echo = new ConsoleEcho(fd);
    std::lock_guard lock(*mutex);
    if (echoes->empty()) {
        std::atexit([] {
            std::lock_guard lock(*mutex);
            const auto until = std::chrono::steady_clock::now() + kDrainAtExit;
            for (ConsoleEcho* echo : *echoes) {
                const auto left = until - std::chrono::steady_clock::now();
                echo->drain(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                     std::chrono::milliseconds(0)));
            }
        });
    }
    echoes->push_back(echo);
    return echo;
}

} // namespace

ConsoleEcho& ConsoleEcho::standardError()
{
    static ConsoleEcho* echo = processEcho(STDERR_FILENO);
    return *echo;
}

ConsoleEcho& ConsoleEcho::standardOutput()
{
    static ConsoleEcho* echo = processEcho(STDOUT_FILENO);
    return *echo;
}

ConsoleEcho::ConsoleEcho(int fd, size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), writer_([this] { run(); })
{
}

ConsoleEcho::~ConsoleEcho()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void ConsoleEcho::write(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        if (queuedBytes_ + line.size() > maxQueuedBytes_) {
            ++dropped_;
            return;
        }
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        ++accepted_;
    }
    wake_.notify_one();
}

bool ConsoleEcho::drain(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    const uint64_t target = accepted_;
    return progress_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

uint64_t ConsoleEcho::droppedLines() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void ConsoleEcho::run()
{
    pthread_setname_np(pthread_self(), "ConsoleEcho");
    blockBrokenPipeSignal();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return; // stopping, and everything is written
        }
        std::string batch;
        uint64_t noted = reported_;
        if (dropped_ > reported_) {
            batch = "[" + std::to_string(dropped_ - reported_) +
                    " lines of the log were not echoed here; the log file has them]\n";
            noted = dropped_;
        }
        const size_t noteBytes = batch.size();
        uint64_t lines = 0;
        while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kBatchBytes)) {
            batch += queue_.front();
            queuedBytes_ -= queue_.front().size();
            queue_.pop_front();
            ++lines;
        }
        lock.unlock();
        const size_t written = writeAll(batch);
        lock.lock();
        // Dropped lines count as told once their note is out; a note that was not written is
        // told again, with whatever was dropped since, by the next one.
        if (written >= noteBytes) {
            reported_ = noted;
        }
        if (written < batch.size()) {
            dropped_ += lines;
        }
        finished_ += lines;
        progress_.notify_all();
    }
}

size_t ConsoleEcho::writeAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking: wait a while for room, here only.
            pollfd ready{fd_, POLLOUT, 0};
            if (::poll(&ready, 1, kNonBlockingWaitMillis) > 0) {
                continue;
            }
            return done;
        }
        if (n < 0 && errno == EPIPE) {
            discardPendingBrokenPipeSignal();
        }
        return done;
    }
    return done;
}

} // namespace platform
