#include "KRVNCommon/KRVNAssert.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

void KRVNAssertionFailed(const char* expression, const char* function, const char* file, int line)
{
    // The source is named by its file's base name without extension ("MPEG2TSEncoder").
    std::string_view source(file);
    if (const auto slash = source.find_last_of('/'); slash != std::string_view::npos) {
        source.remove_prefix(slash + 1);
    }
    if (const auto dot = source.find_last_of('.'); dot != std::string_view::npos) {
        source = source.substr(0, dot);
    }
    const std::string message = fmt::format("Assertion failed: ({}), function {}, file {}, line {}.", expression,
                                            function, source, line);
    // Standard error first: it is written at once, whatever state the log is in.
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _KRVNLog(nullptr, message, false);
    KRVNLogger::instance().flush();
    std::abort();
}
