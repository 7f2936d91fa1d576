/*
 * Keeps a websocket connection to the relay service, records the players that its messages
 * announce, and passes playback calls on to them. Incoming text runs from
 * webSocketDidReceiveMessage through processStringMessage to parseReceivedData on queue_; outgoing
 * JSON runs from sendMesageDict to sendMessageString, which waits at the connection's gate for the
 * socket to open. Work that may wait there goes to workQueue_, leaving queue_ free to report the
 * opening. connectionMutex_ guards the current connection and devicesMutex_ the player map;
 * neither is held during a wait for the gate or for the main thread.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONSendGate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/AsioMainLoop.h"
#include "platform/Bundle.h"
#include "platform/JsonText.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialisation.
std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

OONFinder::Options& instanceOptions()
{
    static OONFinder::Options options;
    return options;
}

// The loop the streamers' pacing timers run on: a real-time loop on a thread of its own,
// for the whole run.
platform::MainLoop& relayPacingLoop()
{
    // The initialiser runs once even when several threads arrive together. The loop is never
    // deleted, because the detached thread and the streamers' timers may use it until the process
    // ends.
    static platform::AsioMainLoop* loop = [] {
        auto* made = new platform::AsioMainLoop();
        std::thread([made] {
            // Linux accepts at most 15 characters for a thread name and refuses a longer one.
            pthread_setname_np(pthread_self(), "OONPacing");
            made->run();
        }).detach();
        return made;
    }();
    return *loop;
}

bool hasRole(const nlohmann::json& peer, const char* role)
{
    if (!peer.is_object()) {
        return false;
    }
    // Absent roles, or roles that are no array, count as not having the role; elements that are
    // not text simply never match.
    const auto roles = peer.find("roles");
    return roles != peer.end() && roles->is_array() &&
           std::any_of(roles->begin(), roles->end(), [&](const nlohmann::json& r) { return r == role; });
}

// A message's text for the log, cut to a sensible length.
std::string forLog(const std::string& text)
{
    constexpr size_t kLimit = 2000;
    // The limit counts bytes: 2000 pass unchanged, 2001 are cut to 2000 and marked with the
    // ellipsis.
    return text.size() <= kLimit ? text : text.substr(0, kLimit) + "…";
}

} // namespace

// ---------------------------------------------------------------------------------------
// Creation

std::shared_ptr<OONFinder> OONFinder::onlyInstance()
{
    // Held through the creation, so two first callers cannot build two finders. Nothing that
    // create() runs on this thread may call onlyInstance or the option functions, as the mutex is
    // not recursive.
    std::lock_guard lock(instanceMutex());
    // Kept for the whole run: devices, streamers and the connection may call back at exit.
    static std::shared_ptr<OONFinder>* instance = nullptr;
    if (!instance) {
        instance = new std::shared_ptr<OONFinder>(create(instanceOptions()));
    }
    return *instance;
}

void OONFinder::setOnlyInstanceOptions(Options options)
{
    std::lock_guard lock(instanceMutex());
    // The options are copied when the instance is made; setting them later does not change an
    // instance that exists.
    instanceOptions() = std::move(options);
}

OONFinder::Options OONFinder::onlyInstanceOptions()
{
    std::lock_guard lock(instanceMutex());
    return instanceOptions();
}

std::shared_ptr<OONFinder> OONFinder::create(Options options)
{
    std::shared_ptr<OONFinder> finder(new OONFinder(std::move(options)));
    // Start is separate from the constructor because it hands out weak_from_this(), which is empty
    // until a shared_ptr owns the object.
    finder->start();
    return finder;
}

namespace {

// The callback queue, shared with the websocket client. A queue cannot be destroyed by a
// task of its own: when the last holder lets go there, another thread ends it once that
// task has returned.
std::shared_ptr<platform::SerialQueue> makeCallbackQueue(const char* label)
{
    return std::shared_ptr<platform::SerialQueue>(new platform::SerialQueue(label), [](platform::SerialQueue* queue) {
        if (queue->isCurrent()) {
            // The raw pointer is handed to the thread, which becomes its sole owner and deletes
            // the queue.
            std::thread([queue] { delete queue; }).detach();
        } else {
            delete queue;
        }
    });
}

} // namespace

OONFinder::OONFinder(Options options)
    : options_(std::move(options)), queue_(makeCallbackQueue(kQueueLabel)),
      workQueue_(std::make_unique<platform::SerialQueue>("OONFinder work"))
{
}

OONFinder::~OONFinder()
{
    disconnectWS();
    // Work tasks hold the finder through weak.lock(), so the last reference may be let go inside
    // one of them. The queue then moves to another thread, which can end it after the task
    // returns.
    if (workQueue_->isCurrent()) {
        std::thread([queue = std::move(workQueue_)]() mutable { queue.reset(); }).detach();
    } else {
        workQueue_->stop();
    }
    // On its own thread the callback queue is ended by its deleter, from another thread.
    if (!queue_->isCurrent()) {
        queue_->stop();
    }
}

void OONFinder::start()
{
    // The connection is made first so that the joins below have one to wait on; a send without any
    // connection fails at once.
    setupInitialConnection();
    // Set before any join is queued, because connectToDeviceWithSessionID reads it to decide
    // whether to record the session. An empty function counts as not being an extension.
    isExtension_ = options_.isExtension && options_.isExtension();
    if (isExtension_) {
        // The joins wait for the connection: not on the caller's thread.
        workQueue_->async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->connectToPreviousSessions();
            }
        });
    } else {
        // Besides forgetting old sessions, this writes the empty array that rememberSessionID
        // needs before it will record anything.
        clearPreviousSessionIDs();
    }
}

platform::UserDefaults& OONFinder::sharedSettings() const
{
    // The sessions recorded by the application are read back by the extension, so both must
    // resolve to the same settings.
    if (options_.sharedSettings) {
        return *options_.sharedSettings;
    }
    return platform::UserDefaults::suite(platform::Bundle::infoString("SettingsGroupID").value_or(KRVNSettingsKeys::kAppGroupSuite));
}

std::string OONFinder::relayAddress() const
{
    // An address in the options wins over the stored setting, and the built-in one is used when
    // both are empty.
    if (!options_.relayAddress.empty()) {
        return options_.relayAddress;
    }
    const std::string stored = platform::UserDefaults::standardUserDefaults().stringForKey(kRelayServiceKey);
    return stored.empty() ? kDefaultRelayService : stored;
}

// ---------------------------------------------------------------------------------------
// The connection

void OONFinder::setupInitialConnection()
{
    // Each connection pairs a socket with a gate of its own, so a late report from an old socket
    // cannot open or close the gate of a new one.
    auto connection = std::make_shared<Connection>();
    connection->sem = std::make_shared<OONSendGate>();
    KRVNWebSocketClient::Options socket;
    socket.url = relayAddress();
    socket.caFile = options_.caFile;
    socket.openTimeout = options_.openTimeout;
    // The socket is given only a weak reference to the finder, and shares the queue on which it
    // reports.
    connection->socket = KRVNWebSocketClient::create(socket, weak_from_this(), queue_);
    {
        std::lock_guard lock(connectionMutex_);
        // Published before open() is called: a report from a socket that is not the current one is
        // ignored, so an opening reported earlier would leave the gate shut.
        connection_ = connection;
    }
    KRVNLog(this, "Connecting to the relay service at {}", socket.url);
    connection->socket->open();
}

void OONFinder::disconnectWS()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        connection = connection_;
    }
    if (!connection) {
        return;
    }
    // The gate closes before the socket, so that senders are turned away before the connection
    // under them ends. connection_ stays set, and later sends get the closed outcome rather than
    // finding no connection.
    connection->sem->close();
    // An open socket is closed in the regular way; one that is still connecting, or has already
    // ended, is aborted.
    if (connection->socket->isOpen()) {
        connection->socket->close();
    } else {
        connection->socket->abort();
    }
}

bool OONFinder::isCurrent(const std::shared_ptr<KRVNWebSocketClient>& client) const
{
    // Compared by identity: a replaced socket with the same address is still not the current one.
    std::lock_guard lock(connectionMutex_);
    return connection_ && connection_->socket == client;
}

void OONFinder::webSocketDidOpen(const std::shared_ptr<KRVNWebSocketClient>& client)
{
    platform::SystemLog::write("OON: The websocket handshake completed and is now open!");
    std::lock_guard lock(connectionMutex_);
    // Opening the gate lets through the senders that wait in sendMessageString. Only the current
    // socket's report may do this.
    if (connection_ && connection_->socket == client) {
        connection_->sem->open();
    }
}

void OONFinder::webSocketDidFail(const std::shared_ptr<KRVNWebSocketClient>& client, const std::string& error)
{
    platform::SystemLog::write("OON: The websocket handshake/connection failed with an error: " + error);
    std::lock_guard lock(connectionMutex_);
    if (connection_ && connection_->socket == client) {
        // Senders waiting for the opening are turned away now instead of waiting out their limit.
        // No new connection is started here.
        connection_->sem->close();
    }
}

void OONFinder::webSocketDidClose(const std::shared_ptr<KRVNWebSocketClient>& client, int code,
                                  const std::string& reason, bool wasClean)
{
    platform::SystemLog::write(fmt::format("OON: The websocket closed with code: {}, reason: {}, wasClean: {}", code,
                                           reason, wasClean ? "YES" : "NO"));
    std::lock_guard lock(connectionMutex_);
    if (connection_ && connection_->socket == client) {
        connection_->sem->close();
    }
}

// ---------------------------------------------------------------------------------------
// Sending

bool OONFinder::sendMesageDict(const nlohmann::json& message)
{
    // Success here means only that the text was handed to the connection, not that the peer
    // received it.
    std::string text;
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        text = message.dump();
    } catch (const nlohmann::json::exception& error) {
        KRVNLog(this, "ERROR: OON: a relay message could not be written as JSON: {}", error.what());
        return false;
    }
    return sendMessageString(text);
}

bool OONFinder::sendMessageString(const std::string& text)
{
    // The connection is copied out and the lock released before the wait. webSocketDidOpen takes
    // the same lock to open the gate, so waiting with it held would keep the gate shut until the
    // limit ran out.
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        connection = connection_;
    }
    if (!connection) {
        return false;
    }
    // The connection's reports arrive on the finder's queue: a send made there cannot wait
    // for the opening that the queue has yet to report.
    const auto limit = queue_->isCurrent() && !connection->sem->isOpen()
                           ? std::chrono::milliseconds(0)
                           : options_.sendOpenWait;
    bool handedOver = false;
    // The outcome says whether the gate let the sender through; handedOver says whether the socket
    // then took the text. Both are needed, since the socket may end after the gate has opened.
    const auto outcome = connection->sem->pass(limit, [&] { handedOver = connection->socket->send(text); });
    switch (outcome) {
    case OONSendGate::Outcome::Sent:
        if (!handedOver) {
            KRVNLog(this, "ERROR: OON: the relay connection ended; a message was not sent");
        }
        return handedOver;
    case OONSendGate::Outcome::Closed: {
        std::lock_guard lock(connectionMutex_);
        // Logged once per connection, as streamers would otherwise repeat it for every piece. A
        // new connection starts with the flag unset.
        if (!connection->dropLogged) {
            connection->dropLogged = true;
            KRVNLog(this, "ERROR: OON: the relay connection failed or closed; relay messages are not sent until it is "
                          "opened again");
        }
        return false;
    }
    case OONSendGate::Outcome::TimedOut:
        KRVNLog(this, "ERROR: OON: the relay connection did not open within {} ms; a message was not sent",
                limit.count());
        return false;
    }
    return false;
}

size_t OONFinder::sendersWaiting() const
{
    std::lock_guard lock(connectionMutex_);
    return connection_ ? connection_->sem->waiting() : 0;
}

// ---------------------------------------------------------------------------------------
// Sessions

void OONFinder::connectToDeviceWithSessionID(const std::string& sessionID)
{
    KRVNLog(this, "connectToDeviceWithSessionID {}", sessionID);
    // The inner list of two words becomes a JSON array, because its elements are not key and value
    // pairs; the outer lists become objects.
    sendMesageDict(nlohmann::json{{"action", "connect"},
                                  {"message", {{"session", sessionID}, {"roles", {"observer", "sender"}}}}});
    // The extension replays the recorded list through this same method; recording here too would
    // add each session again on every start.
    if (!isExtension_) {
        rememberSessionID(sessionID);
    }
}

void OONFinder::requestNearbySessionsIDs()
{
    sendMesageDict(nlohmann::json{{"action", "scan"}});
}

void OONFinder::clearPreviousSessionIDs()
{
    sharedSettings().setObject(kSessionsKey, nlohmann::json::array());
}

void OONFinder::connectToPreviousSessions()
{
    const nlohmann::json stored = sharedSettings().objectForKey(kSessionsKey);
    if (!stored.is_array()) {
        return;
    }
    for (const auto& sessionID : stored) {
        // Entries that are not text are skipped and the rest are still joined. Each join may wait
        // for the connection, which is why start() runs this on the work queue.
        if (sessionID.is_string()) {
            connectToDeviceWithSessionID(sessionID.get<std::string>());
        }
    }
}

void OONFinder::rememberSessionID(const std::string& sessionID)
{
    // Joins on several threads record one after the other: none is lost.
    static std::mutex recording;
    std::lock_guard lock(recording);
    auto& settings = sharedSettings();
    nlohmann::json stored = settings.objectForKey(kSessionsKey);
    // Without a stored array nothing is recorded, and none is created here.
    if (!stored.is_array()) {
        return;
    }
    // Appended without a check for duplicates: joining "a" twice stores ["a","a"].
    stored.push_back(sessionID);
    settings.setObject(kSessionsKey, std::move(stored));
}

// ---------------------------------------------------------------------------------------
// Receiving

void OONFinder::webSocketDidReceiveMessage(const std::shared_ptr<KRVNWebSocketClient>& client,
                                           const std::string& text)
{
    if (!isCurrent(client)) {
        return; // a connection that stopAll replaced
    }
    processStringMessage(text);
}

void OONFinder::processStringMessage(const std::string& text)
{
    const nlohmann::json message = KRVNJSON::parse(text);
    // A failed parse is reported as a discarded value; such text is logged and goes no further.
    if (message.is_discarded()) {
        platform::SystemLog::write("OON: String Received: " + forLog(text));
        return;
    }
    platform::SystemLog::write("OON: JSON Received: " + forLog(text));
    parseReceivedData(message);
}

void OONFinder::parseReceivedData(const nlohmann::json& message)
{
    // The sections below are separate tests, not alternatives: one message may pass several, and
    // they run in the order written.
    if (!message.is_object()) {
        return;
    }
    const auto contentType = OONDevice::textOf(message, "contenttype");
    const auto peer = OONDevice::textOf(message, "peer");

    // 1. A player's properties.
    if (contentType == "INFORESPONSE") {
        const Device device = peer ? deviceForRemoteID(*peer) : nullptr;
        const auto content = message.find("content");
        if (!device) {
            KRVNLog(this, "We did not find a device associated with: {}",
                    content == message.end() ? std::string("(null)") : forLog(platform::JsonText::dump(*content)));
        } else {
            // The content is expected to be JSON text inside the message. Anything else leaves an
            // empty object, with which setProperties changes no field but still renews the
            // streamer.
            nlohmann::json properties = nlohmann::json::object();
            if (content != message.end() && content->is_string()) {
                nlohmann::json parsed = KRVNJSON::parse(content->get<std::string>());
                if (parsed.is_object()) {
                    properties = std::move(parsed);
                }
            }
            device->setProperties(properties);
            // After setProperties, because alias() is worked out from the manufacturer and the
            // CMAF flag just stored.
            device->setAlias(device->alias());
            // Tested on this answer, not on the stored flag: an answer without the key also leads
            // to the offer.
            if (OONDevice::textOf(properties, "localnetwork") != "yes") {
                addMediaRenderer(device);
            }
            const auto registries = KRVNDriverRegistries::current();
            // Exact text from this answer; the driver registry gets the player in addition to the
            // renderer list, even when the local network test kept it off that list.
            if (OONDevice::textOf(properties, "manufacturer") == "LG") {
                registries->lgAddDeviceFromOON(device);
            }
            if (OONDevice::textOf(properties, "modelName") == kFireTVModelName) {
                registries->fireTVAddDeviceFromOON(device);
            }
        }
    }

    // 2. The players of a session.
    const auto sessionID = OONDevice::textOf(message, "SESSION_ID");
    if (const auto peers = message.find("PEERS"); peers != message.end() && peers->is_array() && sessionID) {
        for (const auto& element : *peers) {
            const auto connection = OONDevice::textOf(element, "connection");
            if (connection && hasRole(element, "player")) {
                // The property request may leave before the player is recorded, but an answer
                // arriving on the finder's queue is handled only after this message is done, when
                // the player can be found.
                foundNewDevice(makeDevice(*connection, *sessionID));
            }
        }
    }

    // 3. One peer of a session: a player, or a proxy that takes the stream for its player.
    if (const auto one = message.find("PEER"); one != message.end() && one->is_object() && sessionID) {
        const auto connection = OONDevice::textOf(*one, "connection");
        if (connection && hasRole(*one, "player")) {
            foundNewDevice(makeDevice(*connection, *sessionID));
        }
        // Tested after the player role, so that a peer with both roles is recorded first and can
        // then be found by its session.
        if (connection && hasRole(*one, "playerproxy")) {
            if (const Device device = deviceWithSessionID(*sessionID)) {
                // The proxy's own connection identifier becomes the address for the stream;
                // commands still go to the player.
                device->sendVideoToProxy(*connection);
            } else {
                KRVNLog(this, "Unable to find a player to proxy for session: {}", *sessionID);
            }
        }
    }

    // 4. A peer left.
    if (const auto lost = OONDevice::textOf(message, "LOST_CONNECTION")) {
        // The identifier may belong to a player, to a proxy, or to neither. lostDevice accepts
        // null, and the proxy lookup runs in each case.
        lostDevice(deviceForRemoteID(*lost));
        if (const Device proxied = deviceWithProxyID(*lost)) {
            proxied->sendVideoToProxy(std::nullopt);
        }
    }

    // 5. A player's playback state.
    if (contentType == "PLAYBACKSTATE") {
        const Device device = peer ? deviceForRemoteID(*peer) : nullptr;
        nlohmann::json content = message.value("content", nlohmann::json());
        // Accepted both as an object and as JSON text; text that does not parse fails the object
        // test below.
        if (content.is_string()) {
            content = KRVNJSON::parse(content.get<std::string>());
        }
        if (!device) {
            KRVNLog(this, "WARNING: OON: a playback state came from {}, which is no known player",
                    peer.value_or("(no peer)"));
        } else if (!content.is_object()) {
            // The peer is certain to be present here, since a device was found by it.
            KRVNLog(this, "WARNING: OON: the playback state of {} is no JSON object; it is ignored", *peer);
        } else {
            device->parsePlaybackState(content);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Devices

OONFinder::Device OONFinder::makeDevice(const std::string& remoteID, const std::string& sessionID)
{
    OONDevice::Environment environment;
    environment.streaming.streamSource = options_.streamSource;
    // Without a loop in the options, the players share one pacing loop and its single thread.
    environment.streaming.pacingLoop = options_.pacingLoop ? options_.pacingLoop : &relayPacingLoop();
    environment.streaming.queueBound = options_.streamQueueBound;
    // Weak, because the finder owns the players and they keep this function; a strong reference
    // would keep both alive for good. Once the finder is gone, the work is dropped.
    environment.runInBackground = [weak = weak_from_this()](std::function<void()> task) {
        if (const auto self = weak.lock()) {
            self->workQueue_->async(std::move(task));
        }
    };
    return OONDevice::initWithRemoteID(remoteID, sessionID, weak_from_this(), std::move(environment));
}

void OONFinder::foundNewDevice(const Device& device)
{
    std::lock_guard lock(devicesMutex_);
    // A player announced again under the same identifier replaces the earlier object, and starts
    // without properties until it answers.
    OONDevices_[device->remoteID()] = device;
}

void OONFinder::lostDevice(const Device& device)
{
    if (!device) {
        return;
    }
    {
        std::lock_guard lock(devicesMutex_);
        const auto found = OONDevices_.find(device->remoteID());
        // Erased only if the map still holds this very object, so a newer player under the same
        // identifier stays.
        if (found != OONDevices_.end() && found->second == device) {
            OONDevices_.erase(found);
        }
    }
    // Called after the lock is released, because it waits for the main thread, which may itself
    // need devicesMutex_ for a playback call.
    removeMediaRenderer(device);
}

void OONFinder::addMediaRenderer(const Device& device)
{
    KRVNLog(this, " add the media renderer {} to mediacontroller from oonfinder", device->friendlyName().value_or("(null)"));
    // The caller waits until the main thread has run the offer, so it must not hold a lock that
    // the main thread could want. The lambda holds the device by value.
    ReceiverMainThread::runAndWait(
        [device] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
                wrapper->addMediaRenderer(device);
            } else {
                KRVNLog(KRVNLogClass<OONFinder>(), "WARNING: no renderer list to offer relay player {} to",
                        device->friendlyName().value_or("(null)"));
            }
        },
        "the offer of a relay player to the renderer list");
}

void OONFinder::removeMediaRenderer(const Device& device)
{
    const auto uuid = device->uuid();
    if (!uuid) {
        return; // never detailed, so never offered
    }
    // Both names under which the player may be listed are removed: for "abc" these are "abc" and
    // "abc_oon".
    for (const std::string& listed : {*uuid, *uuid + "_oon"}) {
        ReceiverMainThread::runAndWait(
            [listed] {
                if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
                    wrapper->removeDeviceWithUUID(listed);
                }
            },
            "the removal of a relay player from the renderer list");
    }
}

void OONFinder::reloadDevices()
{
    // Works on a copy, so devicesMutex_ is free while each offer waits for the main thread.
    std::vector<Device> copy = devices();
    for (const Device& device : copy) {
        // A uuid shows that the player has described itself; players on the local network are left
        // out, as they are when their properties arrive.
        if (device->uuid() && !device->localnetwork()) {
            addMediaRenderer(device);
        }
    }
}

OONFinder::Device OONFinder::deviceForRemoteID(const std::string& remoteID) const
{
    std::lock_guard lock(devicesMutex_);
    const auto found = OONDevices_.find(remoteID);
    return found == OONDevices_.end() ? nullptr : found->second;
}

OONFinder::Device OONFinder::deviceWithUUID(const std::optional<std::string>& uuid) const
{
    // Needed because two empty optionals compare equal: without it, a renderer with no uuid would
    // match a player that has not yet answered.
    if (!uuid) {
        return nullptr;
    }
    std::lock_guard lock(devicesMutex_);
    for (const auto& [remoteID, device] : OONDevices_) {
        if (device->uuid() == uuid) return device;
    }
    return nullptr;
}

OONFinder::Device OONFinder::deviceWithProxyID(const std::string& proxyID) const
{
    std::lock_guard lock(devicesMutex_);
    for (const auto& [remoteID, device] : OONDevices_) {
        // A player that never had a proxy holds no value here, and so never equals the text.
        if (device->proxyID() == proxyID) return device;
    }
    return nullptr;
}

OONFinder::Device OONFinder::deviceWithSessionID(const std::string& sessionID) const
{
    std::lock_guard lock(devicesMutex_);
    for (const auto& [remoteID, device] : OONDevices_) {
        // When several players share the session, the first in the map's order is taken.
        if (device->sessionID() == sessionID) return device;
    }
    return nullptr;
}

std::vector<OONFinder::Device> OONFinder::devices() const
{
    // The list holds shared pointers, so its players stay alive for the caller even if they are
    // dropped from the map meanwhile.
    std::lock_guard lock(devicesMutex_);
    std::vector<Device> list;
    for (const auto& [remoteID, device] : OONDevices_) list.push_back(device);
    return list;
}

OONFinder::Device OONFinder::recordedDeviceFor(const Renderer& device) const
{
    // Matched by uuid and not by identity, so a different renderer object for the same television
    // also leads to the relay player.
    return device ? deviceWithUUID(device->uuid()) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Playback

void OONFinder::playMedia(const std::string& url, const std::string& contentType, const Renderer& onDevice)
{
    // The lookup's lock is released before the player is called; sending the command may wait for
    // the connection.
    if (const Device device = recordedDeviceFor(onDevice)) {
        device->playMedia(url, contentType);
    } else {
        KRVNLog(this, "WSF : Cannot find specified WS device");
    }
}

void OONFinder::pauseMediaOnDevice(const Renderer& device)
{
    if (const Device recorded = recordedDeviceFor(device)) {
        recorded->pauseMedia();
    } else {
        KRVNLog(this, "WSF : Cannot find specified WS device to PAUSE");
    }
}

void OONFinder::resumeMediaOnDevice(const Renderer& device)
{
    if (const Device recorded = recordedDeviceFor(device)) {
        recorded->resumeMedia();
    } else {
        KRVNLog(this, "WSF : Cannot find specified WS device to RESUME");
    }
}

void OONFinder::seekMedia(uint64_t seconds, const Renderer& onDevice)
{
    if (const Device recorded = recordedDeviceFor(onDevice)) {
        recorded->seekMedia(seconds);
    } else {
        KRVNLog(this, "WSF : Cannot find specified WS device to SEEK");
    }
}

void OONFinder::stopMediaOnDevice(const Renderer& device)
{
    // Goes by the object's type instead of the map, so a player that has already left the map can
    // still be stopped. A renderer of another type is refused here even if its uuid matches a
    // player.
    if (const auto relay = std::dynamic_pointer_cast<OONDevice>(device)) {
        relay->stopMedia();
    } else {
        KRVNLog(this, "WSF : Cannot find specified WS device to STOP");
    }
}

void OONFinder::getPositionFromDevice(const Renderer& device)
{
    // An unknown renderer is passed over without a log line, unlike in the other calls.
    if (const Device recorded = recordedDeviceFor(device)) {
        recorded->getPosition();
    }
}

void OONFinder::stopAll()
{
    // The old connection is shut before the players are forgotten, and the new one comes last.
    // From then on, messages from the old socket fail isCurrent and cannot bring players back.
    // Sessions are not joined again here; that takes a new connectToDeviceWithSessionID.
    disconnectWS();
    {
        std::lock_guard lock(devicesMutex_);
        OONDevices_.clear();
    }
    setupInitialConnection();
}
