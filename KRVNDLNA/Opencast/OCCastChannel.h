#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class OCDeviceManager;

// The endpoint of one Cast namespace on one connection: it knows its namespace and the
// source and destination ids of its messages, sends text through the connection that
// carries it and hands out request ids. The connection calls three hooks: when the
// channel is added, when it is removed, and with each incoming text of the namespace.
//
// The connection owns its channels; a channel refers back to it only weakly. Sends may
// come from any thread; the hooks run where the connection calls them (its work queue).
class OCCastChannel {
public:
    // A channel on the namespace, from "sender-0" to "receiver-0", request ids from 1.
    explicit OCCastChannel(std::string protocolNamespace);
    virtual ~OCCastChannel();
    OCCastChannel(const OCCastChannel&) = delete;
    OCCastChannel& operator=(const OCCastChannel&) = delete;

    const std::string& protocolNamespace() const { return protocolNamespace_; }
    std::string sourceId() const;
    void setSourceId(std::string value);
    std::string destinationId() const;
    void setDestinationId(std::string value);
    // The connection carrying the channel; null while it has none.
    std::shared_ptr<OCDeviceManager> deviceManager() const;
    void setDeviceManager(std::weak_ptr<OCDeviceManager> manager);

    int64_t nextRequestID() const { return nextRequestID_.load(); }
    void setNextRequestID(int64_t value) { nextRequestID_.store(value); }
    // The next request id (1, 2, 3 … per channel).
    int64_t generateRequestID();
    // The same, as the number of a JSON "requestId".
    nlohmann::json generateRequestNumber();

    // Sends the text on the channel's namespace with its ids. True once queued on the
    // connection; false when the channel has no connection.
    bool sendTextMessage(const std::string& text);

    // Hooks, called by the connection; the base class does nothing.
    virtual void didConnect();
    virtual void didDisconnect();
    virtual void didReceiveTextMessage(const std::string& text);

private:
    const std::string protocolNamespace_;
    mutable std::mutex mutex_;
    std::string sourceId_;
    std::string destinationId_;
    std::weak_ptr<OCDeviceManager> deviceManager_;
    std::atomic<int64_t> nextRequestID_{1};
};
