#pragma once

#include "tests/support/RealTimeWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// A small UPnP device's HTTP side on 127.0.0.1 for tests: serves description and service
// description documents, answers SOAP and GENA requests through a handler, records every
// request, and can hold a request unanswered (a black hole) or until released.
class FakeUPnPDevice {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names lower-cased
        std::string body;
    };
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool blackHole = false;  // never answer; the connection stays open until stop
        bool waitForGate = false; // answer once releaseGate() was called
        bool dropConnection = false; // close the connection without an answer
    };
    using Handler = std::function<Answer(const Request&)>;

    FakeUPnPDevice();
    // Listens on that IPv4 address (a test's network namespace may give it another one), on
    // the port given (a free one when 0).
    explicit FakeUPnPDevice(const std::string& bindAddress, uint16_t port = 0);
    // Whether it listens (a fixed port may be taken).
    bool listening() const { return listening_; }
    ~FakeUPnPDevice();

    uint16_t port() const { return port_; }
    std::string baseUrl() const; // "http://<address>:PORT"

    // A fixed answer for GET of a path.
    void serve(const std::string& path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
               int status = 200);
    // Answers every request that no served path matches.
    void setHandler(Handler handler);
    void releaseGate();

    std::vector<Request> requests();
    size_t countRequests(const std::string& method, const std::string& path = "");
    // Waits (real time) until at least n requests matched; false on time-out.
    bool waitForRequests(size_t n, const std::string& method, const std::string& path = "",
                         std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit);

    // HTTP/1.1 persistent connections: answers leave the connection open for the next
    // request (unless the request asks to close it). A kept connection ends as some devices
    // end theirs: after answersPerConnection answers the next request on it is dropped
    // unanswered (0: no limit), and it closes after idling idleLimit (0: never).
    void keepConnections(size_t answersPerConnection = 0, std::chrono::milliseconds idleLimit = {});
    size_t connectionsAccepted();
    size_t requestsDroppedOnKeptConnections();

    void stop();

private:
    enum class ReadOutcome { AnsweredKeepOpen, Closed };
    void acceptLoop();
    void serveConnection(int fd);
    ReadOutcome serveRequest(int fd, std::string& data, size_t answeredBefore);

    std::string address_ = "127.0.0.1";
    int listenFd_ = -1;
    uint16_t port_ = 0;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Answer> served_;
    Handler handler_;
    bool gateOpen_ = false;
    std::vector<Request> requests_;
    bool keepConnections_ = false;
    size_t keptAnswerLimit_ = 0;
    std::chrono::milliseconds keptIdleLimit_{0};
    size_t connectionsAccepted_ = 0;
    size_t requestsDroppedOnKeptConnections_ = 0;
    std::vector<std::thread> connections_;
    std::vector<int> connectionFds_;
};

} // namespace tavtest
