#pragma once

// Sends the messages of FFmpeg's libraries (libavformat, libavcodec, libavutil) into the
// program's log instead of standard error: one log line per library line, "ERROR:" or
// "WARNING:" in front of the library's errors and warnings.
class FFmpegLog {
public:
    // Installs the routing once per process (later calls do nothing) and sets the
    // library's level to verbose.
    static void routeIntoProgramLog();
};
