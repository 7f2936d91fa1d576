#pragma once

#include "platform/ProgramLocation.h"

#include <string>

namespace tavtest {

// A path the build gives relative to the test's executable (a program or child it starts, a
// fixture folder), made absolute against the running executable's folder.
inline std::string besideExecutable(const char* relative)
{
    return platform::ProgramLocation::besideExecutable(relative);
}

} // namespace tavtest
