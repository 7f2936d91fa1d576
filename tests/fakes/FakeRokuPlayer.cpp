/*
 * Plays a Roku player with two faces on one address: an HTTP device that answers ECP requests, and
 * a TCP listener standing for the channel's command socket. The ECP side answers from the access
 * mode and the installed flag that the test sets, and a launch request can itself change that
 * flag. A thread polls the listener and its clients and appends all they send to one string.
 * mutex_ guards the state shared by that thread, the request handler and the test. The wait calls
 * poll, each check taking the lock for itself.
 */
#include "tests/fakes/FakeRokuPlayer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tavtest {

namespace {

// Both ports are fixed, so players running at the same time need different addresses.
constexpr uint16_t kEcpPort = 8060;
constexpr uint16_t kChannelPort = 54321;

// Decodes percent escapes: "%3A" becomes ":". A "%" with fewer than two characters after it is
// copied as it stands, and so is "+".
std::string unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Checks every 5 ms and once more after the deadline, so a zero timeout still tests the condition
// once. It holds no lock, so `done` must take the one it needs.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

} // namespace

FakeRokuPlayer::FakeRokuPlayer(const std::string& address, Identity identity)
    : address_(address), identity_(std::move(identity))
{
    ecp_ = std::make_unique<FakeUPnPDevice>(address_, kEcpPort);
    ecp_->setHandler([this](const FakeUPnPDevice::Request& request) { return answerECP(request); });
    openListener();
    // Records whether this first bind worked; setChannelListening() opens and closes the listener
    // later without changing it.
    channelBound_ = listenFd_ >= 0;
    thread_ = std::thread([this] { loop(); });
}

