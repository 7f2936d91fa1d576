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
// A connection over a bound is refused when it arrives: connections already open, the
// television's streams among them, are never the ones closed. Refusals are logged once
// when they start for an address, and with their count when that address gets a place
// again or holds nothing any more.
//
// Threads: any.
class KRVNPeerLimit {
public:
    struct Bounds {
        size_t perPeer = 32; // 0: no bound
        size_t inAll = 0;    // 0: no bound
    };

    // A connection's place; it frees the place when it goes (or on release()).
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        void release();

    private:
        friend class KRVNPeerLimit;
        struct State;
        Ticket(std::shared_ptr<State> state, std::string peer);
        std::shared_ptr<State> state_;
        std::string peer_;
    };

    // `server` names the server in the log lines.
    KRVNPeerLimit(std::string server, Bounds bounds);

    // A place for a connection from the address, or none when a bound refuses it.
    // `isKnown` is asked only when the connections in all have reached their bound.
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

    // The address as connections are counted by: an IPv4 address mapped into IPv6 is the
    // IPv4 address.
    static boost::asio::ip::address plain(const boost::asio::ip::address& address);

private:
    const Bounds bounds_;
    std::shared_ptr<Ticket::State> state_;
};
