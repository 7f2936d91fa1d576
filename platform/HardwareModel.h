#pragma once

#include <optional>
#include <string>

namespace platform {

// The computer's model identifier as its firmware reports it (DMI product name, e.g.
// "MacBookPro11,1" on Apple hardware); none where the system does not publish it.
class HardwareModel {
public:
    static std::optional<std::string> modelIdentifier();
    // The logical processors this program may run on: all of the machine's, unless it was
    // started on fewer (taskset, a container's CPU set).
    static unsigned usableProcessorCount();
};

} // namespace platform
