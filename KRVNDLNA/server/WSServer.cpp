/*
 * Keeps a library websocket server running for the television receivers and carries their messages
 * to device objects. Each start puts a new library server into server_, and reports of a start,
 * stop or failed listen count only when they come from that very object, so a replaced server can
 * finish unnoticed. Trusted loopback peers aside, a peer is checked twice: the registry must know
 * its address when it connects, and maySpeakFor compares that address with the target device
 * before a message reaches it. mutex_ guards server_, ipadress_ and webSockets_; library servers
 * are started and stopped, and texts sent, with it released.
 */
#include "KRVNDLNA/server/WSServer.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/server/KRVNWebSocket.h"
#include "KRVNDLNA/server/KRVNWebSocketServer.h"
#include "KRVNDLNA/server/WSReceiverDevice.h"
#include "KRVNDLNA/server/WSReceiverFinder.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "platform/UserDefaults.h"

#include <fmt/format.h>

using Family = WSReceiverDevice::Family;

namespace {

// Message texts go to the log as they came, cut to a sensible length.
std::string forLog(const std::string& text)
{
    // The limit counts bytes: a text of 2000 is logged whole, one of 2001 loses its last byte and
    // gains the ellipsis.
    constexpr size_t kLimit = 2000;
    return text.size() <= kLimit ? text : text.substr(0, kLimit) + "…";
}

// An absent or null member gives nullopt and leaves `malformed` alone; a member of another type,
// such as {"uuid": 5}, gives nullopt and sets it. The flag is never cleared here, so one flag can
// collect the outcome of several calls.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key, bool& malformed)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        malformed = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace

const std::shared_ptr<WSServer>& WSServer::sharedInstance()
{
    // The pointer is allocated and never deleted, so its reference is kept and the server is not
    // torn down among the other statics at exit.
    static const auto* instance = new std::shared_ptr<WSServer>(create(Options()));
    return *instance;
}

std::shared_ptr<WSServer> WSServer::create(Options options)
{
    std::shared_ptr<WSServer> server(new WSServer(std::move(options)));
    // init() can lead to start(), which calls weak_from_this(). That gives a usable pointer only
    // once a shared_ptr owns the object, so this call cannot move into the constructor.
    server->init();
    return server;
}

WSServer::WSServer(Options options)
    : options_(std::move(options)),
      registry_(options_.registry ? options_.registry : WSReceiverRegistry::onlyInstance()),
      port_(options_.minPort)
{
}

void WSServer::init()
{
    KRVNNotifications::RegisterObserver(this, KRVNNetworking::kWiFiIPAddressChangedNotification,
                                        [this](const platform::Notification& n) { didReceiveNotification(n); });
    _updateServerURLWithIPAddress(currentLANAddress());
}

WSServer::~WSServer()
{
    // Unregistering comes first so that no later address change calls into an object being
    // destroyed.
    KRVNNotifications::UnregisterObserver(this);
    std::shared_ptr<KRVNWebSocketServer> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
        webSockets_.clear();
    }
    if (server) {
        server->stop();
    }
}

std::optional<std::string> WSServer::currentLANAddress() const
{
    if (options_.lanAddress) {
        return options_.lanAddress();
    }
    return KRVNNetworking::instance().wifiIPAddress();
}

// ---- Life cycle ------------------------------------------------------------------------------

void WSServer::start()
{
    auto server = KRVNWebSocketServer::initWithHost(options_.bindAddress, static_cast<uint16_t>(port_.load()),
                                                    weak_from_this());
    {
        std::lock_guard lock(mutex_);
        // Stored before the library server starts, because its reports are dropped unless they
        // come from server_, and an early one must already match. Replacing the pointer does not
        // stop the former server; a caller that has one listening must stop it first.
        server_ = server;
    }
    server->start();
}

void WSServer::stop()
{
    started_.store(false);
    connectionEstablished_.store(false);
    std::shared_ptr<KRVNWebSocketServer> server;
    {
        std::lock_guard lock(mutex_);
        // With server_ still set, the coming stop report passes isCurrentServer. Were it cleared
        // here, serverDidStop would return early and a requested restart would never happen.
        server = server_; // kept until the next start replaces it
    }
    if (server) {
        KRVNLog(this, "WSServer: Stopping the server");
        server->stop();
    }
    const auto device = registry_->currentDevice();
    if (device && device->mrType() == KRVNMediaRendererTypeNativeApp && device->family() == Family::Samsung) {
        KRVNLog(this, "WSServer: Setting Socket Closed to WSDevice");
        device->wsServerSocketClosed();
    }
}

void WSServer::restartServer()
{
    KRVNLog(this, "restarting server");
    // Set before stop() so that the request is in place however soon the stop report arrives;
    // serverDidStop consumes it.
    startAfterStop_.store(true);
    stop();
}

