/*
 * One background thread reads search datagrams from a UDP socket joined to the SSDP group, notes
 * each search target, and unicasts a response to the sender for each matching announcement. The
 * announcements stay as they were given to the constructor, so that thread reads them without a
 * lock; the recorded targets are shared with the test's thread under a mutex and the counters are
 * atomic. Presence messages take another path: they are multicast from the caller's thread over
 * the same socket. The socket must be open before the thread starts and is closed after the thread
 * has been joined.
 */
#include "tests/fakes/FakeSsdpResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tavtest {

namespace {

std::string lower(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header field of an SSDP request (name compared without case).
std::string field(const std::string& request, const std::string& name)
{
    // The colon is part of the match, so asking for "ST" does not pick up a longer name such as
    // "STX:".
    const std::string wanted = lower(name) + ":";
    size_t start = 0;
    while (start < request.size()) {
        size_t end = request.find("\r\n", start);
        if (end == std::string::npos) end = request.size();
        const std::string line = request.substr(start, end - start);
        if (lower(line).starts_with(wanted)) {
            std::string value = line.substr(wanted.size());
            // A value of spaces alone becomes empty: the first erase then removes everything, and
            // in the second npos + 1 wraps to 0. For " ssdp:all " the two leave "ssdp:all".
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
            return value;
        }
        // Steps over the line break. After a last line without one, this lands past the end and
        // stops the loop.
        start = end + 2;
    }
    return {};
}

} // namespace

// If the socket, the bind or the group membership fails, fd_ is left at -1 and no thread is
// started, which is how ok() reports the failure.
FakeSsdpResponder::FakeSsdpResponder(const std::string& interfaceAddress, std::vector<Announcement> announcements)
    : announcements_(std::move(announcements)), interfaceAddress_(interfaceAddress)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address part stays zero, which is INADDR_ANY, so datagrams sent to the multicast group
    // are accepted; the interface is chosen by the membership below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, interfaceAddress.c_str(), &group.imr_interface);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { loop(); });
}

FakeSsdpResponder::~FakeSsdpResponder()
{
    // The loop looks at the flag at least every 100 ms while idle, so the join is short. Closing
    // the descriptor earlier could let the loop poll a number that was already reused.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void FakeSsdpResponder::loop()
{
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size <= 0) continue;
        const std::string request(buffer, static_cast<size_t>(size));
        // Other traffic on the group, such as NOTIFY messages, is neither counted nor answered.
        if (!request.starts_with("M-SEARCH * HTTP/1.1\r\n")) continue;
        ++searches_;
        {
            // Recorded before the answer goes out, so a test that has received a response already
            // finds its search counted.
            std::lock_guard lock(targetsMutex_);
            targets_.push_back(field(request, "ST"));
        }
        answer(request, &from, fromLength);
    }
}

size_t FakeSsdpResponder::searchesFor(const std::string& target) const
{
    std::lock_guard lock(targetsMutex_);
    return static_cast<size_t>(std::count(targets_.begin(), targets_.end(), target));
}

void FakeSsdpResponder::answer(const std::string& request, const void* from, unsigned fromLength)
{
    const std::string target = field(request, "ST");
    // One datagram goes out per matching announcement, so a device listed with three types answers
    // "upnp:rootdevice" three times.
    for (const Announcement& announcement : announcements_) {
        std::string st;
        if (target == "ssdp:all" || target == announcement.type) {
            st = announcement.type;
        } else if (target == "upnp:rootdevice") {
            st = "upnp:rootdevice";
        } else if (target == "uuid:" + announcement.uuid) {
            st = target;
        } else {
            continue;
        }
        // The announcement's own USN is used only when the answer carries its type. Otherwise,
        // with uuid "1", a search for "uuid:1" gives "uuid:1" and one for the root device gives
        // "uuid:1::upnp:rootdevice".
        const std::string usn = !announcement.usn.empty() && st == announcement.type ? announcement.usn
                                : st.starts_with("uuid:")                               ? st
                                                                                        : "uuid:" + announcement.uuid + "::" + st;
        const std::string response = "HTTP/1.1 200 OK\r\n"
                                     "CACHE-CONTROL: max-age=1800\r\n"
                                     "EXT:\r\n"
                                     "LOCATION: " + announcement.location + "\r\n"
                                     "SERVER: Linux/6.1 UPnP/1.1 FakeTV/1.0\r\n"
                                     "ST: " + st + "\r\n"
                                     "USN: " + usn + "\r\n\r\n";
        if (::sendto(fd_, response.data(), response.size(), 0, static_cast<const sockaddr*>(from),
                     static_cast<socklen_t>(fromLength)) > 0)
            ++answers_;
    }
}

void FakeSsdpResponder::notify(bool alive)
{
    // Selects the outgoing interface for the multicast; otherwise the routing table would choose
    // it.
    in_addr interface{};
    ::inet_pton(AF_INET, interfaceAddress_.c_str(), &interface);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    for (const Announcement& announcement : announcements_) {
        std::string message = "NOTIFY * HTTP/1.1\r\n"
                              "HOST: 239.255.255.250:1900\r\n"
                              "NT: " + announcement.type + "\r\n"
                              "NTS: " + std::string(alive ? "ssdp:alive" : "ssdp:byebye") + "\r\n"
                              "USN: uuid:" + announcement.uuid + "::" + announcement.type + "\r\n";
        // A departing device sends neither a location nor a lifetime, just the type and USN that
        // identify what is gone.
        if (alive)
            message += "CACHE-CONTROL: max-age=1800\r\nLOCATION: " + announcement.location +
                       "\r\nSERVER: Linux/6.1 UPnP/1.1 FakeTV/1.0\r\n";
        message += "\r\n";
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
}

} // namespace tavtest
