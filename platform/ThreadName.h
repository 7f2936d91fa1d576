#pragma once

#include <sstream>
#include <string>
#include <thread>

namespace platform {

// How log lines name threads.
class ThreadName {
public:
    // The calling thread's id as text.
    static std::string current()
    {
        std::ostringstream out;
        out << std::this_thread::get_id();
        return out.str();
    }
};

} // namespace platform
