#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

// Opens the listening sockets of the program's servers the one way: on the given address
// (both IPv4 and IPv6 peers when none is given), with the address reusable at once after
// a restart, and kept out of the programs this process starts (an inherited listening
// socket would hold the port after the server let go of it).
class KRVNListeningSocket {
public:
    // Opens, binds and listens; on failure the acceptor is closed and `ec` tells why.
    static bool listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& bindAddress, uint16_t port,
                       boost::system::error_code& ec);
    // Marks a descriptor close-on-exec.
    static void closeOnExec(int descriptor);
};
