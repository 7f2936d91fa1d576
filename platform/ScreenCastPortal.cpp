/*
 * Runs the conversation with the desktop's screen-cast portal over sd-bus. start() opens a bus
 * connection and makes three requests in turn, CreateSession, SelectSources and Start. For each
 * one it subscribes to the Response signal, sends the call and lets waitForResponse() dispatch
 * messages until Waiter::onResponse has parsed the answer. The session handle from the first
 * answer feeds the later calls, and openPipeWireRemote() needs it too, so it has to come after
 * start(). The connection and the session handle are shared state that stays in place, even after
 * a failed start, until close().
 */
#include "platform/ScreenCastPortal.h"

#include "platform/PlatformLog.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace platform {

namespace {

constexpr const char* kPortalDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";
// A method call that only starts a request answers at once; the answer comes later.
constexpr uint64_t kPortalCallTimeoutMicroseconds = 10'000'000;
constexpr uint64_t kPortalCapabilitiesTimeoutMicroseconds = 5'000'000;

// One entry of an options dictionary (a{sv}).
struct PortalOption {
    std::string key;
    char type; // 's', 'u' or 'b'
    // Holds the value when type is 's'; for 'u' and 'b' the value is in number, a flag being
    // stored as 1 or 0.
    std::string text;
    uint32_t number = 0;
};

PortalOption portalTextOption(std::string key, std::string value) { return {std::move(key), 's', std::move(value)}; }
PortalOption portalNumberOption(std::string key, uint32_t value) { return {std::move(key), 'u', {}, value}; }
PortalOption portalFlagOption(std::string key, bool value) { return {std::move(key), 'b', {}, value ? 1u : 0u}; }

// Appends the whole a{sv} argument at the message's current position. An empty list still writes
// an empty dictionary, which the portal's methods expect as their last argument. Returns a
// negative errno on failure, and the message must then not be sent.
int appendPortalOptions(sd_bus_message* message, const std::vector<PortalOption>& options)
{
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    for (const PortalOption& option : options) {
        // Catches a failure of the array's opening or of the previous entry, so nothing more is
        // appended to a broken message.
        if (r < 0) {
            return r;
        }
        // The variant's content signature has to be a terminated string, so type 'u' becomes "u".
        const char signature[2] = {option.type, 0};
        r = sd_bus_message_open_container(message, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(message, 's', option.key.c_str());
        if (r >= 0) r = sd_bus_message_open_container(message, 'v', signature);
        if (r >= 0) {
            if (option.type == 's') {
                r = sd_bus_message_append_basic(message, 's', option.text.c_str());
            } else {
                // sd-bus reads a 'b' value through a pointer to int, not to bool or uint32_t,
                // hence the separate variable.
                const int flag = static_cast<int>(option.number);
                r = option.type == 'b' ? sd_bus_message_append_basic(message, 'b', &flag)
                                       : sd_bus_message_append_basic(message, 'u', &option.number);
            }
        }
        // Closes the variant first and then the dictionary entry, the reverse of the order in
        // which they were opened.
        if (r >= 0) r = sd_bus_message_close_container(message);
        if (r >= 0) r = sd_bus_message_close_container(message);
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// Reads a variant holding a pair of 32-bit integers ("(ii)").
bool readPortalPair(sd_bus_message* message, int32_t& first, int32_t& second)
{
    // Entering and reading return a positive number on success and 0 at the end of the data, so 0
    // counts as a failure here. Leaving the container returns 0 or more on success.
    return sd_bus_message_enter_container(message, 'v', "(ii)") > 0 &&
           sd_bus_message_read(message, "(ii)", &first, &second) > 0 && sd_bus_message_exit_container(message) >= 0;
}

bool readPortalNumber(sd_bus_message* message, uint32_t& value)
{
    return sd_bus_message_enter_container(message, 'v', "u") > 0 && sd_bus_message_read(message, "u", &value) > 0 &&
           sd_bus_message_exit_container(message) >= 0;
}

bool readPortalText(sd_bus_message* message, std::string& value)
{
    // The text points into the message's own memory, so it is copied into value before the message
    // can go away.
    const char* text = nullptr;
    if (sd_bus_message_enter_container(message, 'v', "s") <= 0 || sd_bus_message_read(message, "s", &text) <= 0 ||
        sd_bus_message_exit_container(message) < 0) {
        return false;
    }
    value = text ? text : "";
    return true;
}

// The streams of a Start answer: a(ua{sv}) inside the variant.
bool readPortalStreams(sd_bus_message* message, std::vector<ScreenCastPortal::Stream>& streams)
{
    // Two levels are opened here, the variant and the array of streams. Each stream is then a
    // structure of a node number and a property dictionary.
    if (sd_bus_message_enter_container(message, 'v', "a(ua{sv})") <= 0 ||
        sd_bus_message_enter_container(message, 'a', "(ua{sv})") <= 0) {
        return false;
    }
    // The loop ends at the array's end but also on an error. The exits after the loop tell the two
    // apart, since sd-bus refuses to leave a container that has not been read to its end.
    while (sd_bus_message_enter_container(message, 'r', "ua{sv}") > 0) {
        ScreenCastPortal::Stream stream;
        if (sd_bus_message_read(message, "u", &stream.nodeID) <= 0 ||
            sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
            // Streams read so far stay in the vector. onResponse marks the answer malformed in
            // that case, so start() does not use them.
            return false;
        }
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(message, "s", &key) <= 0) {
                return false;
            }
            bool read = true;
            if (std::strcmp(key, "position") == 0) {
                read = readPortalPair(message, stream.x, stream.y);
            } else if (std::strcmp(key, "size") == 0) {
                int32_t width = 0;
                int32_t height = 0;
                read = readPortalPair(message, width, height);
                // A negative size would turn into a huge unsigned one, -1 into 4294967295, so
                // anything not above 0 is stored as 0, the same as a size that was not given.
                stream.width = width > 0 ? static_cast<uint32_t>(width) : 0;
                stream.height = height > 0 ? static_cast<uint32_t>(height) : 0;
            } else if (std::strcmp(key, "source_type") == 0) {
                read = readPortalNumber(message, stream.sourceType);
            } else {
                // A value that is not needed must still be consumed, or leaving the dictionary
                // entry below would fail.
                read = sd_bus_message_skip(message, "v") >= 0;
            }
            if (!read || sd_bus_message_exit_container(message) < 0) {
                return false;
            }
        }
        // Leaves the property dictionary, then the stream's structure, so that the next pass can
        // enter the next structure.
        if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_exit_container(message) < 0) {
            return false;
        }
        streams.push_back(stream);
    }
    // Leaves the array, then the variant, which puts the read position back where the caller's
    // dictionary entry ends.
    return sd_bus_message_exit_container(message) >= 0 && sd_bus_message_exit_container(message) >= 0;
}

// Prefers the message that came with the bus error. Without one, r must be a negative errno, which
// is negated for strerror.
std::string busErrorText(const sd_bus_error& error, int r)
{
    if (error.message) {
        return error.message;
    }
    return std::strerror(-r);
}

} // namespace

