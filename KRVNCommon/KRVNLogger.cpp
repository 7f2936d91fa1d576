/*
 * Carries each log line from the calling thread through the throttle to standard error and the log
 * file, and sends logs to the support services. _log() asks the throttle under throttleMutex_,
 * then emitLine() echoes the text and queues the file write. The file descriptor and the entries
 * waiting for it are touched on serialQueue_, which keeps writes, rotation and reopening in order.
 * Entries wait in memory until prepare() or redirectNSLog() has opened a file. An upload flushes
 * first, then reads the three log files back and posts them compressed.
 */
#include "KRVNCommon/KRVNLogger.h"

#include "KRVNCommon/KRVNGzipUtility.h"
#include "KRVNCommon/KRVNNetworkIndicator.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNVersionInfo.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/ConsoleEcho.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/UserDefaults.h"

#include <cctype>
#include <cerrno>
#include <errno.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string processName()
{
    // The name the process runs under, as the system shows it.
    return program_invocation_short_name ? program_invocation_short_name : "Tavrimo";
}

// The kernel's thread id, which tools such as ps and top show, not the pthread handle.
unsigned long threadNumber() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

// A move that never replaces an existing file.
bool moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    // With RENAME_NOREPLACE the kernel checks and moves in one step, so a file that appears in
    // between is not overwritten.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void writeAll(int fd, const std::string& data)
{
    size_t written = 0;
    // write() may take only part of the data, so the loop goes on from what was taken; a signal
    // before any byte only repeats the call.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // write errors are ignored; nothing is retried
        }
        written += static_cast<size_t>(n);
    }
}

// Each query value escaped on its own.
std::string escapeQueryValue(const std::string& value)
{
    return NSStringUtilities::stringByEscapingQueryValue(value);
}

// A service's base address from its setting; none (logged) unless it is https.
std::optional<std::string> serviceBase(const KRVNLogSender& self, const char* key, const char* fallback)
{
    std::string base = platform::UserDefaults::standardUserDefaults().stringForKey(key);
    if (base.empty()) {
        base = fallback;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (base.rfind("https://", 0) != 0) {
        _KRVNLog(&self, fmt::format("ERROR: The service address \"{}\" of the setting {} is not an https address; "
                                    "nothing is sent",
                                    base, key),
                 false);
        return std::nullopt;
    }
    // Callers append a path that begins with a slash, so trailing ones are removed to avoid
    // doubling it.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

std::string formatMessage(const KRVNLogSender* sender, const std::string& message)
{
    if (!sender) {
        return message;
    }
    return fmt::format("[{}:{}] {}", sender->className, fmt::ptr(sender->address), message);
}

} // namespace

std::string KRVNLogTypeName(const std::type_info& type)
{
    int status = 0;
    // The demangler returns a malloc'd buffer, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    const size_t templateStart = name.find('<');
    // The search for the last scope stops at the template arguments, so that scopes inside them
    // are left alone: "a::B<c::D>" becomes "B<c::D>".
    const size_t lastScope = name.rfind("::", templateStart);
    if (lastScope != std::string::npos && (templateStart == std::string::npos || lastScope < templateStart)) {
        name.erase(0, lastScope + 2);
    }
    return name;
}

void _KRVNLog(const KRVNLogSender* sender, const std::string& message, bool forceStderr)
{
    KRVNLogger::instance()._log(message, sender, forceStderr);
}

void _KRVNLogLandmark(const KRVNLogSender* sender, const std::string& message)
{
    // The weight is given outright, so the wording of the message plays no part in it.
    KRVNLogger::instance()._log(message, sender, false, KRVNLogThrottle::Weight::Landmark);
}

KRVNLogger& KRVNLogger::instance()
{
    // Created on first use and never destroyed: threads may log until the very end.
    static KRVNLogger* logger = [] {
        auto* created = new KRVNLogger(platform::Paths::dataHome() / "KorvaneTV");
        platform::PlatformLog::setSink([](const std::string& text) { _KRVNLog(nullptr, text, false); });
        // No destructor runs for this object, so the exit handler writes out the held counts and
        // waits for the queue.
        std::atexit([] { KRVNLogger::instance().flush(); });
        return created;
    }();
    return *logger;
}

// processInfo_ leaves its bracket open, as in "name[1234"; each entry adds the thread number and
// closes it. self_ points to this object with a deleter that does nothing, so it can be passed as
// a notification's sender without owning the logger. Without a directory the three paths stay
// unset, rotate() returns at once and entries stay in memory.
KRVNLogger::KRVNLogger(std::optional<fs::path> logDirectory)
    : processInfo_(fmt::format("{}[{}", processName(), ::getpid())), self_(this, [](void*) {})
{
    if (logDirectory && !logDirectory->empty()) {
        logDirURL_ = *logDirectory;
        currentLogURL_ = *logDirectory / "korvanetv.log";
        lastLogURL_ = *logDirectory / "korvanetv.log.1";
        oldLogURL_ = *logDirectory / "korvanetv.log.2";
    } else {
        const KRVNLogSender self = KRVNLogSenderOf(this);
        // This calls the member directly, because _KRVNLog would enter instance() again while its
        // static is still being initialised.
        _log("Can't find Library directory!", &self, false);
    }
    sessionID_ = generateRandomSessionId();
}

KRVNLogger::~KRVNLogger()
{
    flush();
    // The queue stops before the descriptor is closed, so that no queued write can reach a closed
    // or reused number.
    serialQueue_.stop();
    if (logFileHandle_ >= 0) {
        ::close(logFileHandle_);
    }
}

std::string KRVNLogger::generateRandomSessionId()
{
    std::random_device source;
    // Two 32-bit draws make one 64-bit number, and the remainder lies between 0 and 99,999,998.
    // The id is not padded, so it may be shorter than eight digits.
    const uint64_t value = ((static_cast<uint64_t>(source()) << 32) | source()) % 99999999ull;
    const std::string id = std::to_string(value);
    platform::ConsoleEcho::standardError().write(fmt::format("{} Tavrimo session id {}\n", timestamp(), id));
    return id;
}

std::string KRVNLogger::timestamp() const
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The reentrant form is needed because logging threads and the queue format times
    // concurrently.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03d}", text, static_cast<int>(millis));
}

