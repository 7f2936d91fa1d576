#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// How many connections a server holds from its peers. One peer address holds at most
// `perPeer` connections, so that no single machine on the network uses up the descriptors
// a television needs; and once the connections of all peers together reach `inAll`, only
// known peers (the televisions) get a further one, so that many strangers cannot either.
// Loopback peers (this computer's own programs) are not bounded.
//
// A stranger's connection over a bound is refused when it arrives: connections already
// open are never closed for it. A known peer is never refused for its own count: at its
// bound, its connection that has been idle longest gives its place to the new one and is
// closed (see Ticket::onReclaim); when none of them is idle, the new one is admitted
// beyond the bound, up to twice the bound (`knownCeiling`), so that a program sharing the
// television's address cannot take all descriptors in its name. Idle means waiting for the
// next request after a complete response (Ticket::setIdle): a connection whose first
// request has not been read yet may carry a request the peer has just sent, and is never
// closed for a newer one.
// Refusals are logged once when they start for an address, and with their count when
// that address gets a place again or holds nothing any more.
//
// Threads: any.
class KRVNPeerLimit {
public:
    struct Bounds {
        size_t perPeer = 32; // 0: no bound
        size_t inAll = 0;    // 0: no bound
    };

    // A connection's place; it frees the place when it goes (or on release()).
    // Threads: release, setIdle, onReclaim and reclaimed may be called on any threads, also
    // at once (a stop closing the connection on one thread while another sets it up);
    // moving or destroying a ticket must not overlap with any other use of it.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        void release();

        // Whether the connection waits for its next request after a complete response
        // (idle), or is reading or answering one. Never idle before its first request has
        // been read. A place of a known peer's idle connection may be taken for a newer
        // connection of that peer; false when that has happened: the connection must close.
        bool setIdle(bool idle);
        // Called once, on the thread that admits the newer connection and outside every
        // lock of the limit, when the place was taken: the connection is to close. Set it
        // before the connection can be reached by anything that closes it (before it is
        // published in its server's list), and so before it first becomes idle. Ignored
        // once the place has been given back.
        void onReclaim(std::function<void()> close);
        // Whether the place was taken for a newer connection.
        bool reclaimed() const;

    private:
        friend class KRVNPeerLimit;
        struct State;
        struct Slot;
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Slot> slot);
        std::shared_ptr<State> state_;
        std::shared_ptr<Slot> slot_;
    };

    // `server` names the server in the log lines.
    KRVNPeerLimit(std::string server, Bounds bounds);

    // A place for a connection from the address, or none when a bound refuses it.
    // `isKnown` is asked (at most once, outside the limit's lock) only when the address or
    // all peers have reached their bound; the bounds are looked at again after it answered.
    std::optional<Ticket> admit(const boost::asio::ip::address& peer, const std::function<bool()>& isKnown = {});
    // The same for a socket just accepted; a socket refused, or whose peer has gone
    // already, is closed (see refuse) and gets none.
    std::optional<Ticket> admit(boost::asio::ip::tcp::socket& socket, const std::function<bool()>& isKnown = {});
    // Closes a connection with a reset, so that nothing of it stays behind on this side.
    static void refuse(boost::asio::ip::tcp::socket& socket);

    // Open connections from the address (as admitted and not yet released), and from all
    // peers but loopback.
    size_t connectionsFrom(const boost::asio::ip::address& peer) const;
    size_t connectionsInAll() const;
    const Bounds& bounds() const { return bounds_; }
    // The most connections a known peer holds when none of them is idle.
    size_t knownCeiling() const { return 2 * bounds_.perPeer; }

    // The address as connections are counted by: an IPv4 address mapped into IPv6 is the
    // IPv4 address.
    static boost::asio::ip::address plain(const boost::asio::ip::address& address);

private:
    const Bounds bounds_;
    std::shared_ptr<Ticket::State> state_;
};
