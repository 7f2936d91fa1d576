#pragma once

// A television's player for the end-to-end tests: reads an HTTP stream as it comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

// Reads an HTTP stream like a television: GET, then the body as it comes, until told to
// stop or the connection ends. The body's bytes.
class StreamReader {
public:
    // `onItsThread` (may be empty) runs on the reader's thread before it connects (a test
    // moves it into a television's network namespace there); false: no connection.
    StreamReader(uint16_t port, std::string path, std::string address = "127.0.0.1",
                 std::function<bool()> onItsThread = nullptr)
        : port_(port), path_(std::move(path)), address_(std::move(address)), onItsThread_(std::move(onItsThread))
    {
    }
    ~StreamReader() { stop(); }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    // Drops the connection, as a television that goes away does.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<uint8_t> body()
    {
        std::lock_guard lock(mutex_);
        return body_;
    }
    // When the body's bytes came: each read's time with the body's size after it.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        size_t bodySize = 0;
    };
    std::vector<Arrival> arrivals()
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    // When the server ended the response (the connection closed on its side), if it did.
    std::optional<std::chrono::steady_clock::time_point> endedAt()
    {
        std::lock_guard lock(mutex_);
        return endedAt_;
    }

private:
    void run()
    {
        if (onItsThread_ && !onItsThread_()) {
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
        timeval timeout{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return;
        }
        const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: " + address_ + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::vector<uint8_t> received;
        bool inBody = false;
        uint8_t buffer[65536];
        while (!stop_) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                std::lock_guard lock(mutex_);
                endedAt_ = std::chrono::steady_clock::now();
                break;
            }
            if (got < 0) {
                continue;
            }
            const auto at = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            if (inBody) {
                body_.insert(body_.end(), buffer, buffer + got);
                arrivals_.push_back({at, body_.size()});
                continue;
            }
            received.insert(received.end(), buffer, buffer + got);
            const std::string text(received.begin(), received.end());
            if (const auto end = text.find("\r\n\r\n"); end != std::string::npos) {
                inBody = true;
                body_.assign(received.begin() + static_cast<std::ptrdiff_t>(end + 4), received.end());
                if (!body_.empty()) {
                    arrivals_.push_back({at, body_.size()});
                }
            }
        }
        ::close(fd);
    }

    uint16_t port_;
    std::string path_;
    std::string address_;
    std::function<bool()> onItsThread_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint8_t> body_;
    std::vector<Arrival> arrivals_;
    std::optional<std::chrono::steady_clock::time_point> endedAt_;
};

// A reader of a URL "http://<IPv4 address>:<port><path>", not started yet.
inline std::unique_ptr<StreamReader> readerOfURL(const std::string& url, std::function<bool()> onItsThread = nullptr)
{
    const size_t hostStart = url.find("//") + 2;
    const size_t colon = url.find(':', hostStart);
    const size_t slash = url.find('/', hostStart);
    return std::make_unique<StreamReader>(static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))),
                                          url.substr(slash), url.substr(hostStart, colon - hostStart),
                                          std::move(onItsThread));
}

} // namespace enginetest
