#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/Opencast/OCDevice.h"
#include "KRVNDLNA/Opencast/OCError.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

class OCCastChannel;
class OCDeviceManagerDelegate;

// The Cast v2 connection to one Cast device: TLS over TCP to the device's address and
// port, carrying frames of a 4-byte big-endian length and one serialised CastMessage.
// It keeps one channel per namespace, hands every incoming text message to the channel of
// its namespace, writes the text messages that channels send, and issues the receiver
// platform's requests (launch and stop an application, volume, status) through the
// receiver channel.
//
// All network work runs on the connection's work queue, a strand of the network thread:
// the set-up, every read and write, and the reports of its events. Sends may be made from
// any thread; they are queued there and written whole, in the order they were made, while
// the connection is up (before that, and after it ended, they are dropped).
//
// TLS 1.2 or newer is offered. The device's certificate is self-signed and renewed by the
// device every day or two, so it is not validated; its SHA-256 fingerprint is recorded per
// device (its identifier when known, else its address and port) and a change is logged
// with both fingerprints, never refused.
//
// On connection the first frames are {"type":"PING"} on the heartbeat namespace and
// {"type":"CONNECT"} on the connection namespace, then the delegate hears
// deviceManagerDidConnect. A failure (a connection or TLS error, no connection within
// kConnectTimeout, a frame announcing more than 64 KiB) closes the connection and is
// reported with the error domain "stream", code 8; the device's end of the stream closes
// it and is reported without an error. Dropping the last reference closes the connection.
class OCDeviceManager : public std::enable_shared_from_this<OCDeviceManager> {
public:
    using Work = std::function<void()>;

    static constexpr const char* kWorkQueueName = "OpenCast Device Manager";
    static constexpr std::chrono::seconds kConnectTimeout{10};
    // How long closing waits for the frames queued before it to be written.
    static constexpr std::chrono::seconds kDrainLimit{2};
    // The settings suite holding the certificate fingerprints of Cast devices.
    static constexpr const char* kCertificateSuite = KRVNSettingsKeys::kCastDeviceCertificatesSuite;
    static constexpr const char* kStreamErrorDomain = "stream";
    static constexpr int kStreamErrorCode = 8;

    // A connection to the device on the network thread; the client package name is not kept.
    static std::shared_ptr<OCDeviceManager> initWithDevice(std::shared_ptr<OCDevice> device,
                                                           const std::string& clientPackageName);
    // The same on another io_context.
    static std::shared_ptr<OCDeviceManager> initWithDevice(std::shared_ptr<OCDevice> device,
                                                           const std::string& clientPackageName,
                                                           boost::asio::io_context& context);
    ~OCDeviceManager();
    OCDeviceManager(const OCDeviceManager&) = delete;
    OCDeviceManager& operator=(const OCDeviceManager&) = delete;

    const std::shared_ptr<OCDevice>& device() const { return device_; }
    std::shared_ptr<OCDeviceManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate);
    // The connection is up (frames are written).
    bool connected() const;

    // Opens the connection (once per manager; later calls are logged and ignored).
    void connect();
    // Closes the connection (queued behind the work already waiting) and reports
    // deviceManagerDidDisconnectWithError at once, on the caller's thread.
    void disconnect();
    // Closes the connection, queued behind the work already waiting: the frames sent before
    // are written first (within kDrainLimit), later sends are dropped.
    void stopAll();

    // Queues one text message from "sender-0" to "receiver-0". True once queued, whatever
    // becomes of it.
    bool sendTextMessage(const std::string& text, const std::string& protocolNamespace);
    bool sendTextMessage(const std::string& text, const std::string& protocolNamespace, const std::string& sourceId,
                         const std::string& destinationId);

    // Stores the channel under its namespace, makes this its connection and calls its
    // didConnect. False when that namespace already has a channel (nothing changes).
    bool addChannel(const std::shared_ptr<OCCastChannel>& channel);
    // Removes the channel stored under the channel's namespace, calls didDisconnect on the
    // given channel and clears its connection. False when none is stored there.
    bool removeChannel(const std::shared_ptr<OCCastChannel>& channel);
    std::shared_ptr<OCCastChannel> channelForNamespace(const std::string& protocolNamespace) const;

    // Receiver-platform requests, sent by the receiver channel (false without one). LAUNCH
    // and STOP take their request id from the heartbeat channel's counter (false without it).
    bool launchApplication(const std::string& applicationId);
    bool stopApplication();
    bool stopApplicationWithSessionID(const std::string& sessionId);
    bool setVolume(float level);
    bool setMuted(bool muted);
    bool requestDeviceStatus();

    // Adds the heartbeat channel (which sends the first PING).
    void prepareBaseChannels();

    // The object as compact JSON text; none when it cannot be written (text that is not UTF-8).
    static std::optional<std::string> convert2Json(const nlohmann::json& object);
    // The serialised CastMessage of a text message: protocol version 0, the ids and the
    // namespace, payload type 0 and the text.
    static std::string serializeTextMessage(const std::string& text, const std::string& protocolNamespace,
                                            const std::string& sourceId, const std::string& destinationId);

    // Runs the work on the work queue; executeWorkAndWait also waits until it has run
    // (at once on the work queue itself) and answers false when it could not run.
    void executeWork(Work work);
    bool executeWorkAndWait(Work work);
    // Runs the work on the work queue after the delay, unless the connection is dropped first.
    void executeWorkAfter(std::chrono::nanoseconds delay, Work work);
    bool isWorkQueueCurrent() const;

private:
    struct Link;

    OCDeviceManager(std::shared_ptr<OCDevice> device, boost::asio::io_context& context);
    bool sendPlatformRequest(nlohmann::json request, bool numbered);

    const std::shared_ptr<OCDevice> device_;
    std::shared_ptr<Link> link_;
    mutable std::mutex mutex_;
    std::weak_ptr<OCDeviceManagerDelegate> delegate_;
    std::map<std::string, std::shared_ptr<OCCastChannel>> channels_;
};
