/*
 * Hands each message to the one sink held in an atomic, loaded once per call, or to standard error
 * while it is null.
 */
#include "platform/PlatformLog.h"

#include "platform/ConsoleEcho.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<PlatformLog::Sink> sink{nullptr};
}

void PlatformLog::setSink(Sink newSink) { sink.store(newSink); }

void PlatformLog::write(const std::string& message)
{
    if (Sink current = sink.load()) {
        current(message);
        return;
    }
    ConsoleEcho::standardError().write(message + "\n");
}

} // namespace platform
