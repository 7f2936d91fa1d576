/*
 * An accept thread hands each connection to a thread of its own, which reads requests one after
 * another, records them and sends the answer found in the served paths or given by the handler.
 * One mutex guards the records, answers and settings, and one condition variable announces new
 * requests, the opened gate and the stop. Descriptors stay open until the stop, which wakes every
 * waiting thread and joins them before closing anything.
 */
#include "tests/fakes/FakeUPnPDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tavtest {

FakeUPnPDevice::FakeUPnPDevice()
    : FakeUPnPDevice(std::string("127.0.0.1"))
{
}

FakeUPnPDevice::FakeUPnPDevice(const std::string& bindAddress, uint16_t port)
    : address_(bindAddress)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
    listening_ = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listenFd_, 64) == 0;
    // Reads the address back because port 0 lets the system pick a free one, and baseUrl() needs
    // the real number.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeUPnPDevice::~FakeUPnPDevice()
{
    stop();
}

std::string FakeUPnPDevice::baseUrl() const
{
    return "http://" + address_ + ":" + std::to_string(port_);
}

void FakeUPnPDevice::serve(const std::string& path, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers, int status)
{
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    answer.body = std::move(body);
    // Serving a path again replaces its earlier answer.
    served_[path] = std::move(answer);
}

void FakeUPnPDevice::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeUPnPDevice::releaseGate()
{
    std::lock_guard lock(mutex_);
    // The gate is never closed again, so later answers that wait for it go out at once.
    gateOpen_ = true;
    changed_.notify_all();
}

std::vector<FakeUPnPDevice::Request> FakeUPnPDevice::requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeUPnPDevice::countRequests(const std::string& method, const std::string& path)
{
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& request) {
        return request.method == method && (path.empty() || request.path == path);
    });
}

bool FakeUPnPDevice::waitForRequests(size_t n, const std::string& method, const std::string& path,
                                     std::chrono::milliseconds timeout)
{
    // Counts all requests since the start, not just new ones: after two earlier matches, waiting
    // for one more needs n = 3. The wait releases the mutex so that connection threads can record.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& request) {
                   return request.method == method && (path.empty() || request.path == path);
               })) >= n;
    });
}

void FakeUPnPDevice::stop()
{
    // The exchange lets the first call do the work, so the destructor may follow an explicit stop.
    // A second call returns at once, even if the first is still joining.
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        gateOpen_ = true;
        // Wakes threads blocked on their sockets, while the notification below wakes those held by
        // the gate or a black hole.
        for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // Joined before the connections are collected, so that no new one can be added afterwards.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, since they may need it to finish;
        // joining them under it could deadlock.
        connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
    for (int fd : connectionFds_) ::close(fd);
    connectionFds_.clear();
    ::close(listenFd_);
}

