#include "platform/PlatformLog.h"

#include <atomic>
#include <cstdio>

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
    std::fprintf(stderr, "%s\n", message.c_str());
}

} // namespace platform
