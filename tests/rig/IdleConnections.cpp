/*
 * Opens TCP sockets to one server and probes from the client side which of them the server has
 * ended. open() starts all the connects without blocking and only then waits for the handshakes,
 * so they proceed side by side. The sockets collect in connections_, which the counting methods
 * walk, asking isOpen() about them at the moment of the call. closeAll() empties the list, so the
 * object can be filled again.
 */
#include "tests/rig/IdleConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavtest {

IdleConnections::~IdleConnections()
{
    closeAll();
}

size_t IdleConnections::open(const std::string& address, uint16_t port, size_t count,
                             const std::vector<std::string>& sources)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // With no sources, the modulo in the loop below would divide by zero.
    if (sources.empty() || ::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return 0;
    std::vector<Connection> opened;
    for (size_t i = 0; i < count; ++i) {
        Connection connection{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), sources[i % sources.size()]};
        if (connection.fd < 0) break;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, connection.source.c_str(), &from.sin_addr);
        // bind() comes before connect() to fix the source address. Its port is still 0, so the
        // kernel picks a free one.
        if (::bind(connection.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(connection.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
            ::close(connection.fd);
            continue;
        }
        opened.push_back(connection);
    }
    // The handshakes complete in the kernel, whether or not the server accepts.
    size_t connected = 0;
    // One deadline serves the whole batch: if the first handshake takes 4 s, 6 s remain for the
    // rest. Once it has passed, poll() gets a timeout of 0 and still counts handshakes that are
    // already complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& connection : opened) {
        pollfd waiting{connection.fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int error = 0;
        socklen_t length = sizeof error;
        // A connection the server has reset already (refused it after accepting) connected too.
        if (::poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
            ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            (error == 0 || error == ECONNRESET || error == EPIPE)) {
            ++connected;
        }
        connections_.push_back(connection);
    }
    return connected;
}

bool IdleConnections::isOpen(const Connection& connection) const
{
    pollfd state{connection.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&state, 1, 0) != 1) return true;
    if (state.revents & (POLLERR | POLLHUP | POLLRDHUP)) return false;
    char byte = 0;
    // MSG_PEEK leaves received data in the queue, so repeated checks see the same state. A result
    // of 0 is the peer's orderly close.
    const ssize_t got = ::recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

size_t IdleConnections::stillOpen() const
{
    size_t open = 0;
    for (const auto& connection : connections_) open += isOpen(connection) ? 1 : 0;
    return open;
}

size_t IdleConnections::stillOpenFrom(const std::string& source) const
{
    size_t open = 0;
    for (const auto& connection : connections_) open += connection.source == source && isOpen(connection) ? 1 : 0;
    return open;
}

void IdleConnections::closeAll()
{
    for (const auto& connection : connections_) ::close(connection.fd);
    connections_.clear();
}

} // namespace tavtest