void WSServer::handleFail(const boost::system::error_code& error)
{
    KRVNLog(this, "handleFail error {}", error.message());
    // serverDidStart sets this flag when it finds an LG device current, so until then a websocket
    // failure is only logged. After that, a restart still needs an LG device to be current with
    // its receiver application launched.
    if (!restartOnFail_.load()) {
        return;
    }
    const auto device = registry_->currentDevice();
    if (device && device->family() == Family::LG && device->isReceiverAppLaunched()) {
        restartServer();
    }
}

void WSServer::didReceiveNotification(const platform::Notification& notification)
{
    if (notification.name == KRVNNetworking::kWiFiIPAddressChangedNotification) {
        _updateServerURLWithIPAddress(currentLANAddress());
    }
}

void WSServer::_updateServerURLWithIPAddress(const std::optional<std::string>& address)
{
    if (!address || address->empty()) {
        return;
    }
    if (fmt::format("ws://{}:{}", *address, port_.load()) == serverURL()) {
        return;
    }
    std::shared_ptr<KRVNWebSocketServer> running;
    {
        std::lock_guard lock(mutex_);
        running = server_;
        ipadress_ = *address;
    }
    if (running && running->isListening()) {
        // Its stop report comes after the new server replaced it, and is ignored.
        running->stop();
    }
    started_.store(false);
    connectionEstablished_.store(false);
    port_.store(options_.minPort);
    KRVNLog(this, "New WSServer Adress: {}", serverURL());
    start();
}

// ---- Properties ------------------------------------------------------------------------------

std::string WSServer::serverURL() const
{
    return fmt::format("ws://{}:{}", ipadress(), port_.load());
}

std::string WSServer::ipadress() const
{
    std::lock_guard lock(mutex_);
    return ipadress_;
}

std::shared_ptr<KRVNWebSocketServer> WSServer::server() const
{
    std::lock_guard lock(mutex_);
    return server_;
}

std::shared_ptr<KRVNWebSocket> WSServer::socketForHost(const std::string& host) const
{
    // A device without an alternate host passes an empty string here, which must not match a
    // websocket whose peer address is empty.
    if (host.empty()) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // Walking the identifiers backwards reaches the latest websocket first. One that has closed
    // but is not yet erased by its close report is passed over, so an older open one from the same
    // address can still be found.
    for (auto it = webSockets_.rbegin(); it != webSockets_.rend(); ++it) {
        if (it->second->peerAddress() == host && it->second->isOpen()) {
            return it->second;
        }
    }
    return nullptr;
}

std::shared_ptr<KRVNWebSocket> WSServer::socketForDevice(const WSReceiverDevice& device) const
{
    if (auto socket = socketForHost(device.host())) {
        return socket;
    }
    return socketForHost(device.alternateHost());
}

std::shared_ptr<KRVNWebSocket> WSServer::socket() const
{
    const auto device = registry_->currentDevice();
    return device ? socketForDevice(*device) : nullptr;
}

bool WSServer::sendToDevice(const WSReceiverDevice& device, const std::string& text) const
{
    const auto socket = socketForDevice(device);
    if (!socket) {
        KRVNLog(this, "WARNING: the receiver application of {} has no websocket open", device.host());
        return false;
    }
    socket->send(text);
    return true;
}

nlohmann::json WSServer::appInformation()
{
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    return nlohmann::json{{"deviceType", defaults.stringForKey(KRVNSettingsKeys::kDeviceType)},
                          {"orientation", defaults.stringForKey(KRVNSettingsKeys::kOrientation)},
                          {"ABTestScenario", defaults.integerForKey(KRVNSettingsKeys::kABTestScenario)}};
}

// ---- The library's reports -------------------------------------------------------------------

bool WSServer::isCurrentServer(const Server& server) const
{
    std::lock_guard lock(mutex_);
    // The null test matters before the first start, when server_ is null too and a null argument
    // would compare equal.
    return server && server == server_;
}

void WSServer::serverDidStart(const Server& server)
{
    if (!isCurrentServer(server)) {
        return;
    }
    // The port bound (a search from port 0 lets the system choose; tests).
    port_.store(server->port());
    KRVNLog(this, "WSServer: Server did start… on port {}", server->port());
    // The port and this flag are set before the notification is posted, so an observer that reads
    // serverURL() or started() gets the values of the running server.
    started_.store(true);
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{kStartedNotification, std::static_pointer_cast<void>(shared_from_this()), {}});
    const auto device = registry_->currentDevice();
    if (!device) {
        return;
    }
    if (device->family() == Family::Samsung || device->family() == Family::FireTV) {
        if (auto ready = device->socketServerReady()) {
            ready();
        }
    } else if (device->family() == Family::LG) {
        restartOnFail_.store(true);
    }
}

