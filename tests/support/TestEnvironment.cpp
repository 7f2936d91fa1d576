#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavtest {
namespace {

std::filesystem::path makeHome()
{
    // A child started by a test (a restart check) keeps its parent's folders.
    if (const char* inherited = std::getenv("TAVTEST_HOME")) {
        return inherited;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tavhome.XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const std::filesystem::path home = ::mkdtemp(buffer.data()) ? buffer.data() : "/nonexistent";
    for (const char* sub : {"data", "config", "cache", "runtime", "Documents"}) {
        std::filesystem::create_directories(home / sub);
    }
    ::chmod((home / "runtime").c_str(), 0700);
    ::setenv("TAVTEST_HOME", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
    // Tests, and the programs they start, never reach the maker's services.
    ::setenv("TAVRIMO_OFFLINE", "1", 1);
    return home;
}

const std::filesystem::path home = makeHome();

struct Cleanup {
    ~Cleanup()
    {
        // Only the process that made the folder removes it.
        if (std::getenv("TAVTEST_CHILD") == nullptr) {
            std::error_code error;
            std::filesystem::remove_all(home, error);
        }
    }
} cleanup;

} // namespace

std::filesystem::path testHome() { return home; }

} // namespace tavtest
