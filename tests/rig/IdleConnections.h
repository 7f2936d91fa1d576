#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavtest {

// TCP connections that a stranger opens to a server and holds without sending a byte, as a
// flood of idle connections does: made in the calling thread's network namespace, from the
// given source addresses in turn. Closed when the object goes.
class IdleConnections {
public:
    IdleConnections() = default;
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Opens `count` connections to address:port, the i-th from sources[i % sources.size()];
    // waits (up to 10 s) for their handshakes and answers how many connected (those the
    // server reset at once included).
    size_t open(const std::string& address, uint16_t port, size_t count, const std::vector<std::string>& sources);
    // How many the server has neither closed nor reset, in all or from one source address.
    size_t stillOpen() const;
    size_t stillOpenFrom(const std::string& source) const;
    void closeAll();

private:
    struct Connection {
        int fd = -1;
        std::string source;
    };
    bool isOpen(const Connection& connection) const;
    std::vector<Connection> connections_;
};

} // namespace tavtest
