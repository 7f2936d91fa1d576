#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The TCP connection to the receiver channel on a Roku player (port 54321): short text
// commands go out as they are (no terminator), and the channel's playback status comes
// back as JSON lines ("status", "session", "position", "duration"; an array stands for its
// first element), each posted as a progress notification about the device. A command given
// while the connection is down opens it and is written once it is up; only the latest such
// command is kept. A connection that never came up is tried again 1 s after each failure,
// up to kMaxAttempts attempts; every disconnection posts {"status": "stopped"}.
//
// Commands given while the connection is up are written one after another, each whole
// and in the order given: a write starts only when the one before it has ended, since
// two writes in flight on one stream would interleave. Each write has its 0.2 s limit
// from the moment it starts.
//
// Socket work runs on one process-wide network thread of its own; the 1 s retry and the
// position request after a play request wait on the main loop. Every public member may be
// called from any thread. Lines split over reads are joined (a line with no terminator is
// taken once it parses as JSON on its own, which is tried once its outermost array or
// object has closed); an unterminated rest longer than kMaxLineBytes is dropped.
class RokuCommandSocket : public std::enable_shared_from_this<RokuCommandSocket> {
public:
    static constexpr uint16_t kPort = 54321;
    static constexpr int kMaxAttempts = 40;
    static constexpr std::chrono::seconds kConnectLimit{30};
    static constexpr std::chrono::milliseconds kWriteLimit{200};
    static constexpr std::chrono::seconds kRetryDelay{1};
    static constexpr std::chrono::seconds kPositionDelay{1};
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr const char* kProgressNotification = KRVNNotificationNames::kKRVNRokuMediaPlaybackProgressNotificationForDeviceAndMedia;

    struct Hooks {
        // The object the notifications are about (the device); none: nothing is posted.
        std::function<std::shared_ptr<void>()> owner;
        // Traffic on the socket: the player is alive.
        std::function<void()> activity;
        // Sent after the first connection of a play request: "deviceType", "orientation".
        std::function<std::optional<std::pair<std::string, std::string>>()> appInformation;
    };

    // `host` is the player's numeric address; `port` and `writeLimit` other than kPort and
    // kWriteLimit only in tests.
    RokuCommandSocket(std::string host, Hooks hooks, uint16_t port = kPort,
                      std::chrono::milliseconds writeLimit = kWriteLimit);
    ~RokuCommandSocket();

    // The process's socket thread (started on first use, never stopped).
    static boost::asio::io_context& context();

    // Sends a command, opening the connection when needed.
    void sendMessage(const std::string& command);
    // A play request went out: the attempt count starts again and the connection opens.
    void openAfterPlay();
    // Ends the connection for good (the device was replaced or reset): nothing is posted,
    // retried or sent after this.
    void close();

    // The unterminated rest of the reads so far, and how far its outermost array or
    // object has come: where it stands is kept with it, so that each byte is looked at
    // once however the rest arrives (byte by byte, a rest tried on every read as a whole
    // cost time in the square of its length).
    struct LineBuffer {
        std::string text;
        size_t depth = 0;     // arrays and objects open at its end, counted outside strings
        bool inString = false;
        bool escaped = false; // the last byte was a backslash in a string
        bool closed = false;  // an outermost array or object closed in the read under way
        bool broken = false;  // that did not parse: the rest is no JSON on its own until its end
        uint64_t bytesLookedAt = 0; // by the scan and the tries to parse, over all lines: the reading's cost
    };
    // The reading of the channel's bytes, as the socket thread does it. Appends the bytes
    // read to `buffer` and hands each whole line to `line`, leaving the rest in `buffer`: a
    // rest that parses as JSON on its own is a line too, a rest longer than kMaxLineBytes
    // is dropped (logged).
    static void takeLines(LineBuffer& buffer, std::string_view bytes,
                          const std::function<void(const std::string& line)>& line);
    // The progress notification's user info for one status line ("status", "session",
    // "position", "duration"); none for a line that is too short, no JSON (logged) or no
    // object.
    static std::optional<nlohmann::json> statusOfLine(const std::string& line);

    // Connected now (as last seen by the socket thread).
    bool isCommunicationChannelActive() const { return connected_.load(); }
    // Connection attempts since the last reset.
    int socketConnectionAttempts() const { return attempts_.load(); }

private:
    void initiate();
    void connected(const boost::system::error_code& error);
    void writePending();
    void writeNext();
    void readMore();
    void received(size_t length);
    void disconnected(const std::string& reason);
    void post(const nlohmann::json& userInfo);
    void afterMainLoopDelay(std::chrono::nanoseconds delay, std::function<void(RokuCommandSocket&)> step);

    const std::string host_;
    const uint16_t port_;
    const std::chrono::milliseconds writeLimit_;
    const Hooks hooks_;

    // Touched on the socket thread only.
    // Shared with the operations under way on it: a write that ran out of time closes the
    // connection while its last piece may still be completing, and the socket must outlive
    // that completion.
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    boost::asio::steady_timer limit_;
    std::optional<std::string> pending_;
    // Commands of the open connection not yet written (the front one is being written
    // while writing_ is set).
    std::deque<std::shared_ptr<const std::string>> outgoing_;
    bool writing_ = false;
    bool isMessageSent_ = false;
    bool didConnect_ = false;
    bool closed_ = false;
    uint64_t connection_ = 0; // number of the current socket, so stale handlers keep out
    std::array<char, 4096> readBuffer_{};
    LineBuffer lineBuffer_;

    std::atomic<bool> connected_{false};
    std::atomic<int> attempts_{0};
};
