#pragma once

#include <string>

namespace platform {

// How the platform layer reports problems. The program's log installs itself here when
// it starts (the platform layer sits below it); until then messages go to standard error.
class PlatformLog {
public:
    using Sink = void (*)(const std::string& message);
    static void setSink(Sink sink);
    static void write(const std::string& message);
};

} // namespace platform