void KRVNLogger::prepare()
{
    // The whole rotation runs on the queue, so that no write is ever aimed at a file
    // while it is being moved or replaced.
    serialQueue_.sync([this] { rotate(); });
}

// Runs on serialQueue_, called by prepare(). The files move oldest first, .2 removed, .1 to .2,
// current to .1, because a move fails while its target name is taken. Messages logged from here
// are queued behind the rotation and so meet the newly opened file, or wait in memory if none
// opened.
void KRVNLogger::rotate()
{
    const KRVNLogSender self = KRVNLogSenderOf(this);
    if (!logDirURL_) {
        return;
    }
    std::error_code error;
    fs::create_directories(*logDirURL_, error);
    // What counts is whether a directory is there now; the result of creating it is not looked at.
    if (!fs::is_directory(*logDirURL_, error)) {
        _log("KorvaneTV: Couldn't create log directory! All debug messages will be sent to stderr!", &self, false);
    } else {
        // Only the log folder rotates: nothing of the program's is ever in the documents
        // folder, and a file there is the user's.
        fs::remove(*oldLogURL_, error);
        moveWithoutReplacing(*lastLogURL_, *oldLogURL_);
        moveWithoutReplacing(*currentLogURL_, *lastLogURL_);
        // An empty current file, written atomically.
        const fs::path temporary = currentLogURL_->string() + ".new";
        // Mode 0600 keeps the log readable by its owner only.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Each step runs only if the one before succeeded, and the rename puts the new file under
        // the current name in one step.
        const bool created = fd >= 0 && ::close(fd) == 0 && ::rename(temporary.c_str(), currentLogURL_->c_str()) == 0;
        if (!created) {
            fs::remove(temporary, error);
            _log(fmt::format("Couldn't create log file {}", currentLogURL_->string()), &self, false);
        }
    }
    openLogFileWithURL(*currentLogURL_);
}

// Closes the old descriptor before opening the new one, so after a failure there is no log file
// and entries collect in memory. When rotate() calls this, the sync is nested in prepare()'s, so
// the queue has to accept a sync from its own thread.
bool KRVNLogger::openLogFileWithURL(const fs::path& url)
{
    bool opened = false;
    serialQueue_.sync([&] {
        if (logFileHandle_ >= 0) {
            ::close(logFileHandle_);
            logFileHandle_ = -1;
        }
        // Without O_CREAT the file must already exist; rotate() has just put it there.
        const int fd = ::open(url.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            const KRVNLogSender self = KRVNLogSenderOf(this);
            _log(fmt::format("Opening log failed: {}: {}", url.string(), std::strerror(errno)), &self, false);
            return;
        }
        logFileHandle_ = fd;
        opened = true;
    });
    return opened;
}

void KRVNLogger::closeLogFile()
{
    serialQueue_.sync([this] {
        if (logFileHandle_ >= 0) {
            ::close(logFileHandle_);
            // Entries logged after this wait in unsavedEntries_, as they do before the first
            // opening.
            logFileHandle_ = -1;
        }
    });
}

