#pragma once

#include "platform/ConsoleEcho.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavtest {

// What standard error got since testing::internal::CaptureStderr(), the log's echo
// included: the echo is written by a thread of its own, which is waited for first.
inline std::string capturedStderr()
{
    platform::ConsoleEcho::standardError().drain(std::chrono::seconds(10));
    return testing::internal::GetCapturedStderr();
}

// The same for standard output since testing::internal::CaptureStdout().
inline std::string capturedStdout()
{
    platform::ConsoleEcho::standardOutput().drain(std::chrono::seconds(10));
    return testing::internal::GetCapturedStdout();
}

} // namespace tavtest
