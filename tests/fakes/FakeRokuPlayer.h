#pragma once

#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/RealTimeWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// A Roku player for tests, after the public External Control Protocol: ECP on
// <address>:8060 ("/" the device description, "query/apps" the channel list, POST
// "launch/<channel>?..." recorded and answered 200), and the receiver channel's command
// socket on <address>:54321, which records what it is sent and sends what the test
// scripts. Give each test its own 127.0.0.x (or the rig's television address).
class FakeRokuPlayer {
public:
    struct Identity {
        std::string serial = "YN00H5555555";
        std::string friendlyName = "Living Room Roku";
        std::string modelName = "Roku Ultra";
        std::string modelNumber = "4800X";
        std::string channelStoreID = "581734";
        std::string channelID = "581734"; // the id the player lists the channel under
    };
    // How "query/apps" is answered.
    enum class Access {
        Full,    // the channel list
        Limited, // 403, as a player whose control by network is limited
        Silent,  // never answered
        Dropped, // the connection closed without an answer
        Down,    // ECP refuses connections
    };

    FakeRokuPlayer(const std::string& address, Identity identity);
    explicit FakeRokuPlayer(const std::string& address) : FakeRokuPlayer(address, Identity{}) {}
    ~FakeRokuPlayer();

    bool ok() const { return ecp_ && ecp_->listening() && channelBound_; }
    const Identity& identity() const { return identity_; }
    const std::string& address() const { return address_; }
    std::string ecpBase() const { return "http://" + address_ + ":8060/"; }
    std::string uuid() const { return "roku:ecp:" + identity_.serial; }

    // --- ECP ---
    void setAccess(Access access);
    void setChannelInstalled(bool installed);
    // Whether an install request ("launch/11") installs the channel at once.
    void setInstallOnRequest(bool installs);
    std::vector<FakeUPnPDevice::Request> requests() { return ecp_->requests(); }
    std::vector<std::string> launches(); // paths of the POSTs to "launch/…", in order
    size_t channelListRequests() { return ecp_->countRequests("GET", "/query/apps"); }
    // Called on the server's thread for each ECP request as it arrives (method, path).
    void setRequestObserver(std::function<void(const std::string&, const std::string&)> observer);
    bool waitForLaunches(size_t n, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit);
    // The stream URL of the latest launch of the channel (its "url" parameter, unescaped).
    std::optional<std::string> launchedStreamURL();

    // --- Command socket ---
    // Accepting connections, or refusing them (the channel does not run).
    void setChannelListening(bool listening);
    // Reading what the sender writes, or leaving it in the socket (a channel that hangs).
    void setChannelReading(bool reading) { reading_ = reading; }
    size_t connectionsAccepted() const { return accepted_.load(); }
    // Everything the channel was sent, all connections in order, and its length (cheap to ask
    // often while much arrives).
    std::string received() const;
    size_t receivedBytes() const;
    bool waitForReceived(const std::string& text, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit) const;
    // Bytes to every connected client, as they are (the test adds "\n" where it wants one).
    void send(const std::string& bytes);
    bool waitForConnection(std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit) const;
    // Closes every open connection.
    void disconnect();

private:
    FakeUPnPDevice::Answer answerECP(const FakeUPnPDevice::Request& request);
    std::string description() const;
    std::string channelList() const;
    void openListener();
    void loop();

    const std::string address_;
    const Identity identity_;
    std::unique_ptr<FakeUPnPDevice> ecp_;
    mutable std::mutex mutex_;
    Access access_ = Access::Full;
    bool channelInstalled_ = true;
    bool installOnRequest_ = false;
    std::function<void(const std::string&, const std::string&)> observer_;
    int listenFd_ = -1;
    bool channelBound_ = false; // the command socket's port was free at the start
    std::vector<int> clients_;
    std::string received_;
    std::atomic<size_t> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::thread thread_;
};

} // namespace tavtest
