#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The process's limit of open files. A desktop session starts its programs with a soft
// limit of 1024 under a much higher hard one (systemd: 524288), and leaves raising it to
// the programs that need it: a server that holds one descriptor per connection runs out
// at 1024. The program raises its soft limit to the hard one at start, as servers do; it
// uses no select(), whose sets stop at descriptor 1023.
class DescriptorLimit {
public:
    struct Raise {
        uint64_t before = 0; // the soft limit found
        uint64_t after = 0;  // the soft limit now
        uint64_t hard = 0;   // the hard limit (the kernel's per-process bound when unlimited)
        std::string error;   // why it could not be raised; empty on success
    };

    // Raises the soft limit of open files to the hard limit; changes nothing when it is
    // there already. Call at the start of main.
    static Raise raiseToHardLimit();
    // The soft limit now.
    static uint64_t softLimit();
};

} // namespace platform