// The answer of one request: the Response signal's code and results.
struct ScreenCastPortal::Waiter {
    bool answered = false;
    // The portal answers 0 for success, 1 when the user cancelled and 2 for another end. Starting
    // at 2 means a Waiter that got no answer cannot pass for a success or a cancel.
    uint32_t response = 2;
    std::string sessionHandle;
    std::string restoreToken;
    std::vector<Stream> streams;
    bool malformed = false;

    // sd-bus calls this from sd_bus_process(), so it runs on the thread that sits in
    // waitForResponse() and the Waiter needs no lock. The strings and streams are copied out
    // because the message belongs to sd-bus.
    static int onResponse(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* waiter = static_cast<Waiter*>(userdata);
        // Set before parsing, so that even an unreadable answer ends the wait at once instead of
        // running to the deadline. The malformed flag then turns it into a failure.
        waiter->answered = true;
        if (sd_bus_message_read(message, "u", &waiter->response) <= 0 ||
            sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
            waiter->malformed = true;
            return 0;
        }
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(message, "s", &key) <= 0) {
                waiter->malformed = true;
                return 0;
            }
            bool read = true;
            if (std::strcmp(key, "session_handle") == 0) {
                // A string in the interface's text, an object path in some portals.
                char type = 0;
                const char* contents = nullptr;
                // For a variant, contents receives the signature of the value inside without
                // moving the read position. The value can then be entered with the type it really
                // has; entering an "o" as an "s" would fail.
                sd_bus_message_peek_type(message, &type, &contents);
                if (contents && std::strcmp(contents, "o") == 0) {
                    const char* path = nullptr;
                    read = sd_bus_message_enter_container(message, 'v', "o") > 0 &&
                           sd_bus_message_read(message, "o", &path) > 0 && sd_bus_message_exit_container(message) >= 0;
                    waiter->sessionHandle = path ? path : "";
                } else {
                    read = readPortalText(message, waiter->sessionHandle);
                }
            } else if (std::strcmp(key, "restore_token") == 0) {
                read = readPortalText(message, waiter->restoreToken);
            } else if (std::strcmp(key, "streams") == 0) {
                read = readPortalStreams(message, waiter->streams);
            } else {
                read = sd_bus_message_skip(message, "v") >= 0;
            }
            if (!read || sd_bus_message_exit_container(message) < 0) {
                waiter->malformed = true;
                return 0;
            }
        }
        return 0;
    }
};