bool KRVNLogger::redirectNSLog()
{
    prepare();
    bool duplicated = false;
    // dup2 makes both descriptors share one file offset, so direct output to standard error and
    // log entries follow each other instead of overwriting. The copy also loses the close-on-exec
    // flag, so child processes inherit it.
    serialQueue_.sync([&] { duplicated = logFileHandle_ >= 0 && ::dup2(logFileHandle_, STDERR_FILENO) >= 0; });
    if (!duplicated) {
        const KRVNLogSender self = KRVNLogSenderOf(this);
        _log("Couldn't redirect stderr", &self, false);
        return false;
    }
    // From here emitLine() stops echoing; standard error is now the log file, and each line would
    // land there twice.
    redirected_ = true;
    return true;
}

void KRVNLogger::_log(const std::string& message, const KRVNLogSender* sender, bool forceStderr)
{
    _log(message, sender, forceStderr, KRVNLogThrottle::weightOf(message));
}

void KRVNLogger::_log(const std::string& message, const KRVNLogSender* sender, bool forceStderr,
                      KRVNLogThrottle::Weight weight)
{
    // Repeats are told by the sender's class and the message: the same line from many
    // connections is one message.
    KRVNLogThrottle::Line line{formatMessage(sender, message),
                               sender ? fmt::format("[{}] {}", sender->className, message) : std::string(), weight};
    std::vector<std::string> notices;
    bool admitted = false;
    {
        // Only the throttle's counts are held under the lock; the lines are written after it.
        std::lock_guard lock(throttleMutex_);
        // The time is read under the lock too, since setClock() replaces clock_ under it and the
        // throttle should see times in order.
        admitted = throttle_.admit(line, now(), notices);
        // The line just judged may have been held or dropped, and without a timer its count would
        // wait for the next message.
        scheduleNoticesLocked();
    }
    // Notices go straight to emitLine(), not _log(), because the throttle has already charged them
    // to the budget.
    for (auto& notice : notices) emitLine(std::move(notice), false);
    if (admitted) emitLine(std::move(line.text), forceStderr);
}

// Takes a line the throttle has passed, echoes it if wanted and queues it for the file. It may be
// called on the queue itself, as the notice timer does, since it never waits for the queue.
void KRVNLogger::emitLine(std::string text, bool forceStderr)
{
    if (!redirected_ && (stderrLoggingEnabled_ || forceStderr)) {
        // The echo carries its own time and the calling thread, as the system log does. It
        // never waits for standard error: a stalled or closed reader costs echo lines only.
        platform::ConsoleEcho::standardError().write(
            fmt::format("{} {}:{:x}] {}\n", timestamp(), processInfo_, threadNumber(), text));
    }
    serialQueue_.async([this, text = std::move(text)]() mutable {
        if (logFileHandle_ < 0) {
            unsavedEntries_.push_back(std::move(text));
            // The oldest entry gives way, so what is kept is the latest kMaxUnsavedEntries
            // messages.
            if (unsavedEntries_.size() > kMaxUnsavedEntries) {
                unsavedEntries_.pop_front();
                ++droppedEntries_;
            }
            return;
        }
        // The first line after the file opens brings out the backlog: the count of lost messages,
        // then the waiting entries in order, then the line itself. Opening the file alone writes
        // none of them.
        if (droppedEntries_ > 0) {
            writeLogEntry(fmt::format("WARNING: {} messages logged before the log file opened were dropped",
                                      droppedEntries_));
            droppedEntries_ = 0;
        }
        while (!unsavedEntries_.empty()) {
            writeLogEntry(unsavedEntries_.front());
            unsavedEntries_.pop_front();
        }
        writeLogEntry(text);
    });
}

void KRVNLogger::emitHeldLines()
{
    std::vector<std::string> notices;
    {
        std::lock_guard lock(throttleMutex_);
        notices = throttle_.release(now());
    }
    for (auto& notice : notices) emitLine(std::move(notice), false);
}

// The caller holds throttleMutex_. One timer at most is pending; when it fires it collects what is
// due and sets the next one if more is waiting.
void KRVNLogger::scheduleNoticesLocked()
{
    const uint64_t due = throttle_.nextDueNanos();
    if (noticesScheduled_ || due == 0) return;
    noticesScheduled_ = true;
    const uint64_t current = now();
    // A due time already past gives a delay of 0, as the unsigned difference would otherwise wrap
    // to a huge wait.
    serialQueue_.after(std::chrono::nanoseconds(due > current ? due - current : 0), [this] {
        std::vector<std::string> notices;
        {
            std::lock_guard lock(throttleMutex_);
            // Cleared before the call below, which would otherwise return at once and leave later
            // counts without a timer.
            noticesScheduled_ = false;
            notices = throttle_.due(now());
            scheduleNoticesLocked();
        }
        for (auto& notice : notices) emitLine(std::move(notice), false);
    });
}

