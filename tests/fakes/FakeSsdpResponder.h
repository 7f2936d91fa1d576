#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// Answers SSDP searches (M-SEARCH on 239.255.255.250:1900) for a few fake devices, as a
// UPnP device would: a unicast "200 OK" with LOCATION, ST and USN for every announced
// type that the search target asks for ("ssdp:all", "upnp:rootdevice", the type itself
// or the device's "uuid:"). Made on a thread inside a test's network namespace, it
// listens there; it joins the multicast group on the given interface address.
class FakeSsdpResponder {
public:
    struct Announcement {
        std::string uuid;     // without "uuid:"
        std::string type;     // the device or service type announced
        std::string location; // description URL
        std::string usn;      // sent as it is when set (a Roku answers "uuid:roku:ecp:<serial>")
    };

    FakeSsdpResponder(const std::string& interfaceAddress, std::vector<Announcement> announcements);
    ~FakeSsdpResponder();
    FakeSsdpResponder(const FakeSsdpResponder&) = delete;
    FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    size_t searchesSeen() const { return searches_.load(); }
    // How many searches asked for exactly that target (ST).
    size_t searchesFor(const std::string& target) const;
    // Datagrams sent in answer to searches.
    size_t answersSent() const { return answers_.load(); }
    // Multicasts one NOTIFY per announcement to the group, as a device does when it comes
    // ("ssdp:alive", with its location) or goes ("ssdp:byebye").
    void notify(bool alive);

private:
    void loop();
    mutable std::mutex targetsMutex_;
    std::vector<std::string> targets_;
    void answer(const std::string& request, const void* from, unsigned fromLength);

    std::vector<Announcement> announcements_;
    std::string interfaceAddress_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> searches_{0};
    std::atomic<size_t> answers_{0};
    std::thread thread_;
};

} // namespace tavtest
