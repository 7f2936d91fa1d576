#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

// FFmpeg's text for one of its error codes.
class FFmpegError {
public:
    static std::string text(int code)
    {
        char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, buffer, sizeof buffer);
        return buffer;
    }
};