// A variable that is set but empty counts as no Wayland session.
bool ScreenCastPortal::isWaylandSession()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display && *display;
}

// Uses a bus connection of its own, closed before returning, so it needs no object and does not
// disturb a session in progress. One unreadable property makes the whole result empty.
std::optional<ScreenCastPortal::Capabilities> ScreenCastPortal::capabilities()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return std::nullopt;
    }
    // A portal that is being started on demand answers within this; one that hangs must
    // not hold the caller (the main loop) for the bus's default 25 s.
    sd_bus_set_method_call_timeout(bus, kPortalCapabilitiesTimeoutMicroseconds);
    Capabilities answer;
    bool ok = true;
    // Pairs each property's name with the field it is read into. The timeout applies to each read,
    // and the loop stops at the first failure, so a portal that hangs costs one wait of 5 s and
    // not three.
    for (auto [name, value] : {std::pair<const char*, uint32_t*>{"version", &answer.version},
                               {"AvailableSourceTypes", &answer.sourceTypes},
                               {"AvailableCursorModes", &answer.cursorModes}}) {
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        const int r = sd_bus_get_property_trivial(bus, kPortalDestination, kPortalObjectPath, kScreenCastInterface, name, &error, 'u', value);
        if (r < 0) {
            if (ok) {
                PlatformLog::write("The screen-cast portal does not answer: " + busErrorText(error, r));
            }
            ok = false;
        }
        sd_bus_error_free(&error);
        if (!ok) {
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
    return ok ? std::optional<Capabilities>(answer) : std::nullopt;
}

// Picks the cursor mode from the offered bits, drawn in before hidden. With cursorModes 3 the test
// 3 & 2 is not zero and gives embedded, 1 gives hidden, and 4 matches neither and gives 0, which
// start() leaves out of its options. Below version 4 the token is dropped, so the user is asked.
ScreenCastPortal::StartOptions ScreenCastPortal::screenOptions(const Capabilities& capabilities,
                                                              const std::string& restoreToken)
{
    StartOptions options;
    options.sourceTypes = kSourceMonitor;
    if ((capabilities.cursorModes & kCursorEmbedded) != 0) {
        options.cursorMode = kCursorEmbedded;
    } else if ((capabilities.cursorModes & kCursorHidden) != 0) {
        options.cursorMode = kCursorHidden;
    } else {
        options.cursorMode = 0;
    }
    options.persistMode = kPersistUntilRevoked;
    options.restoreToken = capabilities.canRestore() ? restoreToken : std::string();
    return options;
}

ScreenCastPortal::ScreenCastPortal() = default;

ScreenCastPortal::~ScreenCastPortal()
{
    close();
}

// Builds a name such as "tavrimo4242_0_1_73512" from the process id, a counter shared by the
// process's objects, this object's own counter and a random number below 1000000. It becomes the
// last element of a bus object path, so it may contain only letters, digits and underscores.
std::string ScreenCastPortal::newToken()
{
    static std::atomic<uint32_t> processCounter{0};
    std::random_device random;
    return "tavrimo" + std::to_string(::getpid()) + "_" + std::to_string(processCounter.fetch_add(1)) + "_" +
           std::to_string(++tokenCounter_) + "_" + std::to_string(random() % 1000000);
}

// Works out the object path the portal will give a request, from the connection's unique name and
// the token. It must match the portal's own rule exactly, or the answer's signal is not
// recognised. Returns an empty path when the bus gives no unique name, which start() treats as a
// failure.
std::string ScreenCastPortal::requestPath(const std::string& token) const
{
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0 || !unique) {
        return {};
    }
    // ":1.42" becomes "1_42".
    std::string sender = unique[0] == ':' ? unique + 1 : unique;
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    return std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
}

