/*
 * Asks Linux for the machine's model name and processor count, answering none or a fallback when
 * it gives nothing usable.
 */
#include "platform/HardwareModel.h"

#include <fstream>
#include <thread>

#include <sched.h>

namespace platform {

std::optional<std::string> HardwareModel::modelIdentifier()
{
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string model;
    if (!in || !std::getline(in, model)) {
        return std::nullopt;
    }
    // Drops trailing spaces and carriage returns; a name made of these alone ends up empty and
    // counts as none.
    while (!model.empty() && (model.back() == ' ' || model.back() == '\r')) {
        model.pop_back();
    }
    if (model.empty()) {
        return std::nullopt;
    }
    return model;
}

unsigned HardwareModel::usableProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    // The standard allows 0 here when the count is unknown, so callers must cope with it.
    return std::thread::hardware_concurrency();
}

} // namespace platform