void WSServer::serverDidStop(const Server& server)
{
    if (!isCurrentServer(server)) {
        return; // a server already replaced: its successor's flags stay
    }
    connectionEstablished_.store(false);
    started_.store(false);
    KRVNLog(this, "WSServer: Server did stop…");
    // exchange() reads and clears the request in one step, so one restart request gives one start
    // and a later plain stop() stays stopped.
    if (startAfterStop_.exchange(false)) {
        start();
    }
}

void WSServer::server(const Server& server, const boost::system::error_code& didFailWithError)
{
    if (!isCurrentServer(server)) {
        return;
    }
    KRVNLog(this, "WSServer: Server websocket did fail with error: {}", didFailWithError.message());
    connectionEstablished_.store(false);
    started_.store(false);
    // Each failure to listen moves up one port and makes a new library server for it. From 9001,
    // nine failures lead to 9010, and a failure there ends the search.
    if (port_.load() < options_.maxPort) {
        port_.fetch_add(1);
        start();
    } else {
        KRVNLog(this, "ERROR: no free port from {} to {}; the websocket server stays down", options_.minPort,
                options_.maxPort);
    }
}

bool WSServer::server(const Server& /*server*/, const KRVNWebSocketRequest& acceptWebSocketWithRequest)
{
    const auto& request = acceptWebSocketWithRequest;
    KRVNLog(this, "WSServer: Server should accept requgest: {} from {}:{}", forLog(request.target),
            request.peerAddress, request.peerPort);
    if (options_.trustLoopback && request.peerIsLoopback) {
        return true;
    }
    // This decides only who may connect; which device a peer may speak for is settled for each
    // message by maySpeakFor.
    if (registry_->isKnownHost(request.peerAddress)) {
        return true;
    }
    KRVNLog(this, "WARNING: refused a websocket from {}, which is no known device", request.peerAddress);
    return false;
}

void WSServer::server(const Server& server, const WebSocket& webSocketDidOpen)
{
    KRVNLog(this, "WSServer: Server websocket did open ({})", webSocketDidOpen->peerAddress());
    // A replaced server may still report a websocket it had accepted; closing it here keeps it out
    // of webSockets_. The check locks mutex_, which is not recursive, so it must come before the
    // lock below.
    if (!isCurrentServer(server)) {
        webSocketDidOpen->close();
        return;
    }
    // The flag stays set when websockets close again; a stop, a failed listen or an address change
    // clears it.
    connectionEstablished_.store(true);
    std::lock_guard lock(mutex_);
    webSockets_[webSocketDidOpen->identifier()] = webSocketDidOpen;
}

void WSServer::server(const Server& /*server*/, const WebSocket& webSocket, int didCloseWithCode,
                      const std::string& reason, bool wasClean)
{
    KRVNLog(this, "WSServer: Server websocket did close with code: {}, reason: {}, wasClean: {}", didCloseWithCode,
            forLog(reason), wasClean ? "YES" : "NO");
    std::lock_guard lock(mutex_);
    // Erasing an identifier that was never stored, as for a websocket turned away on opening, does
    // nothing.
    webSockets_.erase(webSocket->identifier());
}

void WSServer::server(const Server& /*server*/, const WebSocket& /*webSocket*/,
                      const boost::system::error_code& didFailWithError)
{
    KRVNLog(this, "WSServer: Server websocket did fail with error: {}", didFailWithError.message());
    handleFail(didFailWithError);
}

void WSServer::server(const Server& /*server*/, const WebSocket& webSocket, const std::string& didReceiveMessage,
                      bool isText)
{
    if (!isText) {
        return;
    }
    routeMessage(webSocket, didReceiveMessage);
}

// ---- Routing ---------------------------------------------------------------------------------

bool WSServer::maySpeakFor(const KRVNWebSocket& webSocket, const WSReceiverDevice& device) const
{
    if (options_.trustLoopback && webSocket.peerIsLoopback()) {
        return true;
    }
    const std::string& peer = webSocket.peerAddress();
    // An empty peer address must not reach the comparison below, where it would equal the
    // alternate host of a device that has none.
    if (peer.empty()) {
        return false;
    }
    if (device.host() == peer || device.alternateHost() == peer) {
        return true;
    }
    KRVNLog(this, "WARNING: {} spoke for the device at {}; the message is dropped", peer, device.host());
    return false;
}