// Called with throttleMutex_ held, which guards clock_.
uint64_t KRVNLogger::now() const
{
    return clock_ ? clock_() : platform::Clock::monotonicNanos();
}

void KRVNLogger::setFloodLimits(KRVNLogThrottle::Limits limits)
{
    std::lock_guard lock(throttleMutex_);
    // A new throttle starts with a full budget and no counts; repeats and drops not yet told are
    // forgotten with the old one.
    throttle_ = KRVNLogThrottle(limits);
}

void KRVNLogger::setClock(std::function<uint64_t()> clock)
{
    std::lock_guard lock(throttleMutex_);
    clock_ = std::move(clock);
}

// Runs on serialQueue_. The time and thread number are those of the write, so an entry that waited
// for the file carries the time it was written out.
void KRVNLogger::writeLogEntry(const std::string& message)
{
    if (logFileHandle_ < 0) {
        return;
    }
    writeAll(logFileHandle_, fmt::format("{} {}:{:x}] {}\n", timestamp(), processInfo_, threadNumber(), message));
}

void KRVNLogger::flush()
{
    // The order matters: the held counts are queued first, and the empty sync then returns only
    // after they and everything queued earlier have run.
    emitHeldLines();
    serialQueue_.sync([] {});
}

// --- Support upload and remote event log ---

std::string KRVNLogger::logContentsOfURL(const fs::path& url)
{
    std::ifstream file(url, std::ios::binary);
    if (!file) {
        // The failure becomes the section's text, so one unreadable file does not stop the upload
        // of the others.
        return fmt::format("Couldn't read log file {} - {}\n", url.string(), std::strerror(errno));
    }
    std::ostringstream text;
    // An empty file sets only the stream's fail bit here, and str() still returns an empty string.
    text << file.rdbuf();
    return text.str();
}

std::string KRVNLogger::_currentLogData(const std::string& user, const std::optional<std::string>& withDescription)
{
    flush(); // every entry logged so far is in the file
    auto contents = [this](const std::optional<fs::path>& url) {
        return url ? logContentsOfURL(*url) : std::string("Couldn't read log file (null) - no log folder\n");
    };
    std::string text = fmt::format("\n>>>> Problem description from user {} :\n\n{}", user,
                                   withDescription.value_or("(null)"));
    text += "\n\nOLD LOG CONTENTS\n";
    text += contents(oldLogURL_);
    text += "\n\n\nPREVIOUS LOG CONTENTS\n";
    text += contents(lastLogURL_);
    text += "\n\n\nCURRENT LOG CONTENTS\n";
    text += contents(currentLogURL_);
    return text;
}

// Each outcome posts one notification and then calls completion, if there is one, with the result.
// The request refers to this logger and to httpClient_, so both must outlive it.
void KRVNLogger::_sendLogData(const std::string& data, const std::string& identifier, const std::string& email,
                              const std::optional<std::string>& description, SendCompletion completion)
{
    const KRVNLogSender self = KRVNLogSenderOf(this);
    // Captures by value, because the response handler keeps a copy that runs after this method has
    // returned.
    auto fail = [this, self, completion](const std::string& reason) {
        _KRVNLog(&self, fmt::format("Sending log failed with error: {}", reason), false);
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification{kLogNotSentNotification, self_, nlohmann::json::object()});
        if (completion) {
            completion(false);
        }
    };
    const auto base = serviceBase(self, kLogCollectionServiceKey, kDefaultLogCollectionService);
    // Checked before the network indicator is shown, so this early return leaves no Show() without
    // its Hide().
    if (!base) {
        fail("the log-collection service is not an https address");
        return;
    }
    const std::optional<std::string> compressed = KRVNGzipUtility::gzipData(data);

    platform::HttpRequest request;
    request.method = "POST";
    // "pos" tells the service where the description ends in the body's first line.
    const size_t position = description.value_or("").size() + 1;
    // The position is the description's length in bytes plus one: "abc" gives 4, and no
    // description gives 1.
    request.url = fmt::format("{}/log.php?id={}&email={}&pos={}", *base, escapeQueryValue(identifier),
                              escapeQueryValue(email), position);
    request.headers.emplace_back("Content-length", std::to_string(compressed ? compressed->size() : 0));
    // If compression failed, the request still goes out, with an empty body, length 0 and no
    // encoding header.
    if (compressed) {
        request.headers.emplace_back("Content-encoding", "gzip");
    }
    request.headers.emplace_back("Content-type", "application/octet-stream");
    request.body = compressed.value_or(std::string());
    request.timeout = std::chrono::minutes(2);
    // A redirect is not followed, so the log goes to no other address; its 3xx status counts as a
    // failure below.
    request.followRedirects = false;

    platform::HttpClient& client = httpClient_ ? *httpClient_ : platform::HttpClient::shared();
    KRVNNetworkIndicator::Show();
    client.performAsync(std::move(request), [this, self, completion, fail](platform::HttpResponse response) {
        // Hidden before the result is looked at, so that every return below leaves the indicator
        // balanced.
        KRVNNetworkIndicator::Hide();
        if (!response.error.empty()) {
            fail(response.error);
            return;
        }
        if (response.status < 200 || response.status > 299) {
            fail(fmt::format("the service answered HTTP status {}", response.status));
            return;
        }
        _KRVNLog(&self, "Log sent.", false);
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification{kLogSentNotification, self_, nlohmann::json::object()});
        if (completion) {
            completion(true);
        }
    });
}

