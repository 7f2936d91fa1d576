#pragma once

// The processor time another process (a program a test or a benchmark started, the X server)
// has used so far, from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavtest {

// User and system seconds of the process so far; 0 when it cannot be read (it has ended).
inline double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    size_t start = close + 2;
    while (start < text.size()) {
        const size_t end = text.find(' ', start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (fields.size() < 13) {
        return 0;
    }
    // utime and stime are fields 14 and 15 of the line (12 and 13 after the name).
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace tavtest
