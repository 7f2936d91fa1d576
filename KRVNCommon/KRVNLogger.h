#pragma once

#include "KRVNCommon/KRVNLog.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// The program's log: one current file and two older generations in the log folder
// ($XDG_DATA_HOME/KorvaneTV), rotated once per start by prepare(). Each message becomes
// one entry "<local time> <process>[<pid>:<thread id hex>] <message>\n", written by one
// serial queue in the order messages arrive; callers never wait for the disk. Messages
// logged before a file is open are kept and written first.
class KRVNLogger {
public:
    // The process's logger, created by the first message logged anywhere.
    static KRVNLogger& instance();

    // A logger for the given log folder (none: no folder known), looking for a stray
    // "NSLog.txt" in the given documents folder. The process's logger uses the XDG folders.
    KRVNLogger(std::optional<std::filesystem::path> logDirectory, std::filesystem::path documentsDirectory);
    ~KRVNLogger();
    KRVNLogger(const KRVNLogger&) = delete;
    KRVNLogger& operator=(const KRVNLogger&) = delete;

    // The user's documents folder.
    static std::string logPath();

    // Rotates the log files and opens the new current file.
    void prepare();
    bool openLogFileWithURL(const std::filesystem::path& url);
    void closeLogFile();
    // prepare(), then makes standard error a duplicate of the log file.
    bool redirectNSLog();
    bool isNSLogRedirected() const { return redirected_.load(); }

    bool stderrLoggingEnabled() const { return stderrLoggingEnabled_.load(); }
    void setStderrLoggingEnabled(bool enabled) { stderrLoggingEnabled_.store(enabled); }

    // A new number below 99999999 for the remote event log.
    std::string generateRandomSessionId();
    const std::string& sessionID() const { return sessionID_; }

    void _log(const std::string& message, const KRVNLogSender* sender, bool forceStderr);
    // Formats and appends one entry; runs only on the logger's queue.
    void writeLogEntry(const std::string& message);

    // Waits until every message logged so far is written.
    void flush();

    std::optional<std::filesystem::path> logDirectory() const { return logDirURL_; }
    std::optional<std::filesystem::path> currentLogPath() const { return currentLogURL_; }
    std::optional<std::filesystem::path> lastLogPath() const { return lastLogURL_; }
    std::optional<std::filesystem::path> oldLogPath() const { return oldLogURL_; }

    // Messages kept in memory while no file is open; the oldest are dropped past this.
    static constexpr size_t kMaxUnsavedEntries = 20000;

private:
    void rotate();
    std::string timestamp() const;

    std::string processInfo_;
    std::atomic<bool> stderrLoggingEnabled_{true};
    std::optional<std::filesystem::path> logDirURL_;
    std::optional<std::filesystem::path> currentLogURL_;
    std::optional<std::filesystem::path> lastLogURL_;
    std::optional<std::filesystem::path> oldLogURL_;
    std::filesystem::path documentsDirectory_;
    std::string sessionID_;
    int logFileHandle_ = -1; // touched only on the queue
    std::atomic<bool> redirected_{false};
    std::deque<std::string> unsavedEntries_; // touched only on the queue
    size_t droppedEntries_ = 0;               // touched only on the queue
    platform::SerialQueue serialQueue_{"KorvaneTVLoggerSerialQueue"};
};
