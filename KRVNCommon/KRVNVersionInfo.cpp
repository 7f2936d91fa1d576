/*
 * Supplies two version texts, one read from a bundled file under a lock and one fixed.
 */
#include "KRVNCommon/KRVNVersionInfo.h"

#include "platform/Bundle.h"

#include <fstream>
#include <sstream>

std::optional<std::string> KRVNVersionInfo::revision()
{
    static std::mutex mutex;
    static std::optional<std::string> cached;
    std::lock_guard lock(mutex);
    // Only a file that could be opened fills the cache, so a missing one is looked for again at
    // the next call.
    if (!cached) {
        if (const auto path = platform::Bundle::pathForResource("RevisionNumber", "txt")) {
            std::ifstream file(*path, std::ios::binary);
            if (file) {
                std::ostringstream text;
                text << file.rdbuf();
                cached = text.str();
            }
        }
    }
    return cached;
}

std::string KRVNVersionInfo::sdkVersion() { return "not defined"; }
