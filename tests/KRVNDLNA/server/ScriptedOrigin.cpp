/*
 * Runs a small HTTP server for tests on a loopback port. An acceptor thread hands each connection
 * to its own thread, which gathers the request head, records it and answers according to the mode.
 * The mutex guards the recorded heads, the client descriptors and the thread list; an atomic stop
 * flag, looked at between polls of at most 50 ms, ends the loops. Client descriptors stay open
 * until the destructor has joined the threads that use them.
 */
#include "ScriptedOrigin.h"

#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace servertest {

ScriptedOrigin::ScriptedOrigin(Mode mode, std::string body, size_t bytesPerConnection)
    : mode_(mode), body_(std::move(body)), bytesPerConnection_(bytesPerConnection)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The address was bound with port 0, so the kernel picked a free port and getsockname reported
    // it.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedOrigin::~ScriptedOrigin()
{
    stopping_.store(true);
    // Joined first: after this no client or thread is added, so the lists can be walked below
    // without the lock.
    acceptor_.join();
    {
        // The shutdown wakes a thread blocked in send, which the stop flag alone would not. The
        // lock must be released before the joins, since serve() takes it to record a request.
        std::lock_guard lock(mutex_);
        for (int fd : clients_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    for (int fd : clients_) {
        ::close(fd);
    }
    ::close(listener_);
}

std::string ScriptedOrigin::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedOrigin::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedOrigin::acceptLoop()
{
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        clients_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedOrigin::serve(int fd)
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_.load()) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
    }
    // send may accept part of the data, so this goes on from where it stopped until all is sent,
    // an error comes or the origin stops.
    auto sendAll = [&](const std::string& data) {
        size_t sent = 0;
        while (sent < data.size() && !stopping_.load()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    };
    if (mode_ == Mode::Shoutcast) {
        sendAll("ICY 200 OK\r\nicy-name: Test\r\nicy-metaint: 8192\r\ncontent-type: audio/mpeg\r\n\r\n" + body_);
        ::shutdown(fd, SHUT_WR);
    } else if (mode_ == Mode::Stalling) {
        size_t first = 0;
        const char* range = ::strcasestr(head.c_str(), "\r\nRange: bytes=");
        if (range) {
            // 15 is the length of the text searched for, line break included. Parsing stops at the
            // dash, so "bytes=200-" gives 200 and an end position is ignored.
            first = std::strtoull(range + 15, nullptr, 10);
        }
        // substr below throws for a start past the end of the body.
        first = std::min(first, body_.size());
        std::string answer = range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        answer += "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(body_.size() - first) + "\r\n";
        if (range) {
            answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(body_.size() - 1) + "/" +
                      std::to_string(body_.size()) + "\r\n";
        }
        answer += "\r\n";
        // The length announced above covers the whole rest, but less may be sent. With a body of
        // 1000, a start of 200 and a limit of 300, the header says 800 and bytes 200 to 499 go
        // out.
        answer += body_.substr(first, bytesPerConnection_);
        sendAll(answer);
    }
    // Silent from here on, until the origin goes.
    while (!stopping_.load()) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

} // namespace servertest