FakeRokuPlayer::~FakeRokuPlayer()
{
    // The order matters: the thread is joined before its descriptors are closed, and the HTTP
    // device, whose handler uses this object, is stopped before the members go away.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ecp_->stop();
    std::lock_guard lock(mutex_);
    for (int fd : clients_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

// ---------------------------------------------------------------------------------------
// ECP

void FakeRokuPlayer::setAccess(Access access)
{
    {
        std::lock_guard lock(mutex_);
        access_ = access;
    }
    // Down ends the HTTP device itself, and choosing another access afterwards does not start it
    // again. The handler takes mutex_, so the stop is called with the lock released.
    if (access == Access::Down) ecp_->stop();
}

void FakeRokuPlayer::setChannelInstalled(bool installed)
{
    std::lock_guard lock(mutex_);
    channelInstalled_ = installed;
}

void FakeRokuPlayer::setInstallOnRequest(bool installs)
{
    std::lock_guard lock(mutex_);
    installOnRequest_ = installs;
}

std::string FakeRokuPlayer::description() const
{
    // The identity's texts are inserted unescaped, so they must not contain XML's special
    // characters such as & or <.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
           "<device>\n"
           "<deviceType>urn:roku-com:device:player:1-0</deviceType>\n"
           "<friendlyName>" + identity_.friendlyName + "</friendlyName>\n"
           "<manufacturer>Roku</manufacturer>\n"
           "<manufacturerURL>http://www.roku.com/</manufacturerURL>\n"
           "<modelDescription>Roku Streaming Player Network Media</modelDescription>\n"
           "<modelName>" + identity_.modelName + "</modelName>\n"
           "<modelNumber>" + identity_.modelNumber + "</modelNumber>\n"
           "<modelURL>http://www.roku.com/</modelURL>\n"
           "<serialNumber>" + identity_.serial + "</serialNumber>\n"
           "<UDN>uuid:" + uuid() + "</UDN>\n"
           "<serviceList><service>\n"
           "<serviceType>urn:roku-com:service:ecp:1</serviceType>\n"
           "<serviceId>urn:roku-com:serviceId:ecp1-0</serviceId>\n"
           "<controlURL/><eventSubURL/><SCPDURL>ecp_SCPD.xml</SCPDURL>\n"
           "</service></serviceList>\n"
           "</device>\n"
           "</root>\n";
}

std::string FakeRokuPlayer::channelList() const
{
    std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<apps>\n"
                       "\t<app id=\"31012\" type=\"menu\" version=\"1.9.8\">Movie Store and TV Store</app>\n"
                       "\t<app id=\"12\" subtype=\"ndka\" type=\"appl\" version=\"5.2.98\">Streaming Service</app>\n";
    // Takes no lock itself: answerECP() calls this with mutex_ held.
    if (channelInstalled_)
        list += "\t<app id=\"" + identity_.channelID + "\" subtype=\"rsga\" type=\"appl\" version=\"1.0.0\">"
                "Caldrenne</app>\n";
    return list + "</apps>\n";
}

void FakeRokuPlayer::setRequestObserver(std::function<void(const std::string&, const std::string&)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

FakeUPnPDevice::Answer FakeRokuPlayer::answerECP(const FakeUPnPDevice::Request& request)
{
    std::function<void(const std::string&, const std::string&)> observer;
    {
        std::lock_guard lock(mutex_);
        // The observer is copied and run without the lock, so it may call the setters of this
        // object. It runs before the answer is chosen: a setChannelInstalled() made in it already
        // shows in this answer.
        observer = observer_;
    }
    if (observer) observer(request.method, request.path);
    std::lock_guard lock(mutex_);
    FakeUPnPDevice::Answer answer;
    answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
    if (request.method == "GET" && request.path == "/") {
        answer.body = description();
    } else if (request.method == "GET" && request.path == "/ecp_SCPD.xml") {
        answer.body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                      "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                      "<specVersion><major>1</major><minor>0</minor></specVersion>"
                      "<actionList></actionList><serviceStateTable></serviceStateTable></scpd>\n";
    } else if (request.method == "GET" && request.path == "/query/apps") {
        // The access mode affects the channel list only. The description and launches are answered
        // alike in every mode, as long as the HTTP device runs.
        if (access_ == Access::Silent) {
            answer.blackHole = true;
        } else if (access_ == Access::Dropped) {
            answer.dropConnection = true;
        } else if (access_ == Access::Limited) {
            answer.status = 403;
            answer.headers = {{"Content-Type", "text/plain"}};
            answer.body = "ECP command not allowed in Limited mode.";
        } else {
            answer.body = channelList();
        }
    } else if (request.method == "POST" && request.path.starts_with("/launch/")) {
        // The "?" keeps out other channels whose ID merely begins with 11, such as "/launch/112?".
        // The flag is set under the lock, so the next "/query/apps" lists the channel.
        if (request.path.starts_with("/launch/11?") && installOnRequest_) channelInstalled_ = true;
        answer.headers.clear();
    } else {
        answer.status = 404;
        answer.headers.clear();
    }
    return answer;
}

std::vector<std::string> FakeRokuPlayer::launches()
{
    std::vector<std::string> paths;
    for (const auto& request : ecp_->requests())
        if (request.method == "POST" && request.path.starts_with("/launch/")) paths.push_back(request.path);
    return paths;
}

bool FakeRokuPlayer::waitForLaunches(size_t n, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return launches().size() >= n; }, timeout);
}

std::optional<std::string> FakeRokuPlayer::launchedStreamURL()
{
    const auto all = launches();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const size_t at = it->find("&url=");
        if (at != std::string::npos) return unescaped(it->substr(at + 5));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Command socket

void FakeRokuPlayer::openListener()
{
    // Non-blocking, so that accept4() cannot hang in the loop, with the lock held, when a client
    // has gone between the poll and the accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kChannelPort);
    ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Set only after bind and listen succeeded; a listenFd_ below 0 means not listening. The
    // caller holds mutex_, except in the constructor, where the thread is not yet running.
    listenFd_ = fd;
}

void FakeRokuPlayer::setChannelListening(bool listening)
{
    std::lock_guard lock(mutex_);
    // Asking for the state it is already in does nothing. Clients already accepted stay connected
    // when listening stops.
    if (listening && listenFd_ < 0) {
        openListener();
    } else if (!listening && listenFd_ >= 0) {
        // Stops listening at once: a close alone waits for the poll that holds the socket.
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void FakeRokuPlayer::loop()
{
    while (!stopping_) {
        std::vector<pollfd> watched;
        {
            std::lock_guard lock(mutex_);
            if (listenFd_ >= 0) watched.push_back({listenFd_, POLLIN, 0});
            // With reading off, the clients are left out of the poll and their data stays in the
            // kernel's buffers. Once those are full the sender's writes stall, as with a player
            // that has stopped reading.
            if (reading_) {
                for (int fd : clients_) watched.push_back({fd, POLLIN, 0});
            }
        }
        if (watched.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Polls without the lock so that the test can change things meanwhile. The 20 ms limit
        // bounds how long a new client, a changed listener or stopping_ goes unnoticed.
        if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
        std::lock_guard lock(mutex_);
        for (const auto& entry : watched) {
            if (!(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (entry.fd == listenFd_) {
                const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    clients_.push_back(client);
                    ++accepted_;
                }
                continue;
            }
            // disconnect() may have closed this client during the poll, so it must still be in the
            // list.
            if (std::find(clients_.begin(), clients_.end(), entry.fd) == clients_.end()) continue;
            // Large reads: a sender may write much at once (within its time limit per write).
            static thread_local char buffer[64 * 1024];
            // Accepted sockets are blocking, since accept4() is not given SOCK_NONBLOCK.
            // MSG_DONTWAIT keeps this read from waiting while the lock is held.
            const ssize_t got = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                // All clients share one string, which survives their disconnection.
                received_.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                ::close(entry.fd);
                std::erase(clients_, entry.fd);
            }
        }
    }
}

std::string FakeRokuPlayer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

size_t FakeRokuPlayer::receivedBytes() const
{
    std::lock_guard lock(mutex_);
    return received_.size();
}

bool FakeRokuPlayer::waitForReceived(const std::string& text, std::chrono::milliseconds timeout) const
{
    // Searches the whole text each time, so a match split over several reads is found, and one
    // that arrived before the call counts.
    return waitUntil([&] { return received().find(text) != std::string::npos; }, timeout);
}

bool FakeRokuPlayer::waitForConnection(std::chrono::milliseconds timeout) const
{
    return waitUntil(
        [&] {
            std::lock_guard lock(mutex_);
            // Looks at the clients connected now, not at accepted_, so one that came and went
            // earlier does not count.
            return !clients_.empty();
        },
        timeout);
}

void FakeRokuPlayer::send(const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE would
    // by default end the test process.
    for (int fd : clients_) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FakeRokuPlayer::disconnect()
{
    // The loop reads and accepts under this lock, so no client is closed in the middle of a read.
    // The listener stays open and the app can connect again.
    std::lock_guard lock(mutex_);
    for (int fd : clients_) ::close(fd);
    clients_.clear();
}

} // namespace tavtest
