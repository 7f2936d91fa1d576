/*
 * Turns playback calls into relay messages for one player, and the player's answers into stored
 * fields, a choice of streamer and a notification. Creation sends a property request; the answer
 * comes back through setProperties, which fills the fields and then swaps in a streamer that fits
 * them. Playing starts the streamer's read loop at once when no proxy is required; otherwise the
 * loop starts when sendVideoToProxy is given the proxy's connection. mutex_ guards the streamer
 * pointer and the proxy identifier, while the flags are atomics that can be read without it.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONTSStreamer.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string uppercased(std::string text)
{
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A number, or text read as a whole number from its start ("1", " 1", "1.0"), as the
// player's integer value; none for anything else.
std::optional<long long> integerOf(const nlohmann::json& properties, const char* key)
{
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return std::nullopt;
    }
    if (found->is_number()) {
        // The fraction is cut toward zero: 1.9 gives 1.
        return static_cast<long long>(found->get<double>());
    }
    if (found->is_string()) {
        // Reading stops at the first character that is no digit, so "1.0" gives 1. Text without a
        // leading number gives 0 rather than none, so it still counts as a value for the caller.
        return std::strtoll(found->get_ref<const std::string&>().c_str(), nullptr, 10);
    }
    return std::nullopt;
}

nlohmann::json relayMessage(const std::string& peer, const std::string& content, const char* contentType)
{
    // The content is always text; a structured content is first written as JSON text by the
    // caller, so it travels as JSON inside JSON.
    return nlohmann::json{{"action", "send"},
                          {"peer", peer},
                          {"content", content},
                          {"contenttype", contentType},
                          {"sequencenumber", 0}};
}

// The environment with its empty members filled: without a background runner, the
// property request runs on the caller's thread.
OONDevice::Environment completed(OONDevice::Environment environment)
{
    if (!environment.runInBackground) {
        environment.runInBackground = [](std::function<void()> work) { work(); };
    }
    return environment;
}

} // namespace

std::optional<std::string> OONDevice::textOf(const nlohmann::json& message, const char* key)
{
    // Nothing is converted: a number under the key gives none, just as an absent key does.
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::shared_ptr<OONDevice> OONDevice::initWithRemoteID(const std::string& remoteID, const std::string& andSessionID,
                                                       std::weak_ptr<OONDeviceDelegate> delegate,
                                                       Environment environment)
{
    KRVNLog(KRVNLogClass<OONDevice>(), "initWithRemoteID {} andSessionID {}", remoteID, andSessionID);
    // The constructor is private, which rules out std::make_shared. The shared owner must exist
    // before the weak pointer below is taken from it.
    std::shared_ptr<OONDevice> device(new OONDevice(remoteID, andSessionID, std::move(delegate), std::move(environment)));
    device->setAlias(std::string(kInitialAlias));
    device->setHost(std::string("0.0.0.0"));
    {
        std::lock_guard lock(device->mutex_);
        // cMAF_ is still false here, so this first streamer is a transport-stream one;
        // setProperties replaces it once the player has answered.
        device->streamer_ = device->makeStreamer(remoteID);
    }
    // The weak pointer lets a device that was dropped while its request waited go away; the
    // request then does nothing.
    auto request = [weak = std::weak_ptr(device)] {
        if (const auto self = weak.lock()) {
            self->requestPlayerProperties();
        }
    };
    device->environment_.runInBackground(std::move(request));
    return device;
}

OONDevice::OONDevice(std::string remoteID, std::string sessionID, std::weak_ptr<OONDeviceDelegate> delegate,
                     Environment environment)
    : environment_(completed(std::move(environment))), remoteID_(std::move(remoteID)), sessionID_(std::move(sessionID)),
      delegate_(std::move(delegate))
{
}

OONDevice::~OONDevice()
{
    // Its read loop ends; what it queued still leaves.
    if (streamer_) {
        streamer_->setIsStopped(true);
    }
}

// ---------------------------------------------------------------------------------------
// Fields and answers

std::string OONDevice::remoteID() const
{
    // Set in the constructor and const from then on, so it is read without the lock. The same
    // holds for the session identifier.
    return remoteID_;
}

std::optional<std::string> OONDevice::proxyID() const
{
    std::lock_guard lock(mutex_);
    return proxyID_;
}

std::string OONDevice::sessionID() const
{
    return sessionID_;
}

std::shared_ptr<OONDeviceDelegate> OONDevice::delegate() const
{
    return delegate_.lock();
}

std::shared_ptr<OONCMAFStreamer> OONDevice::streamer() const
{
    std::lock_guard lock(mutex_);
    return streamer_;
}

OONDevice::Text OONDevice::alias() const
{
    // Computed on each call, so it follows the manufacturer and cMAF_ as they are now. The
    // comparison is exact: "LG" with CMAF gives the CMAF name, while "Lg" falls through to the
    // general one.
    const Text maker = manufacturer();
    if (maker == "SAMSUNG") return std::string(KRVNReceiverFamily::kOONSamsung);
    if (maker == "ROKU") return std::string(KRVNReceiverFamily::kOONRoku);
    if (maker == "LG") return std::string(cMAF() ? KRVNReceiverFamily::kOONCMAFLG : KRVNReceiverFamily::kOONTSLG);
    return std::string(KRVNReceiverFamily::kOONTS);
}

KRVNMediaRendererType OONDevice::mrType() const
{
    return KRVNMediaRendererTypeRelay;
}

std::optional<bool> OONDevice::doesNativePlayerHandleStreamOrientation()
{
    return rotateOnDevice();
}

// ---------------------------------------------------------------------------------------
// Properties and streamers

void OONDevice::requestPlayerProperties()
{
    KRVNLog(this, "requesting player properties to {}", remoteID_);
    std::string pingURL = platform::UserDefaults::standardUserDefaults().stringForKey(kPingURLKey);
    if (pingURL.empty()) {
        pingURL = kDefaultPingURL;
    }
    // The address is wrapped as an object and written as text, for example {"pingurl":"..."},
    // which becomes the message's content string.
    const auto content = toJSon(nlohmann::json{{"pingurl", pingURL}});
    if (content) {
        send(relayMessage(remoteID_, *content, "INFOREQUEST"));
    }
}

void OONDevice::setProperties(const nlohmann::json& properties)
{
    // A key that is absent or of the wrong type leaves its field as it was, so a partial answer
    // changes only what it names. Anything but an object changes no field but still renews the
    // streamer.
    if (properties.is_object()) {
        if (auto value = OONDevice::textOf(properties, "friendlyName")) setFriendlyName(value);
        if (auto value = OONDevice::textOf(properties, "manufacturer")) setManufacturer(value);
        if (auto value = OONDevice::textOf(properties, "modelName")) setModelName(value);
        if (auto value = OONDevice::textOf(properties, "modelNumber")) setModelNumber(value);
        if (auto value = OONDevice::textOf(properties, "uuid")) setUuid(value);
        // Only 1 turns this on; 0, 2 and text without a number turn it off.
        if (auto value = integerOf(properties, "rotateOnDevice")) rotateOnDevice_.store(*value == 1);
        // Case is ignored here and for "CMAF", so "yes" and "Yes" both count; "localnetwork" below
        // must be exactly "yes".
        if (auto value = OONDevice::textOf(properties, "proxyrequired")) proxyrequired_.store(uppercased(*value) == "YES");
        if (auto value = OONDevice::textOf(properties, "CMAF")) cMAF_.store(uppercased(*value) == "YES");
        if (auto value = OONDevice::textOf(properties, "host")) setHost(value);
        if (auto value = OONDevice::textOf(properties, "localnetwork")) localnetwork_.store(*value == "yes");
        if (auto value = OONDevice::textOf(properties, "modelDescription")) setModelDescription(value);
    }
    // Must stay last: makeStreamer reads cMAF_, which the lines above may have changed.
    reloadStreamer();
}

std::shared_ptr<OONCMAFStreamer> OONDevice::makeStreamer(const std::string& peer) const
{
    if (cMAF()) {
        return OONCMAFStreamer::initWithDelegate(delegate_, peer, environment_.streaming);
    }
    return OONTSStreamer::initWithDelegate(delegate_, peer, environment_.streaming);
}

void OONDevice::reloadStreamer()
{
    // The new streamer is idle and addressed to the player itself, even if the old one was sending
    // to a proxy. The old one reads no more but still sends what it has queued.
    auto fresh = makeStreamer(remoteID_);
    std::lock_guard lock(mutex_);
    if (streamer_) {
        streamer_->setIsStopped(true);
    }
    streamer_ = std::move(fresh);
}

void OONDevice::sendVideoToProxy(const std::optional<std::string>& connection)
{
    if (!connection) {
        reloadStreamer();
        return;
    }
    std::shared_ptr<OONCMAFStreamer> current;
    {
        std::lock_guard lock(mutex_);
        proxyID_ = connection;
        // Taken under the lock and used after it, so mutex_ is not held while the streamer works.
        current = streamer_;
    }
    // The peer is set before reading starts, so that the first pieces already go to the proxy.
    current->setPeer(*connection);
    current->readDataFromMirrorEngine();
}

// ---------------------------------------------------------------------------------------
// Playback

bool OONDevice::send(const nlohmann::json& message) const
{
    // The delegate is held weakly; once it is gone, messages are dropped and false is returned.
    const auto relay = delegate();
    return relay && relay->sendMesageDict(message);
}

void OONDevice::sendPlaybackCommand(const std::string& command, int withSequence)
{
    (void)withSequence; // every command goes out as number 0
    send(relayMessage(remoteID_, command, "PLAYBACKCONTROL"));
}

void OONDevice::playMedia(const std::string& url, const std::string& contentType)
{
    (void)url; // the player takes the stream from the pieces, whatever was asked
    (void)contentType;
    // The command leaves before reading starts, so it is handed over ahead of the first piece that
    // this call causes.
    sendPlaybackCommand("PLAY", 0);
    // The flag is true until the player says otherwise, so before its properties arrive a play
    // call sends only the command and the stream waits for a proxy.
    if (!proxyrequired()) {
        streamer()->readDataFromMirrorEngine();
    }
}

void OONDevice::pauseMedia()
{
    sendPlaybackCommand("PAUSE", 0);
}

void OONDevice::resumeMedia()
{
    sendPlaybackCommand("RESUME", 0);
}

void OONDevice::seekMedia(uint64_t seconds)
{
    // The position is part of the command word: 90 seconds becomes "SEEK_90".
    sendPlaybackCommand("SEEK_" + std::to_string(seconds), 0);
}

void OONDevice::stopMedia()
{
    sendPlaybackCommand("STOP", 0);
    // A stopped streamer is replaced rather than restarted, so the next play starts with an idle
    // one whose messages are numbered from 1 again.
    reloadStreamer();
}

void OONDevice::getPosition()
{
    sendPlaybackCommand("POSITION", 0);
}

bool OONDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    if (const auto content = toJSon(information)) {
        send(relayMessage(remoteID_, *content, "SENDERINFO"));
    }
    // True whether or not the message could be written or sent.
    return true;
}

std::optional<int> OONDevice::playbackStateForStatus(const std::string& status)
{
    // Words are matched exactly, in lower case. No word gives 0, the value the state has before
    // the first report.
    if (status == "playing") return 2;
    if (status == "buffering") return 3;
    if (status == "paused") return 4;
    if (status == "finished") return 5;
    if (status == "stopped") return 6;
    if (status == "error") return 7;
    return std::nullopt;
}

void OONDevice::parsePlaybackState(const nlohmann::json& content)
{
    platform::SystemLog::write("OON: received playerstate: " + platform::JsonText::dump(content));
    if (const auto status = OONDevice::textOf(content, "status")) {
        // An unknown or absent status keeps the last state; the notification below is posted all
        // the same, with the content as it came.
        if (const auto state = playbackStateForStatus(*status)) {
            playbackState_.store(*state);
        }
    }
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{kProgressNotification, shared_from_this(), content});
}

std::optional<std::string> OONDevice::toJSon(const nlohmann::json& dictionary) const
{
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return dictionary.dump();
    } catch (const nlohmann::json::exception& error) {
        KRVNLog(this, "Got an error: {}", error.what());
        return std::nullopt;
    }
}