// Gathers and sends the logs on the main loop when there is one, otherwise before returning on the
// caller's thread. The arguments are captured by value because the posted work may run after the
// caller has gone on.
void KRVNLogger::sendLogFile(const std::optional<std::string>& description, const std::optional<std::string>& email,
                             SendCompletion completion)
{
    auto work = [this, description, email, completion = std::move(completion)]() mutable {
        const KRVNLogSender self = KRVNLogSenderOf(this);
        if (description) {
            // Logged before the files are read; the flush in _currentLogData() then brings the
            // description into the current log as well.
            _KRVNLog(&self, fmt::format("\n>>>> Problem description from user :\n\n{}", *description), false);
        }
        const std::string version = KRVNVersionInfo::sdkVersion();
        const std::string bundle = platform::Bundle::infoString("CFBundleIdentifier").value_or("(null)");
        const std::string revision = KRVNVersionInfo::revision().value_or("(null)");
        // This label heads the report and is also sent as the request's email value, so an address
        // the user gave travels inside it.
        const std::string user = email ? fmt::format("OSX-SDK-{}-{}-{}-{}", version, bundle, *email, revision)
                                       : fmt::format("OSX-SDK-{}-{}-{}", version, bundle, revision);
        const std::string identifier = fmt::format("OSXSDK{}-{}-{}", version, "nokey", revision);
        const std::string body = _currentLogData(user, description);
        _sendLogData(body, identifier, user, description, std::move(completion));
    };
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(work));
    } else {
        work();
    }
}

// Sends one event and does not wait for it. Without an https service address it returns after
// serviceBase() has logged why.
void KRVNLogger::_logInS3(const std::string& message, const std::string& eventType)
{
    const KRVNLogSender self = KRVNLogSenderOf(this);
    const auto base = serviceBase(self, kEventLogServiceKey, kDefaultEventLogService);
    if (!base) {
        return;
    }
    const std::optional<std::string> address =
        lanAddressSource_ ? lanAddressSource_() : KRVNNetworking::instance().wifiIPAddress();
    platform::HttpRequest request;
    // The values that vary are escaped one by one, because an "&" or "=" in the message would
    // otherwise start a new parameter.
    request.url = fmt::format(
        "{}/logstring?application=korvaneTV&sessionid={}&device_ip={}&event_type=LOG&log_level={}&logtext={}", *base,
        escapeQueryValue(sessionID_), escapeQueryValue(address.value_or("")), escapeQueryValue(eventType),
        escapeQueryValue(message));
    request.timeout = std::chrono::seconds(30);
    request.followRedirects = false;
    platform::HttpClient& client = httpClient_ ? *httpClient_ : platform::HttpClient::shared();
    // The answer is ignored, errors included, so a lost event leaves no trace here and is not sent
    // again.
    client.performAsync(std::move(request), [](platform::HttpResponse) {});
}

// The message goes to the ordinary log first, so it is kept there even if the service cannot be
// reached. The console line is written whatever the echo setting.
void _KRVNLogWithS3AndlogLevel(const KRVNLogSender* sender, const std::string& message, bool forceStderr,
                               const std::string& eventType)
{
    KRVNLogger& logger = KRVNLogger::instance();
    logger._log(message, sender, forceStderr);
    platform::ConsoleEcho::standardError().write(
        fmt::format("sending log to s3. Type is {}, log is  {}\n", eventType, message));
    logger._logInS3(message, eventType);
}
