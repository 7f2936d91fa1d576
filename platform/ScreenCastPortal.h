#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace platform {

// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast on the session bus),
// through which a Wayland desktop lets a program record the screen after the user's
// consent: a session is created, the kinds of source are chosen, and the portal's own
// dialog lets the user pick a screen (or, with a restore token of an earlier consent,
// picks it again without asking). What comes back is a PipeWire remote (a file
// descriptor) and the PipeWire nodes of the chosen streams.
//
// One session per object; the calls block the calling thread for a bounded time (the user
// answering the portal's dialog counts in that time) and may be cancelled from another
// thread. The session lives until close() or the object's end: the portal ends a session
// whose bus connection goes away.
class ScreenCastPortal {
public:
    // The portal's source types and cursor modes (bit masks of the portal's interface).
    static constexpr uint32_t kSourceMonitor = 1;
    static constexpr uint32_t kSourceWindow = 2;
    static constexpr uint32_t kCursorHidden = 1;
    static constexpr uint32_t kCursorEmbedded = 2;
    // Keep the consent until the user revokes it (a restore token outlives the program).
    static constexpr uint32_t kPersistUntilRevoked = 2;

    // What the portal offers; none when no portal answers on the session bus.
    struct Capabilities {
        uint32_t version = 0;
        uint32_t sourceTypes = 0;
        uint32_t cursorModes = 0;
        // Restore tokens came with version 4.
        bool canRestore() const { return version >= 4; }
    };
    // One stream the user chose.
    struct Stream {
        uint32_t nodeID = 0;
        uint32_t sourceType = 0;
        int32_t x = 0; // position and size in the compositor's space; 0 when not given
        int32_t y = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    struct StartOptions {
        uint32_t sourceTypes = kSourceMonitor;
        uint32_t cursorMode = kCursorHidden; // 0: none asked for (the portal's own choice)
        uint32_t persistMode = kPersistUntilRevoked;
        std::string restoreToken; // empty: the portal asks the user
    };
    enum class Outcome { Granted, Cancelled, Failed };
    // One screen, with the pointer drawn in where the portal can (a mode it does not offer
    // is refused, so none is asked for when it offers neither), kept until revoked, restored
    // from the token where the portal restores.
    static StartOptions screenOptions(const Capabilities& capabilities, const std::string& restoreToken);

    // Whether the program runs in a Wayland session ($WAYLAND_DISPLAY set).
    static bool isWaylandSession();
    // Asks the portal what it offers (bounded by the bus's call time).
    static std::optional<Capabilities> capabilities();

    ScreenCastPortal();
    ~ScreenCastPortal(); // close()
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // Creates the session, selects the sources and starts it: Granted once the user (or a
    // restore token) chose a source, Cancelled when the user refused, Failed for any other
    // end (no portal, an error, the time limit, cancel()). A session starts once.
    Outcome start(const StartOptions& options, std::chrono::milliseconds limit);
    // The streams and the new restore token (single-use: each start hands a new one) of a
    // granted session.
    const std::vector<Stream>& streams() const { return streams_; }
    const std::string& restoreToken() const { return restoreToken_; }
    // A PipeWire remote that reaches the session's streams; the caller owns it. -1 on failure.
    int openPipeWireRemote();
    // Ends a wait of start() in progress (it then answers Failed). Any thread.
    void cancel();
    // Ends the session (the portal stops its streams). Idempotent.
    void close();

private:
    struct Waiter;
    bool waitForResponse(const std::string& requestPath, Waiter& waiter,
                         std::chrono::steady_clock::time_point deadline);
    std::string requestPath(const std::string& token) const;
    std::string newToken();

    sd_bus* bus_ = nullptr;
    std::string sessionHandle_;
    std::vector<Stream> streams_;
    std::string restoreToken_;
    std::atomic<bool> cancelled_{false};
    uint32_t tokenCounter_ = 0;
};

} // namespace platform
