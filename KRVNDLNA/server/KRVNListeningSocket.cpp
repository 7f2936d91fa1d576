/*
 * Opens a listening socket as a chain of steps sharing one `ec`: once the address is parsed, each
 * step runs only if those before it succeeded, and an error closes the acceptor again.
 */
#include "KRVNDLNA/server/KRVNListeningSocket.h"

#include <boost/asio/ip/v6_only.hpp>

#include <fcntl.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool KRVNListeningSocket::listen(tcp::acceptor& acceptor, const std::string& bindAddress, uint16_t port,
                                 boost::system::error_code& ec)
{
    asio::ip::address address = asio::ip::address_v6::any();
    if (!bindAddress.empty()) {
        address = asio::ip::make_address(bindAddress, ec);
        if (ec) {
            return false;
        }
    }
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        closeOnExec(acceptor.native_handle());
    }
    // Both options below must be set before bind to take effect. Turning v6_only off lets an IPv6
    // socket take IPv4 peers too, which the default address relies on.
    if (!ec && address.is_v6()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        // A separate error code keeps the close from overwriting the `ec` the caller reads.
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

void KRVNListeningSocket::closeOnExec(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}