// Dispatches bus messages on the calling thread until the Waiter is answered. Returns false on a
// cancel, the deadline, a bus failure or a malformed answer; true means only that an answer was
// read, and the caller still has to check its response code.
bool ScreenCastPortal::waitForResponse(const std::string& path, Waiter& waiter,
                                       std::chrono::steady_clock::time_point deadline)
{
    (void)path;
    while (!waiter.answered) {
        if (cancelled_ || std::chrono::steady_clock::now() >= deadline) {
            // The portal closes its dialog when the request is closed.
            sd_bus_call_method(bus_, kPortalDestination, path.c_str(), kPortalRequestInterface, "Close", nullptr, nullptr, "");
            return false;
        }
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            PlatformLog::write(std::string("ERROR: The session bus failed while waiting for the screen-cast portal: ") +
                               std::strerror(-r));
            return false;
        }
        // sd_bus_process() handles one step at a time. A positive result means more may already be
        // queued, so it is called again before sleeping.
        if (r > 0) {
            continue;
        }
        // Short waits, so that a cancel is seen soon.
        sd_bus_wait(bus_, 100'000);
    }
    return !waiter.malformed;
}

// Makes the three requests in order and stops at the first that does not succeed. Apart from a
// failed connection, such an end leaves the bus open, and the session too if it was created, until
// close() or the destructor. streams_ and restoreToken_ are filled only when the result is
// Granted.
ScreenCastPortal::Outcome ScreenCastPortal::start(const StartOptions& options, std::chrono::milliseconds limit)
{
    // An open connection marks the object as already started.
    if (bus_) {
        return Outcome::Failed;
    }
    // One deadline covers the waits of all three requests. With a limit of 60 s, 5 s spent on
    // CreateSession leave 55 s for the other two, including the user's time in the dialog.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (int r = sd_bus_open_user(&bus_); r < 0) {
        bus_ = nullptr;
        PlatformLog::write(std::string("ERROR: Cannot reach the session bus: ") + std::strerror(-r));
        return Outcome::Failed;
    }

    // One request: subscribe to its answer, call, wait. The request path is known before the
    // call, so that an answer that comes at once is not missed.
    const auto request = [&](const char* method, const std::string& session, const std::vector<PortalOption>& extra,
                             bool withParentWindow, Waiter& waiter) -> bool {
        const std::string token = newToken();
        const std::string path = requestPath(token);
        sd_bus_slot* slot = nullptr;
        if (path.empty() || sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), kPortalRequestInterface, "Response",
                                                &Waiter::onResponse, &waiter) < 0) {
            PlatformLog::write(std::string("ERROR: Cannot follow the screen-cast portal's answer to ") + method);
            return false;
        }
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &call, kPortalDestination, kPortalObjectPath, kScreenCastInterface, method);
        // The arguments must be appended in the order of the method's signature: a{sv} for
        // CreateSession, oa{sv} for SelectSources and osa{sv} for Start.
        if (r >= 0 && !session.empty()) r = sd_bus_message_append_basic(call, 'o', session.c_str());
        if (r >= 0 && withParentWindow) r = sd_bus_message_append_basic(call, 's', "");
        std::vector<PortalOption> all = extra;
        // The same token that built the subscribed path, which makes the portal send its answer
        // there.
        all.push_back(portalTextOption("handle_token", token));
        if (r >= 0) r = appendPortalOptions(call, all);
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        // The reply only confirms that the request was accepted. The result arrives later as the
        // signal, so the reply's contents are not read.
        if (r >= 0) r = sd_bus_call(bus_, call, kPortalCallTimeoutMicroseconds, &error, &reply);
        // Both pointers may still be null when an earlier step failed, which
        // sd_bus_message_unref() accepts.
        sd_bus_message_unref(call);
        sd_bus_message_unref(reply);
        bool answered = false;
        if (r < 0) {
            PlatformLog::write(std::string("ERROR: The screen-cast portal refused ") + method + ": " +
                               busErrorText(error, r));
        } else {
            answered = waitForResponse(path, waiter, deadline);
            if (!answered) {
                PlatformLog::write(std::string("ERROR: No answer of the screen-cast portal to ") + method);
            }
        }
        sd_bus_error_free(&error);
        // Ends the subscription before the caller's Waiter goes out of scope. The slot holds a
        // pointer to it, and a late signal would otherwise write into a dead object.
        sd_bus_slot_unref(slot);
        return answered;
    };

    Waiter created;
    if (!request("CreateSession", {}, {portalTextOption("session_handle_token", newToken())}, false, created)) {
        return Outcome::Failed;
    }
    if (created.response != 0 || created.sessionHandle.empty()) {
        PlatformLog::write("ERROR: The screen-cast portal did not create a session (response " +
                           std::to_string(created.response) + ")");
        return created.response == 1 ? Outcome::Cancelled : Outcome::Failed;
    }
    // Stored before the next requests, so that close() also ends the session when one of them
    // fails.
    sessionHandle_ = created.sessionHandle;

    // With multiple set to false the user can choose one source, not several.
    std::vector<PortalOption> selection = {portalNumberOption("types", options.sourceTypes), portalFlagOption("multiple", false),
                                     portalNumberOption("persist_mode", options.persistMode)};
    // Leaves the cursor mode out when none was chosen, since 0 is not a mode that can be asked
    // for.
    if (options.cursorMode != 0) {
        selection.push_back(portalNumberOption("cursor_mode", options.cursorMode));
    }
    if (!options.restoreToken.empty()) {
        selection.push_back(portalTextOption("restore_token", options.restoreToken));
    }
    Waiter selected;
    if (!request("SelectSources", sessionHandle_, selection, false, selected)) {
        return Outcome::Failed;
    }
    if (selected.response != 0) {
        PlatformLog::write("The screen-cast portal refused the source selection (response " +
                           std::to_string(selected.response) + ")");
        return selected.response == 1 ? Outcome::Cancelled : Outcome::Failed;
    }

    Waiter started;
    if (!request("Start", sessionHandle_, {}, true, started)) {
        return Outcome::Failed;
    }
    if (started.response != 0) {
        PlatformLog::write(started.response == 1 ? "The screen-cast portal's dialog was cancelled"
                                                 : "The screen-cast portal ended the start (response " +
                                                       std::to_string(started.response) + ")");
        return started.response == 1 ? Outcome::Cancelled : Outcome::Failed;
    }
    // A grant without streams counts as a failure, so callers may take the first stream after
    // Granted without checking.
    if (started.streams.empty()) {
        PlatformLog::write("ERROR: The screen-cast portal started a session without streams");
        return Outcome::Failed;
    }
    streams_ = std::move(started.streams);
    restoreToken_ = std::move(started.restoreToken);
    return Outcome::Granted;
}

