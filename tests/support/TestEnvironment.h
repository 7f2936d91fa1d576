#pragma once

#include <filesystem>

namespace tavtest {

// Every test process runs with HOME and the XDG folders in a private folder of its own
// (set before main), so no test reads or writes the user's real settings, logs or caches.
std::filesystem::path testHome();

} // namespace tavtest
