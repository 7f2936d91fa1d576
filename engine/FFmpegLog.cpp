/*
 * Hooks libav's log callback and rebuilds whole lines from the fragments it delivers. callback()
 * collects text per thread, cuts it at each newline and passes finished lines to emit(), which
 * adds the severity and logs them.
 */
#include "engine/FFmpegLog.h"

#include "KRVNCommon/KRVNLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

// The library may write one line in several calls; each thread gathers its own line.
thread_local std::string pendingLine;
// Lower numbers are more severe in libav; a line keeps the most severe level among its pieces.
thread_local int pendingLevel = AV_LOG_INFO;
thread_local int printPrefix = 1;

void emit(const std::string& line, int level)
{
    if (line.empty()) {
        return;
    }
    std::string message;
    if (level <= AV_LOG_ERROR) {
        message = "ERROR: ";
    } else if (level == AV_LOG_WARNING) {
        message = "WARNING: ";
    }
    message += line;
    KRVNLog(KRVNLogClass<FFmpegLog>(), "{}", message);
}

void callback(void* object, int level, const char* format, va_list arguments)
{
    if (level > av_log_get_level()) {
        return;
    }
    char text[1024];
    // printPrefix carries over between calls, so a continued line gets no second prefix. Text
    // beyond 1023 characters per call is cut off.
    av_log_format_line2(object, level, format, arguments, text, sizeof text, &printPrefix);
    if (pendingLine.empty()) {
        pendingLevel = level;
    } else if (level < pendingLevel) {
        pendingLevel = level;
    }
    pendingLine += text;
    for (size_t newline = pendingLine.find('\n'); newline != std::string::npos; newline = pendingLine.find('\n')) {
        emit(pendingLine.substr(0, newline), pendingLevel);
        pendingLine.erase(0, newline + 1);
        pendingLevel = level;
    }
}

} // namespace

void FFmpegLog::routeIntoProgramLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_VERBOSE);
        av_log_set_callback(callback);
    });
}