void WSServer::routeMessage(const WebSocket& webSocket, const std::string& text)
{
    // The ping is bare text, so it is answered before the JSON check, which would drop it.
    if (text == "__ping__") {
        webSocket->send("__pong__");
        return;
    }
    const nlohmann::json json = KRVNJSON::parse(text);
    if (json.is_discarded() || !json.is_object()) {
        KRVNLog(this, "WARNING: WSServer: a message from {} is no JSON object and is dropped: {}",
                webSocket->peerAddress(), forLog(text));
        return;
    }
    bool malformed = false;
    const auto uuid = textMember(json, "uuid", malformed);
    const auto host = textMember(json, "host", malformed);
    if (malformed) {
        KRVNLog(this, "WARNING: WSServer: a message from {} names its device with no text and is dropped: {}",
                webSocket->peerAddress(), forLog(text));
        return;
    }
    const auto messageMember = json.find("message");
    // A missing "message" becomes JSON null. The branch for the current device's own uuid or host
    // tests for that and stops; the other branches hand the null on to processMessage.
    const nlohmann::json message = messageMember == json.end() ? nlohmann::json() : *messageMember;
    const auto current = registry_->currentDevice();

    // One of three branches is taken: a current native application device, else a uuid, else a
    // current Fire TV. While a native application is current, the uuid is not looked up among
    // other devices. The host step at the end runs as well, unless the Fire TV uuid lookup has
    // returned.
    if (current && current->mrType() == KRVNMediaRendererTypeNativeApp) {
        if (uuid && (*uuid == current->uuid() || *uuid == current->host())) {
            if (messageMember == json.end()) {
                KRVNLog(this, "WSServer: Message does not contain parseble content [{}]", forLog(text));
            } else if (maySpeakFor(*webSocket, *current)) {
                if (current->family() == Family::Samsung) {
                    KRVNLog(this, "WSServer: Message from receiver app {}", forLog(text));
                    current->processMessage(message);
                } else if (current->family() == Family::LG) {
                    current->processMessage(message);
                }
            }
        } else if (current->family() == Family::LG && uuid) {
            KRVNLog(this, "WSServer: Message from receiver app [{}]", forLog(text));
            // value() throws on anything but an object, hence the is_object() test; a missing
            // member falls back to null, which equals neither text.
            const bool init = message.is_object() && message.value("status", nlohmann::json()) == "none" &&
                              message.value("msg", nlohmann::json()) == "init";
            if (current->alternateHost().empty() && init) {
                // The second address must be the one the receiver speaks from.
                const bool own = (options_.trustLoopback && webSocket->peerIsLoopback()) ||
                                 *uuid == webSocket->peerAddress();
                if (own) {
                    current->setAlternateHost(*uuid);
                } else {
                    KRVNLog(this, "WARNING: {} claimed the address {}; it is not taken as the device's second address",
                            webSocket->peerAddress(), *uuid);
                }
            }
            if (current->alternateHost() == *uuid && maySpeakFor(*webSocket, *current)) {
                current->processMessage(message);
            }
        }
    } else if (uuid) {
        if (const auto finder = registry_->finder(Family::LG)) {
            // The LG finder is asked by host, so the uuid member is read as an address here.
            if (const auto device = finder->deviceWithHost(*uuid); device && maySpeakFor(*webSocket, *device)) {
                // An inactive device is reported to its finder; an active one is made current only
                // when no device is. Both happen before the message is processed.
                if (!device->isActive()) {
                    KRVNLog(this, "Got message from device {}", *uuid);
                    finder->deviceDidBecomeActive(device);
                } else if (!current) {
                    registry_->setCurrentDeviceWithUUID(device->uuid(), false);
                    KRVNLog(this, "current media renderer is nil but found the intended target");
                }
                device->processMessage(message);
            }
        }
        // This lookup runs even when an LG device has taken the message. A match returns, so a
        // message naming one Fire TV by both uuid and host is not processed twice.
        const auto fireTV = registry_->finder(Family::FireTV);
        const auto device = fireTV ? fireTV->deviceWithUUID(*uuid) : nullptr;
        if (device && maySpeakFor(*webSocket, *device)) {
            device->processMessage(message);
            return;
        }
        KRVNLog(this, "no FireTVDevice with UUID");
    } else if (current && current->family() == Family::FireTV) {
        KRVNLog(this, "WSServer: Message from receiver app [{}]", forLog(text));
        if (maySpeakFor(*webSocket, *current)) {
            // Without a uuid, the current Fire TV is answered with the application information;
            // the message content itself goes on only through the host step below.
            current->sendAppInformationUpdate(appInformation());
        }
    }

    if (host) {
        KRVNLog(this, "received message with host {}", *host);
        const auto fireTV = registry_->finder(Family::FireTV);
        const auto device = fireTV ? fireTV->deviceWithHost(*host) : nullptr;
        if (!device) {
            KRVNLog(this, "no ftv dev");
        } else if (maySpeakFor(*webSocket, *device)) {
            device->processMessage(message);
        }
    }
}
