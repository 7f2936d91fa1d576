/*
 * Limits how much freed memory glibc's allocator keeps, returns it on request and measures what is
 * resident. boundHeaps() changes process-wide settings, skipping those that setByUser() finds in
 * the environment.
 */
#include "platform/FreedMemory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace platform {

namespace {

// Whether the user set the allocator's option for this run: its environment variable, or
// its tunable in GLIBC_TUNABLES ("glibc.malloc.arena_max=2:...").
bool setByUser(const char* variable, std::string_view tunable)
{
    // A variable that is set but empty counts as not set.
    if (const char* value = std::getenv(variable); value && *value) {
        return true;
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables) {
        return false;
    }
    for (std::string_view rest = tunables; !rest.empty();) {
        const size_t end = std::min(rest.find(':'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        // Compares the whole name before '=', so "glibc.malloc.arena_max=2" matches but a longer
        // name does not.
        if (entry.substr(0, entry.find('=')) == tunable) {
            return true;
        }
        // Skips the colon too; the bound covers the last entry, which has none.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

} // namespace

int FreedMemory::heapLimit()
{
    // hardware_concurrency() may return 0 when unknown: 0 and 1 give 2, 8 gives 8.
    return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

void FreedMemory::boundHeaps()
{
    if (!setByUser("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) {
        ::mallopt(M_ARENA_MAX, heapLimit());
    }
    // Either fixed threshold also keeps the other from following the largest block.
    if (!setByUser("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingThreshold));
    }
    if (!setByUser("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
    }
}

bool FreedMemory::giveBack()
{
    // malloc_trim() returns 1 when memory went back to the system.
    return ::malloc_trim(0) == 1;
}

size_t FreedMemory::residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    if (!(statm >> pages >> resident)) {
        // Zero stands for unreadable.
        return 0;
    }
    // statm counts pages: 2560 pages of 4096 bytes are 10485760 bytes.
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace platform