// Unlike the requests of start(), this method answers directly in its reply, so no signal is
// awaited. It works only while the session is open, that is after start() and before close().
int ScreenCastPortal::openPipeWireRemote()
{
    if (!bus_ || sessionHandle_.empty()) {
        return -1;
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, kPortalDestination, kPortalObjectPath, kScreenCastInterface, "OpenPipeWireRemote");
    if (r >= 0) r = sd_bus_message_append_basic(call, 'o', sessionHandle_.c_str());
    if (r >= 0) r = appendPortalOptions(call, {});
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, call, kPortalCallTimeoutMicroseconds, &error, &reply);
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
        // The received descriptor is closed together with the reply below, so the caller gets a
        // duplicate. The duplicate is numbered 3 or higher, clear of the standard streams, and is
        // not inherited by programs that are executed.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); // the message owns its descriptor
    } else {
        // When the call succeeded but held no usable descriptor, r is not an error, so EIO stands
        // in for the log text.
        PlatformLog::write("ERROR: The screen-cast portal gave no PipeWire remote: " + busErrorText(error, r < 0 ? r : -EIO));
        fd = -1;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    return fd;
}

// Only sets an atomic flag and leaves the bus alone, which is why another thread may call it.
// waitForResponse() looks at the flag between waits of at most 0.1 s. The flag is not cleared
// again, so a cancel before start() makes its first wait fail.
void ScreenCastPortal::cancel()
{
    cancelled_ = true;
}

// Uses bus_ without a lock, so it must not run while another thread is inside start(); cancel() is
// meant for that. The streams and the restore token stay readable afterwards.
void ScreenCastPortal::close()
{
    if (!bus_) {
        return;
    }
    if (!sessionHandle_.empty()) {
        // Has to come before the connection is dropped, because the call travels over it. Its
        // result is ignored, as the session ends with the connection anyway.
        sd_bus_call_method(bus_, kPortalDestination, sessionHandle_.c_str(), kPortalSessionInterface, "Close", nullptr, nullptr, "");
        sessionHandle_.clear();
    }
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

} // namespace platform