void FakeUPnPDevice::acceptLoop()
{
    while (!stopping_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held while the descriptor and its thread are stored, so stop() finds both or neither.
        std::lock_guard lock(mutex_);
        ++connectionsAccepted_;
        connectionFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

namespace {

std::string lower(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Ends by shutting down only the sending side: the client sees the end of the stream, while the
// descriptor stays valid for stop(), which closes it.
void FakeUPnPDevice::serveConnection(int fd)
{
    std::string data; // bytes read past the previous request on this connection
    size_t answered = 0;
    while (!stopping_) {
        const ReadOutcome outcome = serveRequest(fd, data, answered);
        if (outcome != ReadOutcome::AnsweredKeepOpen) break;
        ++answered;
    }
    ::shutdown(fd, SHUT_WR);
}

// Handles one request: reads until head and body are complete, parses them, selects the answer and
// sends it. Bytes beyond the request stay in data for the next call, so a client may send several
// requests without waiting.
FakeUPnPDevice::ReadOutcome FakeUPnPDevice::serveRequest(int fd, std::string& data, size_t answeredBefore)
{
    char buffer[8192];
    size_t headEnd = data.find("\r\n\r\n");
    size_t contentLength = 0;
    // The head is lower-cased to match the name in any case, and 15 is the length of
    // "content-length:". Without that field the body counts as empty.
    auto readLength = [&] {
        const std::string head = lower(data.substr(0, headEnd));
        const size_t at = head.find("content-length:");
        if (at != std::string::npos) contentLength = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    };
    if (headEnd != std::string::npos) readLength();
    std::chrono::milliseconds idleLimit{0};
    {
        std::lock_guard lock(mutex_);
        // The idle limit applies only after a first answer; a fresh connection may wait for its
        // first request without limit.
        if (answeredBefore > 0) idleLimit = keptIdleLimit_;
    }
    auto idleSince = std::chrono::steady_clock::now();
    // With the blank line found at 100 and a Content-Length of 20, the request is complete at 124
    // bytes, the 4 being the blank line's "\r\n\r\n".
    while (!stopping_ && (headEnd == std::string::npos || data.size() < headEnd + 4 + contentLength)) {
        // Only an empty buffer counts as idle, so a request that has begun to arrive is not cut
        // off.
        if (idleLimit.count() > 0 && data.empty() && std::chrono::steady_clock::now() - idleSince >= idleLimit) {
            return ReadOutcome::Closed; // a kept connection idle too long
        }
        pollfd waiting{fd, POLLIN, 0};
        // Polls in short steps when there is an idle limit, so that the close comes within about 5
        // ms of it.
        if (::poll(&waiting, 1, idleLimit.count() > 0 ? 5 : 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return ReadOutcome::Closed;
        data.append(buffer, static_cast<size_t>(got));
        idleSince = std::chrono::steady_clock::now();
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) readLength();
        }
    }
    // The loop also ends on a stop, which can leave a partial request that must not be parsed.
    if (headEnd == std::string::npos || data.size() < headEnd + 4 + contentLength) return ReadOutcome::Closed;

    Request request;
    const std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string startLine = head.substr(0, lineEnd);
    request.method = startLine.substr(0, startLine.find(' '));
    // For "GET /a HTTP/1.1" the path starts at 4 and the next space is at 6, giving "/a".
    const size_t pathStart = startLine.find(' ') + 1;
    request.path = startLine.substr(pathStart, startLine.find(' ', pathStart) - pathStart);
    // lineEnd is at the line break before the field to be read, so the start line is skipped. A
    // repeated field keeps its last value.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
            request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
        }
        lineEnd = next;
    }
    request.body = data.substr(headEnd + 4, contentLength);
    data.erase(0, headEnd + 4 + contentLength);

    Answer answer;
    bool keepOpen = false;
    {
        std::unique_lock lock(mutex_);
        // With a limit of 2, the third request finds answeredBefore at 2 and is dropped. It is
        // counted separately and does not appear in requests().
        if (keepConnections_ && keptAnswerLimit_ > 0 && answeredBefore >= keptAnswerLimit_) {
            // The device ends its kept connection just as the next request arrives.
            ++requestsDroppedOnKeptConnections_;
            return ReadOutcome::Closed;
        }
        // Recorded before any answer is chosen, so a test can wait for a request that is then held
        // or dropped.
        requests_.push_back(request);
        changed_.notify_all();
        if (request.method == "GET" && served_.count(request.path)) {
            answer = served_[request.path];
        } else if (handler_) {
            // The handler is copied and called without the lock, so it may call back into this
            // object and a slow one does not block other connections. It can run on several
            // threads at once.
            Handler handler = handler_;
            lock.unlock();
            answer = handler(request);
            lock.lock();
        } else {
            answer.status = 404;
        }
        if (answer.blackHole) {
            changed_.wait(lock, [this] { return stopping_.load(); });
            return ReadOutcome::Closed;
        }
        // This wait comes before the drop below, so an answer with both flags holds the request
        // until the gate opens and then closes the connection.
        if (answer.waitForGate) changed_.wait(lock, [this] { return gateOpen_ || stopping_.load(); });
        const auto connection = request.headers.find("connection");
        keepOpen = keepConnections_ && !(connection != request.headers.end() && lower(connection->second) == "close");
    }
    if (answer.dropConnection) {
        ::shutdown(fd, SHUT_RDWR);
        return ReadOutcome::Closed;
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    // The length tells the client where the body ends, which it needs on a connection that stays
    // open.
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" + (keepOpen ? "" : "Connection: close\r\n") +
           "\r\n" + answer.body;
    size_t sent = 0;
    // A send may take only part of the data, so the rest is tried again. MSG_NOSIGNAL turns a
    // client that has gone into an error return instead of a SIGPIPE that would end the test
    // process.
    while (sent < out.size()) {
        const ssize_t wrote = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) return ReadOutcome::Closed;
        sent += static_cast<size_t>(wrote);
    }
    return keepOpen ? ReadOutcome::AnsweredKeepOpen : ReadOutcome::Closed;
}

void FakeUPnPDevice::keepConnections(size_t answersPerConnection, std::chrono::milliseconds idleLimit)
{
    // The settings are read anew for each request, so they also reach connections that are already
    // open; a wait already in progress keeps the idle limit it began with.
    std::lock_guard lock(mutex_);
    keepConnections_ = true;
    keptAnswerLimit_ = answersPerConnection;
    keptIdleLimit_ = idleLimit;
}

size_t FakeUPnPDevice::connectionsAccepted()
{
    std::lock_guard lock(mutex_);
    return connectionsAccepted_;
}

size_t FakeUPnPDevice::requestsDroppedOnKeptConnections()
{
    std::lock_guard lock(mutex_);
    return requestsDroppedOnKeptConnections_;
}

} // namespace tavtest
