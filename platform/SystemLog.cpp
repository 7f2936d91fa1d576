/*
 * Sends each message to syslog and copies it to the Capture objects registered at that moment. A
 * Capture joins a process-wide list in its constructor and leaves it in its destructor, and
 * write() reaches it in between. The list's lock is taken before a capture's own lock; the reading
 * methods take just the latter.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <mutex>

namespace platform {

struct SystemLog::Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

std::mutex& capturesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<SystemLog::Capture*>& captures()
{
    static std::vector<SystemLog::Capture*> list;
    return list;
}

} // namespace

void SystemLog::write(const std::string& message)
{
    ::syslog(LOG_USER | LOG_NOTICE, "%s", message.c_str());
    // Held through the whole loop, so a capture can't finish its destructor while a line is being
    // added to it.
    std::lock_guard lock(capturesMutex());
    for (Capture* capture : captures()) {
        capture->add(message);
    }
}

SystemLog::Capture::Capture() : state_(std::make_unique<State>())
{
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

SystemLog::Capture::~Capture()
{
    {
        std::lock_guard lock(capturesMutex());
        std::erase(captures(), this);
    }
}

void SystemLog::Capture::add(const std::string& line)
{
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(line);
}

std::vector<std::string> SystemLog::Capture::lines() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool SystemLog::Capture::contains(const std::string& text) const
{
    return count(text) > 0;
}

size_t SystemLog::Capture::count(const std::string& text) const
{
    std::lock_guard lock(state_->mutex);
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    return static_cast<size_t>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                             [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

} // namespace platform
