#pragma once

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogThrottle.h"
#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class HttpClient;
}

// The program's log: one current file and two older generations in the log folder
// ($XDG_DATA_HOME/KorvaneTV), rotated once per start by prepare(). Each message becomes
// one entry "<local time> <process>[<pid>:<thread id hex>] <message>\n", written by one
// serial queue in the order messages arrive; callers never wait for the disk. Messages
// logged before a file is open are kept and written first.
//
// A flood of messages, whatever causes it, is kept out of the log file and of the echo
// alike (KRVNLogThrottle): repeats of one message within a second are written as one line
// with their count, and the log grows by a few MB a minute at most, keeping a share of that
// for warnings and errors; the program's and a session's start and end are always written.
// flush() writes what is held back, so the counts reach the file at exit.
//
// Two outward paths: the support upload sends the three log files with the user's
// description, gzip-compressed, to the log-collection service; the remote event log
// sends single messages to the event-log service. Both services are HTTPS only; their
// addresses are settings (kLogCollectionServiceKey, kEventLogServiceKey).
class KRVNLogger {
public:
    // The process's logger, created by the first message logged anywhere.
    static KRVNLogger& instance();

    // A logger for the given log folder (none: no folder known). The process's logger uses
    // the XDG data folder.
    explicit KRVNLogger(std::optional<std::filesystem::path> logDirectory);
    ~KRVNLogger();
    KRVNLogger(const KRVNLogger&) = delete;
    KRVNLogger& operator=(const KRVNLogger&) = delete;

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

    // Weighed by its text: warnings and errors may spend the budget's reserve.
    void _log(const std::string& message, const KRVNLogSender* sender, bool forceStderr);
    void _log(const std::string& message, const KRVNLogSender* sender, bool forceStderr,
              KRVNLogThrottle::Weight weight);
    // Formats and appends one entry; runs only on the logger's queue.
    void writeLogEntry(const std::string& message);

    // Writes the counts of repeats and drops held so far, due or not, then waits until every
    // message logged so far is written (at exit, and before the log files are read).
    void flush();

    // How floods are held back, and the clock that times them (a monotonic clock in
    // nanoseconds; the real one unless a test sets another).
    void setFloodLimits(KRVNLogThrottle::Limits limits);
    void setClock(std::function<uint64_t()> clock);

    std::optional<std::filesystem::path> logDirectory() const { return logDirURL_; }
    std::optional<std::filesystem::path> currentLogPath() const { return currentLogURL_; }
    std::optional<std::filesystem::path> lastLogPath() const { return lastLogURL_; }
    std::optional<std::filesystem::path> oldLogPath() const { return oldLogURL_; }

    // Messages kept in memory while no file is open; the oldest are dropped past this.
    static constexpr size_t kMaxUnsavedEntries = 20000;

    // --- Support upload and remote event log ---

    // Posted on the default centre, object the logger, on the thread that finished the upload.
    static constexpr const char* kLogSentNotification = KRVNNotificationNames::kKRVNLoggerLogSentNotification;
    static constexpr const char* kLogNotSentNotification = KRVNNotificationNames::kKRVNLoggerLogNotSentNotification;
    // Settings holding the services' base addresses (https only).
    static constexpr const char* kLogCollectionServiceKey = KRVNSettingsKeys::kLogCollectionServiceURL;
    static constexpr const char* kDefaultLogCollectionService = "https://support.korvanetv.com:4242";
    static constexpr const char* kEventLogServiceKey = KRVNSettingsKeys::kEventLogServiceURL;
    static constexpr const char* kDefaultEventLogService = "https://events.korvanetv.com";

    using SendCompletion = std::function<void(bool sent)>;

    // The file's text, or "Couldn't read log file <path> - <reason>\n".
    std::string logContentsOfURL(const std::filesystem::path& url);
    // The upload body: the user's description, then the old, previous and current logs.
    std::string _currentLogData(const std::string& user, const std::optional<std::string>& withDescription);
    // Compresses and posts the body; the completion (may be empty) gets whether the
    // service took it (a 2xx answer).
    void _sendLogData(const std::string& data, const std::string& identifier, const std::string& email,
                      const std::optional<std::string>& description, SendCompletion completion);
    // The support upload: returns at once; the body is built on the main loop.
    void sendLogFile(const std::optional<std::string>& description, const std::optional<std::string>& email,
                     SendCompletion completion);
    // Sends one message with its event type to the event-log service; the answer is ignored.
    void _logInS3(const std::string& message, const std::string& eventType);

    // The client that carries both paths (the process's shared client unless set; the
    // client must outlive the requests it carries).
    void setHttpClient(platform::HttpClient* client) { httpClient_ = client; }
    // Where the event log takes this machine's LAN address from (the networking watcher
    // unless set).
    void setLANAddressSource(std::function<std::optional<std::string>()> source)
    {
        lanAddressSource_ = std::move(source);
    }

private:
    void rotate();
    std::string timestamp() const;
    uint64_t now() const;
    // Echoes the text and queues its entry (without throttleMutex_ held).
    void emitLine(std::string text, bool forceStderr);
    // Writes the counts of every line held back so far.
    void emitHeldLines();
    // Makes sure that the counts held back are written when due, also if nothing else is logged.
    void scheduleNoticesLocked();

    std::string processInfo_;
    std::atomic<bool> stderrLoggingEnabled_{true};
    std::optional<std::filesystem::path> logDirURL_;
    std::optional<std::filesystem::path> currentLogURL_;
    std::optional<std::filesystem::path> lastLogURL_;
    std::optional<std::filesystem::path> oldLogURL_;
    std::string sessionID_;
    int logFileHandle_ = -1; // touched only on the queue
    std::atomic<bool> redirected_{false};
    std::deque<std::string> unsavedEntries_; // touched only on the queue
    size_t droppedEntries_ = 0;               // touched only on the queue
    platform::HttpClient* httpClient_ = nullptr;
    std::function<std::optional<std::string>()> lanAddressSource_;
    std::shared_ptr<void> self_; // the notifications' object (never owns the logger)
    mutable std::mutex throttleMutex_;
    KRVNLogThrottle throttle_;
    std::function<uint64_t()> clock_;
    bool noticesScheduled_ = false;
    platform::SerialQueue serialQueue_{"KorvaneTVLoggerSerialQueue"};
};

// Logs like _KRVNLog and also sends the message, with its event type, to the remote
// event log (the device layer uses the type "UNSUPPORTED_DEVICE").
void _KRVNLogWithS3AndlogLevel(const KRVNLogSender* sender, const std::string& message, bool forceStderr,
                               const std::string& eventType);
