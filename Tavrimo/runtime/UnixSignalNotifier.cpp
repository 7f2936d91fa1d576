/*
 * Carries Unix signals into Qt's event loop through a pipe. The handler writes one byte per signal
 * to the write end, the socket notifier wakes on the read end, and readPipe() emits received() for
 * each byte. The handler finds the pipe through a process-wide descriptor, which also marks
 * whether a notifier is in place.
 */
#include "Tavrimo/runtime/UnixSignalNotifier.h"

#include "platform/PlatformLog.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> writeEnd{-1};

extern "C" void writeSignalNumber(int signalNumber)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const int fd = writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

UnixSignalNotifier::UnixSignalNotifier(std::vector<int> signalNumbers, QObject* parent)
    : QObject(parent), signalNumbers_(std::move(signalNumbers))
{
    if (writeEnd.load() >= 0) {
        platform::PlatformLog::write("ERROR: a second signal notifier was made; it stays inactive");
        return;
    }
    // Non-blocking at both ends: the handler must not stall on a full pipe, nor readPipe() on an
    // empty one.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        platform::PlatformLog::write("ERROR: no pipe for the signal notifier");
        return;
    }
    // Published before the handlers are installed, so the first signal already finds the pipe.
    writeEnd.store(pipe_[1]);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &UnixSignalNotifier::readPipe);
    active_ = true;
    previous_.resize(signalNumbers_.size());
    for (size_t i = 0; i < signalNumbers_.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = writeSignalNumber;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(signalNumbers_[i], &action, &previous_[i]) != 0) {
            platform::PlatformLog::write("ERROR: signal " + std::to_string(signalNumbers_[i]) + " cannot be caught");
            active_ = false;
        }
    }
}

UnixSignalNotifier::~UnixSignalNotifier()
{
    // Handlers go back first, while the pipe is still open. An inactive second notifier has saved
    // none and skips this.
    for (size_t i = 0; i < previous_.size(); ++i) {
        ::sigaction(signalNumbers_[i], &previous_[i], nullptr);
    }
    notifier_.reset();
    if (pipe_[0] >= 0) {
        writeEnd.store(-1);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
}

void UnixSignalNotifier::readPipe()
{
    unsigned char numbers[64];
    ssize_t count = 0;
    // Reads until the pipe is empty, when read() returns -1 and ends the loop.
    while ((count = ::read(pipe_[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit received(numbers[i]);
        }
    }
}
