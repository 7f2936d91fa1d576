#pragma once

#include <chrono>
#include <optional>

namespace platform {

// How long ago the running program was started (its exec), by the kernel's record of the
// process: the dynamic loading and everything before main() count. None when the record
// cannot be read. Resolution: the kernel's clock tick (10 ms).
std::optional<std::chrono::nanoseconds> processUptime();

} // namespace platform
