/*
 * Turns a kernel release string into three numbers and back into dotted text. current() asks
 * uname() once, on its first call, and keeps the answer; if uname() fails, the version is 0.0.0.
 */
#include "platform/SystemVersion.h"

#include <sys/utsname.h>

#include <cctype>
#include <string_view>

namespace platform {

SystemVersion SystemVersion::current()
{
    static const SystemVersion version = [] {
        utsname names{};
        return ::uname(&names) == 0 ? fromRelease(names.release) : SystemVersion{};
    }();
    return version;
}

SystemVersion SystemVersion::fromRelease(const std::string& release)
{
    uint16_t parts[3] = {0, 0, 0};
    std::string_view rest = release;
    for (auto& part : parts) {
        uint32_t value = 0;
        size_t i = 0;
        for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
            value = value * 10 + static_cast<uint32_t>(rest[i] - '0');
            // Capping after each digit keeps value * 10 from overflowing and the part within 16
            // bits: "70000" gives 65535.
            if (value > 0xFFFF) {
                value = 0xFFFF;
            }
        }
        part = static_cast<uint16_t>(value);
        // Parts after the first one without a dot stay 0: "6.1-rc2" gives 6.1.0.
        if (i >= rest.size() || rest[i] != '.') {
            break;
        }
        rest.remove_prefix(i + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

std::string SystemVersion::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

} // namespace platform
