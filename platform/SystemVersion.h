#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The running system's version as three numbers: the kernel release ("6.1.0-18-amd64" is
// 6.1.0), the one version every Linux system carries in the same form.
struct SystemVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;

    static SystemVersion current();
    // Reads "major.minor.patch…": each part's leading digits, 0 where there are none.
    static SystemVersion fromRelease(const std::string& release);
    std::string text() const;
};

} // namespace platform
