/*
 * Drives one LG webOS television over two links: the SSAP socket, which pairs and which lists,
 * launches and closes applications, and the websocket server, to which the launched receiver
 * application connects back. Playing closes the application, launches it with the server's
 * address, waits for its "init", sends LOAD, and sends PLAY once it answers "ready". Replies on
 * the SSAP socket are matched to stored callbacks by type and id. mutex_ guards the identity
 * fields and delayMutex_ the delay figures; the connection and launch flags are used here without
 * either.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"

#include "KRVNCommon/KRVNCertificateFingerprints.h"
#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/ReceiverAppMessages.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/server/WSServer.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/FeatureProtocol.h"
#include "platform/Bundle.h"
#include "platform/JsonText.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace {

using OrderedJson = nlohmann::ordered_json;

// The parameter is an unsigned char because tolower() is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads a field as text whatever the sender made of it: a number is written out, so an id of 2 and
// an id of "2" compare alike in handleReply(). A missing key, another type or a value that is no
// object gives an empty text.
std::string textOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return platform::JsonText::dump(*found);
    return {};
}

// The leading decimal number of a release text ("4.1.0" → 4.1); 0 when there is none.
double leadingNumber(const nlohmann::json& value)
{
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return 0;
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? 0 : number;
}

// The settings key of the pinned certificate. Reading, recording and forgetting the pin go through
// here with serviceUuid(), so they meet at one entry even while uuid() answers with the DLNA
// identifier.
std::string pinKey(const std::string& uuid)
{
    return KRVNSettingsKeys::kLGCertificatePrefix + uuid;
}

} // namespace

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithService(const ServiceDescription& service,
                                                            std::weak_ptr<LGTVWSDeviceDelegate> delegate, Options options)
{
    // Both factories describe the television in the same dictionary, so that initWithDictionary()
    // can set up either kind. "OON" travels as text, and "true" there marks a device reached
    // through a relay.
    nlohmann::json identity = {
        {"serviceId", service.serviceId},
        {"address", service.address},
        {"friendlyName", service.friendlyName},
        {"modelName", service.modelName},
        {"modelNumber", service.modelNumber},
        {"modelDescription", "LG WebOS " + service.modelDescription},
        {"manufacturer", service.manufacturer},
        {"UUID", service.UUID},
        {"OON", "false"},
    };
    if (service.serviceId != kServiceId) {
        KRVNLog(KRVNLogClass<LGTVWSDevice>(), "LGTVWSDevice: service {} at {} is not a webOS TV service",
                service.serviceId, service.address);
        return nullptr;
    }
    // A shared_ptr must own the object before anything else runs: the callbacks made later take
    // weak_from_this(), which is empty until then. That is why the set-up and the opening happen
    // here and not in the constructor.
    auto device = std::shared_ptr<LGTVWSDevice>(new LGTVWSDevice(std::move(delegate), std::move(options)));
    device->initWithDictionary(identity);
    // A television on the local network opens its socket at once.
    device->loop_.post([weak = std::weak_ptr<LGTVWSDevice>(device)] {
        // The opening is posted instead of called, so the caller has its pointer before the first
        // socket event. The weak reference lets a device that is dropped at once go without
        // opening anything.
        if (auto self = weak.lock()) self->openAtCreation();
    });
    return device;
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithService(const ServiceDescription& service,
                                                            std::weak_ptr<LGTVWSDeviceDelegate> delegate)
{
    return initWithService(service, std::move(delegate), Options{});
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithOONDevice(RelayPeer relay,
                                                              std::weak_ptr<LGTVWSDeviceDelegate> delegate,
                                                              Options options)
{
    // A relay peer without a device has nothing to describe, so no device is made.
    if (!relay.device) return nullptr;
    const auto& r = *relay.device;
    KRVNLog(KRVNLogClass<LGTVWSDevice>(), "initWithOONDevice remoteid {} address {}", relay.remoteID,
            nullToString(r.host()));
    // The texts are copied out before relay is moved into the new device below. Values the relay
    // device lacks become empty texts, and "local" is added to the friendly name.
    const nlohmann::json identity = {
        {"serviceId", kServiceId},
        {"address", r.host().value_or("")},
        {"friendlyName", r.friendlyName().value_or("") + "local"},
        {"modelName", r.modelName().value_or("")},
        {"modelNumber", r.modelNumber().value_or("")},
        {"modelDescription", r.modelDescription().value_or("")},
        {"manufacturer", r.manufacturer().value_or("")},
        {"UUID", r.uuid().value_or("")},
        {"OON", "true"},
    };
    auto device = std::shared_ptr<LGTVWSDevice>(new LGTVWSDevice(std::move(delegate), std::move(options)));
    // Must be stored before the posted connect request runs, since that reads the peer's id and
    // its send function from relay_.
    device->relay_ = std::move(relay);
    device->initWithDictionary(identity);
    device->loop_.post([weak = std::weak_ptr<LGTVWSDevice>(device)] {
        if (auto self = weak.lock()) self->sendOONDeviceConnectRequest();
    });
    return device;
}

// Tells the receiver application behind the relay where to connect. While the websocket server has
// not started, there is no address worth sending, so the call repeats itself after kRelayRetry
// until the server is up or the device is gone.
void LGTVWSDevice::sendOONDeviceConnectRequest()
{
    if (!options_.receiverServerStarted()) {
        KRVNLog(this, "WSserver not started Retry after half second to see whether wsserver has started");
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        loop_.postAfter(kRelayRetry, [weak] {
            if (auto self = weak.lock()) self->sendOONDeviceConnectRequest();
        });
        return;
    }
    const auto [address, port] = options_.receiverServer();
    const nlohmann::json content = {{"ip", address}, {"port", std::to_string(port)}, {"extension", false}};
    // The content is JSON text inside a JSON message: it is turned into a string first, and the
    // relay passes it on as one value.
    const nlohmann::json message = {{"action", "send"},
                                    {"peer", relay_.remoteID},
                                    {"content", ReceiverAppMessages::toJSon(content)},
                                    {"contenttype", "CONNECTSOCKET"},
                                    {"sequencenumber", 0}};
    KRVNLog(this, "sending LG OON connect req");
    if (relay_.sendMesageDict) relay_.sendMesageDict(message);
}

LGTVWSDevice::LGTVWSDevice(std::weak_ptr<LGTVWSDeviceDelegate> delegate, Options options)
    : options_(std::move(options)),
      loop_(options_.loop ? *options_.loop : *platform::MainLoop::main()),
      delegate_(std::move(delegate))
{
    // An identifier in the options wins over the one from the feature settings. If both are absent
    // and nativeAppId_ is empty, containsApp() finds nothing, so the receiver application counts
    // as not installed.
    if (options_.nativeAppId) {
        nativeAppId_ = *options_.nativeAppId;
    } else if (const auto features = KRVNDriverRegistries::current()->features()) {
        nativeAppId_ = features->LGNativeID();
    }
    // The defaults look the server up at each call instead of keeping its address, so a server
    // that starts or changes later is seen. Without a server the address is empty and the port 0.
    if (!options_.receiverServer) {
        options_.receiverServer = [] {
            const auto& server = WSServer::sharedInstance();
            return server ? std::make_pair(server->ipadress(), server->port()) : std::make_pair(std::string(), 0);
        };
    }
    if (!options_.receiverServerStarted) {
        options_.receiverServerStarted = [] {
            const auto& server = WSServer::sharedInstance();
            return server && server->started();
        };
    }
}

LGTVWSDevice::~LGTVWSDevice()
{
    // The socket is closed so that it stops reporting here. The other delayed calls and the
    // observer of server restarts hold weak references and do nothing once the device is gone.
    if (socket_) socket_->close();
    if (AppInstallationCheckTimer_) loop_.cancelTimer(AppInstallationCheckTimer_);
}

void LGTVWSDevice::initWithDictionary(const nlohmann::json& identity)
{
    KRVNLog(this,
            "service name = {},\n device IP:{}\n devicename: {}\n modelname: {}\n modelnumber {}\n, modeldescription {}\n, "
            "manufacturer {},\n  serviceId {} ,\n UUID {}",
            textOf(identity, "serviceId"), textOf(identity, "address"), textOf(identity, "friendlyName"),
            textOf(identity, "modelName"), textOf(identity, "modelNumber"), textOf(identity, "modelDescription"),
            textOf(identity, "manufacturer"), textOf(identity, "serviceId"), textOf(identity, "UUID"));
    setManufacturer(textOf(identity, "manufacturer"));
    setModelNumber(textOf(identity, "modelNumber"));
    setFriendlyName(textOf(identity, "friendlyName"));
    setModelName(textOf(identity, "modelName"));
    setModelDescription(textOf(identity, "modelDescription"));
    setHost(textOf(identity, "address"));
    {
        std::lock_guard lock(mutex_);
        serviceUuid_ = textOf(identity, "UUID");
    }
    // The base class gets the service's identifier, while uuid() of this class answers from
    // serviceUuid_ or DLNAuuid_ according to the face. The base value still counts in
    // matchesUUID().
    KRVNRendererDevice::setUuid(textOf(identity, "UUID"));
    isOON_ = textOf(identity, "OON") == "true";
    // State codes as the code below uses them: launchState_ 1 is launched; installationState_ 0 is
    // found, 1 not found, 2 not yet asked; conectionState_ 0 is paired, 1 not paired or a wrong
    // PIN, 2 refused. A relay device starts as launched, found and paired, so playMedia() accepts
    // it without an SSAP socket.
    launchState_ = isOON_ ? 1 : 0;
    installationState_ = isOON_ ? 0 : 2;
    conectionState_ = isOON_ ? 0 : 1;
    setConnectionPermissionState(isOON_ ? kPermissionConnected : kPermissionNotRegistered);
    connected_ = isOON_;
}

// --- Identity ---

std::string LGTVWSDevice::serviceUuid() const
{
    std::lock_guard lock(mutex_);
    return serviceUuid_;
}

KRVNRendererDevice::Text LGTVWSDevice::DLNAuuid() const
{
    std::lock_guard lock(mutex_);
    return DLNAuuid_;
}

void LGTVWSDevice::setDLNAuuid(Text value)
{
    std::lock_guard lock(mutex_);
    DLNAuuid_ = std::move(value);
}

std::string LGTVWSDevice::alternateHost() const
{
    std::lock_guard lock(mutex_);
    return alternateHost_;
}

void LGTVWSDevice::setAlternateHost(std::string value)
{
    std::lock_guard lock(mutex_);
    alternateHost_ = std::move(value);
}

double LGTVWSDevice::deviceOSReleaseVersion() const
{
    std::lock_guard lock(mutex_);
    return deviceOSReleaseVersion_;
}

bool LGTVWSDevice::isActiveLGTVWSDevice() const
{
    std::lock_guard lock(mutex_);
    return isActiveLGTVWSDevice_;
}

// Switches between the DLNA face and the receiver face, which changes alias(), mrType() and uuid()
// together. The flag is written last, so the wrapper still sees the old face while it drops the
// device. The wrapper is called without mutex_ held, because those getters take it.
void LGTVWSDevice::setIsActiveLGTVWSDevice(bool value)
{
    if (isActiveLGTVWSDevice() == value) return;
    // The device changes its face: it leaves the selection first when it is the current one.
    if (auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
        const auto renderer = wrapper->currentMediaRenderer();
        const auto current = renderer ? renderer->rendererDevice() : nullptr;
        // The match is by host, which both faces share, while uuid() differs between them.
        if (current && current->host() == host()) wrapper->unsetCurrentDevice(true);
    }
    std::lock_guard lock(mutex_);
    isActiveLGTVWSDevice_ = value;
}

// --- Presentation ---

bool LGTVWSDevice::shouldForceDLNAwithURL(const std::optional<std::string>& url)
{
    // No URL forces nothing. The prefix test is case-sensitive: "file:film.mp4" forces DLNA,
    // "FILE:film.mp4" does not.
    return url && (url->starts_with("file:") || url->find("noHWEncoder=true") != std::string::npos);
}

KRVNRendererDevice::Text LGTVWSDevice::alias() const
{
    std::lock_guard lock(mutex_);
    const bool forced = shouldForceDLNAwithURL(pURL_);
    // A relay device carries the native alias even while it is not active; mrType() and uuid()
    // look at the active flag alone.
    return std::string(!forced && (isActiveLGTVWSDevice_ || isOON_) ? kNativeAlias : kDLNAAlias);
}

KRVNMediaRendererType LGTVWSDevice::mrType() const
{
    std::lock_guard lock(mutex_);
    return !shouldForceDLNAwithURL(pURL_) && isActiveLGTVWSDevice_ ? KRVNMediaRendererTypeNativeApp
                                                                   : KRVNMediaRendererTypeUPnP;
}

KRVNRendererDevice::Text LGTVWSDevice::uuid() const
{
    std::lock_guard lock(mutex_);
    if (!shouldForceDLNAwithURL(pURL_) && isActiveLGTVWSDevice_) return serviceUuid_;
    return DLNAuuid_;
}

bool LGTVWSDevice::isActive() const
{
    return isActiveLGTVWSDevice();
}

bool LGTVWSDevice::supportsNativePlayer() const
{
    std::lock_guard lock(mutex_);
    // False once the receiver face is in use: the offer to change to the native player is then
    // already taken.
    return supportFlag_ && !isActiveLGTVWSDevice_;
}

void LGTVWSDevice::setSupportsNativePlayer(bool value)
{
    std::lock_guard lock(mutex_);
    supportFlag_ = value;
}

std::optional<bool> LGTVWSDevice::doesSupportNativePlayerForDevice()
{
    return supportsNativePlayer();
}

// Either identifier names this device, whichever face it shows now, so a message that carries the
// other one still finds it. The lock ends before the base class is asked.
std::optional<bool> LGTVWSDevice::matchesUUID(const std::string& uuid) const
{
    {
        std::lock_guard lock(mutex_);
        if ((DLNAuuid_ && *DLNAuuid_ == uuid) || serviceUuid_ == uuid) return true;
    }
    return KRVNRendererDevice::matchesUUID(uuid);
}

KRVNRendererDevice::Dictionary LGTVWSDevice::descriptionDict() const
{
    Dictionary dictionary;
    dictionary["url"] = nullToString(host());
    dictionary["isActiveLGTVWSDevice"] = isActiveLGTVWSDevice() ? "yes" : "no";
    dictionary["super"] = KRVNRendererDevice::descriptionDict();
    return dictionary;
}

bool LGTVWSDevice::doesNativePlayerSupportAds(Completion completion)
{
    if (completion) completion(isActive());
    return true;
}

std::optional<std::string> LGTVWSDevice::playbackURL() const
{
    std::lock_guard lock(mutex_);
    return pURL_;
}

// Stores the URL, and re-registers the device when the URL changes its face. Going from "film.mp4"
// to "file:film.mp4" turns the forced state from false to true and takes the long way; going to
// "other.mp4" only replaces the text. An empty URL is stored as none.
bool LGTVWSDevice::setPlaybackURL(const std::string& url)
{
    std::optional<std::string> next;
    if (!url.empty()) next = url;
    bool changed = false;
    {
        // The lock must end before runAndWait(), whose block takes mutex_ again. When the face
        // changes, the old URL stays for now, so the device leaves the selection under the
        // identity it was selected with.
        std::lock_guard lock(mutex_);
        changed = shouldForceDLNAwithURL(pURL_) != shouldForceDLNAwithURL(next);
        if (!changed) pURL_ = next;
    }
    if (!changed) return true;
    // The alias, kind and uuid change: out of the selection, then offered to the list anew.
    auto self = shared_from_this();
    ReceiverMainThread::runAndWait(
        [self, next] {
            auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
            if (wrapper) {
                const auto renderer = wrapper->currentMediaRenderer();
                const auto current = renderer ? renderer->rendererDevice() : nullptr;
                if (current && current->host() == self->host()) wrapper->unsetCurrentDevice(true);
            }
            {
                std::lock_guard lock(self->mutex_);
                self->pURL_ = next;
            }
            KRVNLog(self.get(), " add the media renderer to mediacontroller. from triggerNotification LGTVWSDevice ");
            if (wrapper) wrapper->addMediaRenderer(self);
        },
        "LGTVWSDevice setPlaybackURL");
    return true;
}

// --- Settings of the pairing ---

std::optional<std::string> LGTVWSDevice::pairingKeyForUUID(const std::string& uuid) const
{
    // Without an identifier the key would be the bare prefix, shared by all such televisions. A
    // stored value that is empty or no string counts as not paired, which leads to a registration
    // by PIN.
    if (uuid.empty()) return std::nullopt;
    const auto value = platform::UserDefaults::suite(options_.pairingSuite).objectForKey(KRVNSettingsKeys::kLGClientKeyPrefix + uuid);
    if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
    return value.get<std::string>();
}

void LGTVWSDevice::setPairingForUUID(const std::string& uuid, const std::optional<std::string>& key)
{
    if (uuid.empty()) return;
    auto& suite = platform::UserDefaults::suite(options_.pairingSuite);
    if (key) {
        suite.setString(KRVNSettingsKeys::kLGClientKeyPrefix + uuid, *key);
    } else {
        suite.removeObjectForKey(KRVNSettingsKeys::kLGClientKeyPrefix + uuid);
    }
    // Written out at once, so that a pairing or its removal does not wait for a later save.
    suite.synchronize();
}

std::optional<std::string> LGTVWSDevice::pinnedCertificate() const
{
    return KRVNCertificateFingerprints(options_.pairingSuite).fingerprintForKey(pinKey(serviceUuid()));
}

// Drops the client key and the pinned certificate, then connects afresh. As no key is left,
// connectApp() registers without one and the television is asked to pair by PIN.
void LGTVWSDevice::forgetPairing()
{
    KRVNLog(this, "LGTVWSDevice forgets its pairing with {}", nullToString(host()));
    setPairingForUUID(serviceUuid(), std::nullopt);
    auto& suite = platform::UserDefaults::suite(options_.pairingSuite);
    suite.removeObjectForKey(pinKey(serviceUuid()));
    suite.synchronize();
    // While this is set, retryDelay() allows no further try, so a television refused for its
    // certificate could not be paired again.
    certificateRefused_ = false;
    closeSocket();
    // closeSocket() acts on an open socket only; this also ends one that is still opening.
    if (socket_) socket_->close();
    socket_.reset();
    // connectApp() returns at once while connected_ or connecting_ is set, so the flags must be
    // down before the call below.
    socketOpened_ = socketOpening_ = connected_ = connecting_ = false;
    openFailures_ = 0;
    connectApp(nullptr);
}

void LGTVWSDevice::deviceLost()
{
    // Set before the sockets close: from here retryDelay() gives no delay, openSocket() fails at
    // once, and the installation poll stops at its next step.
    lost_ = true;
    closeSocket();
    if (socket_) socket_->close();
    socket_.reset();
    socketOpening_ = false;
}

// --- Messages ---

std::string LGTVWSDevice::toJSon(const OrderedJson& object)
{
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return object.dump();
    } catch (const nlohmann::json::exception& error) {
        // dump() throws on text that is not UTF-8. The empty result is what sendText() takes as a
        // sign to send nothing.
        KRVNLog(KRVNLogClass<LGTVWSDevice>(), "Got an error: {}", error.what());
        return {};
    }
}

OrderedJson LGTVWSDevice::hello() const
{
    const auto& defaults = platform::UserDefaults::standardUserDefaults();
    std::string appId = defaults.stringForKey(kAppIdSetting);
    if (appId.empty()) appId = kDefaultAppId;
    OrderedJson payload;
    payload["OSVersion"] = "13.0";
    payload["sdkVersion"] = "1.6.0";
    payload["appName"] = "Ferlanto TV";
    payload["appRegion"] = "en";
    payload["appId"] = appId;
    payload["resolution"] = "640x1136";
    payload["deviceModel"] = "iPhone";
    OrderedJson message;
    // The ids tell replies apart in handleReply(): 1 is the hello, "2" the registration and its
    // PIN, "3" the application list, "4" the launch, "5" the store and "6" the close. A new
    // request needs an id of its own.
    message["id"] = 1;
    message["type"] = "hello";
    message["payload"] = std::move(payload);
    return message;
}

OrderedJson LGTVWSDevice::manifest() const
{
    const auto& defaults = platform::UserDefaults::standardUserDefaults();
    // Read the same way as in hello(), with the same default, so both messages name one
    // application.
    std::string appId = defaults.stringForKey(kAppIdSetting);
    if (appId.empty()) appId = kDefaultAppId;
    // The name comes from the setting, else the bundle's display name, else the bundle name, and
    // stays empty if none is there.
    std::string name = defaults.stringForKey(kAppNameSetting);
    if (name.empty()) name = platform::Bundle::infoString("CFBundleDisplayName").value_or("");
    if (name.empty()) name = platform::Bundle::infoString("CFBundleName").value_or("");
    OrderedJson manifest;
    manifest["manifestVersion"] = 1;
    manifest["appId"] = appId;
    manifest["vendorId"] = "";
    manifest["localizedAppNames"] = OrderedJson::object({{"", name}});
    manifest["permissions"] = {"LAUNCH",
                               "LAUNCH_WEBAPP",
                               "APP_TO_APP",
                               "CONTROL_AUDIO",
                               "CONTROL_INPUT_MEDIA_PLAYBACK",
                               "CONTROL_POWER",
                               "READ_INSTALLED_APPS",
                               "CONTROL_DISPLAY",
                               "CONTROL_INPUT_JOYSTICK",
                               "CONTROL_INPUT_MEDIA_RECORDING",
                               "CONTROL_INPUT_TV",
                               "READ_INPUT_DEVICE_LIST",
                               "READ_NETWORK_STATE",
                               "READ_TV_CHANNEL_LIST",
                               "WRITE_NOTIFICATION_TOAST",
                               "CONTROL_INPUT_TEXT",
                               "CONTROL_MOUSE_AND_KEYBOARD",
                               "READ_CURRENT_CHANNEL",
                               "READ_RUNNING_APPS"};
    return manifest;
}

// True means that the text was handed to the socket, not that the television got it. An empty
// text, which is what toJSon() gives on failure, is refused here, as is sending before the socket
// is open.
bool LGTVWSDevice::sendText(const std::string& text)
{
    if (text.empty() || !socket_ || !socketOpened_) return false;
    socket_->send(text);
    return true;
}

uint64_t LGTVWSDevice::now() const
{
    return loop_.clock().nowNanos();
}

// How long to wait before try number attempt, counted from 0: kFirstRetry, then twice that, then
// four times, up to kLongestRetry. No value means giving up, because the device is lost, its
// certificate was refused, or the failures have gone on longer than kRetryLimit.
std::optional<std::chrono::nanoseconds> LGTVWSDevice::retryDelay(int attempt, uint64_t firstFailureNanos) const
{
    if (lost_ || certificateRefused_) return std::nullopt;
    if (now() - firstFailureNanos > static_cast<uint64_t>(std::chrono::nanoseconds(kRetryLimit).count()))
        return std::nullopt;
    std::chrono::nanoseconds delay = kFirstRetry;
    // The doubling stops once the longest wait is reached, so a high attempt number cannot
    // overflow the duration.
    for (int i = 0; i < attempt && delay < kLongestRetry; ++i) delay *= 2;
    return std::min<std::chrono::nanoseconds>(delay, kLongestRetry);
}

// --- SSAP connection ---

void LGTVWSDevice::openAtCreation()
{
    // An operation asked for the television first: its opening stands.
    if (socketOpening_ || socketOpened_) return;
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    // Opens the socket and registers only if a key is stored. Without one the socket stays open
    // but no register request goes out, so merely finding a television brings up no pairing.
    openSocket([weak](bool success) {
        auto self = weak.lock();
        if (!self) return;
        if (success) {
            self->socketOpened_ = true;
            self->openFailures_ = 0;
            if (auto key = self->pairingKeyForUUID(self->serviceUuid())) self->connectAppWithKey(key, nullptr);
            return;
        }
        // The first failure of a run marks its start, from which retryDelay() measures the limit.
        // The counter is raised after its value is passed, so that failure waits kFirstRetry.
        // connectAppWithKey() continues the same run, and an opening that succeeds resets it.
        if (self->openFailures_ == 0) self->openFailingSince_ = self->now();
        const auto delay = self->retryDelay(self->openFailures_++, self->openFailingSince_);
        if (!delay) {
            KRVNLog(self.get(), "ERROR: LGTVWSDevice gives up opening its socket to {}", nullToString(self->host()));
            return;
        }
        KRVNLog(self.get(), "Connect!!: socket opening failed trying again.");
        self->loop_.postAfter(*delay, [weak] {
            if (auto self = weak.lock(); self && !self->lost_) self->openAtCreation();
        });
    });
}

// Replaces any socket with a new one and keeps the completion for the socket's delegate calls. A
// lost device fails at once. A completion given here takes the place of one still waiting; with
// none given, the waiting one stays and hears of the new socket.
void LGTVWSDevice::openSocket(Completion completion)
{
    if (lost_) {
        if (completion) completion(false);
        return;
    }
    const std::string address = host().value_or("");
    KRVNLog(this, "LGTVWSDevice openSocket with address {}", address);
    if (socket_) socket_->close();
    socketOpening_ = true;
    socketOpened_ = false;
    LGSRWebSocket::Options socketOptions;
    socketOptions.host = address;
    socketOptions.port = kSSAPPort;
    socketOptions.hello = hello();
    // There is no pin before the first pairing; one is recorded when the television answers
    // "registered".
    socketOptions.pinnedFingerprint = pinnedCertificate();
    socketOptions.loop = &loop_;
    socketOptions.io = options_.io;
    socket_ = LGSRWebSocket::initWithOptions(std::move(socketOptions));
    // Set before open(), so that no event of the opening goes unheard.
    socket_->setDelegate(weak_from_this());
    if (completion) socketOpenCB_ = std::move(completion);
    ++openAttempts_;
    socket_->open();
}

void LGTVWSDevice::webSocketDidOpen(LGSRWebSocket& socket)
{
    // A socket that has been replaced may still have an event queued on the loop. Letting it
    // through would change the flags of the newer socket, so each handler that changes state makes
    // this test first.
    if (&socket != socket_.get()) return;
    KRVNLog(this, "LGSRWebSocketDelegate webSocketDidOpen");
    socketOpened_ = true;
    socketOpening_ = false;
    // The callback leaves its slot before it runs, because it may start another opening that
    // stores a new one. The explicit nullptr is needed as a moved-from std::function holds an
    // unspecified value.
    if (auto callback = std::move(socketOpenCB_)) {
        socketOpenCB_ = nullptr;
        callback(true);
    }
}

void LGTVWSDevice::webSocketDidFailWithError(LGSRWebSocket& socket, const std::string& error)
{
    if (&socket != socket_.get()) return;
    KRVNLog(this, "LGSRWebSocketDelegate didFailWithError {}", error);
    // Another try would meet the same certificate, so the flag ends the retries until
    // forgetPairing() clears it.
    if (socket.refusedCertificate()) {
        certificateRefused_ = true;
        KRVNLog(this,
                "ERROR: the LG TV at {} shows another certificate than when it was paired; it is refused until it is "
                "paired again",
                nullToString(host()));
    }
    // Cleared before the callback: that may call openSocket() again, and clearing afterwards would
    // wipe out the new opening's flag.
    socketOpening_ = false;
    socketOpened_ = false;
    if (auto callback = std::move(socketOpenCB_)) {
        socketOpenCB_ = nullptr;
        callback(false);
    }
}

void LGTVWSDevice::webSocketDidClose(LGSRWebSocket& socket, int code, const std::string& reason, bool wasClean)
{
    if (&socket != socket_.get()) return;
    (void)wasClean;
    KRVNLog(this, "LGSRWebSocketDelegate didCloseWithCode code =  {}, reason = {}", code, reason);
    socketOpened_ = false;
    // Requests now need a new socket and registration.
    connected_ = false;
    connecting_ = false;
    // A registration under way has failed with its socket: whatever waited for it (the
    // registration's completion, app-list and installation checks) hears so now, not at
    // some later registration's end.
    if (auto callback = std::move(registeredCB_)) {
        registeredCB_ = nullptr;
        KRVNLog(this, "WARNING: the socket to {} closed before the TV answered the registration",
                nullToString(host()));
        // ConnectionLost is kept apart from Refused so that the permission state stays as it is;
        // the stored key is not touched either. The callback itself informs those waiting through
        // registrationEnded(), which is why the other branch calls that directly.
        callback(RegistrationEnd::ConnectionLost);
    } else {
        registrationEnded(false);
    }
}

void LGTVWSDevice::webSocketDidGetCertificates(LGSRWebSocket& socket, const std::string& fingerprint)
{
    (void)socket;
    KRVNLog(this, "LGSRWebSocketDelegate didGetCertificates {}", fingerprint);
}

// After close() the socket reports nothing more, so webSocketDidClose() will not come and the
// flags have to be reset here. A socket that is still opening is left alone.
void LGTVWSDevice::closeSocket()
{
    if (!socketOpened_) return;
    socketOpened_ = false;
    if (socket_) socket_->close();
    connected_ = false;
    connecting_ = false;
    KRVNLog(this, "connecting = false close socket {}", nullToString(host()));
}

// Registers with the stored key, or by PIN without one. While connected or connecting it returns
// without calling the completion, so a caller that needs an outcome looks at the flags first and
// waits through afterRegistration(), as fetchAPPListWithCompletion() does.
void LGTVWSDevice::connectApp(Completion completion)
{
    if (connected_ || connecting_) return;
    connectAppWithKey(pairingKeyForUUID(serviceUuid()), std::move(completion));
}

// Brings the television to registered by one of three ways. With an open socket it sends the
// request; with one opening it takes over that opening's callback; otherwise it opens one and
// tries again after failures. The last two come back here once the socket is open and then take
// the first way.
void LGTVWSDevice::connectAppWithKey(std::optional<std::string> key, Completion completion)
{
    // Kept so that the callback of an opening under way comes back with the key and completion of
    // the latest request.
    registeredKey_ = key;
    registeredCompletion_ = completion;
    connecting_ = true;
    KRVNLog(this, "connecting true {}", nullToString(host()));
    KRVNLog(this, "LGTVWSDevice connectApp (void (^)(BOOL success))completion {}", nullToString(host()));
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    if (socketOpened_) {
        // Runs once, when the television accepts or refuses or the socket closes. The flags and
        // the permission are settled before the completion, and the waiting operations come last,
        // so that they find connected_ already right. If the device is gone, nobody is called.
        registeredCB_ = [weak, completion](RegistrationEnd end) {
            auto self = weak.lock();
            if (!self) return;
            self->connecting_ = false;
            KRVNLog(self.get(), "connecting false registeredCB {}", nullToString(self->host()));
            const bool success = end == RegistrationEnd::Registered;
            if (end == RegistrationEnd::ConnectionLost) {
                // Nobody refused anything: the permission stays as it was, and the next
                // request for the television asks again.
                self->connected_ = false;
            } else {
                self->defaultActionsAfterConnectingResponse(success);
            }
            if (completion) completion(success);
            KRVNLog(self.get(), "LGTVWSDevice connectApp registeredCB");
            self->registrationEnded(success);
        };
        OrderedJson payload;
        payload["manifest"] = manifest();
        payload["pairingType"] = "PIN";
        if (key) {
            payload["client-key"] = *key;
        } else {
            KRVNLog(this, "Pairing without a key");
        }
        pairingWithPin_ = !key;
        OrderedJson request;
        // sendPin() uses the same id, so an error reply to either message ends the registration.
        request["id"] = "2";
        request["type"] = "register";
        request["payload"] = std::move(payload);
        sendText(toJSon(request));
        return;
    }
    if (socketOpening_) {
        // This replaces the callback of openAtCreation(), including its retries, so two
        // registrations do not follow one opening. After a failure the call below finds no socket
        // opening and goes on to open one with retries of its own.
        socketOpenCB_ = [weak](bool success) {
            auto self = weak.lock();
            if (!self) return;
            if (success) {
                self->socketOpened_ = true;
            } else {
                self->socketOpened_ = false;
                self->socketOpening_ = false;
            }
            self->connectAppWithKey(self->registeredKey_, self->registeredCompletion_);
        };
        return;
    }
    openSocket([weak, key, completion](bool success) {
        auto self = weak.lock();
        if (!self) return;
        if (success) {
            self->socketOpened_ = true;
            self->openFailures_ = 0;
            self->connectAppWithKey(key, completion);
            return;
        }
        if (self->openFailures_ == 0) self->openFailingSince_ = self->now();
        const auto delay = self->retryDelay(self->openFailures_++, self->openFailingSince_);
        if (!delay) {
            KRVNLog(self.get(), "ERROR: LGTVWSDevice gives up registering with {}", nullToString(self->host()));
            // Without this, later calls of connectApp() would take the failed attempt for one
            // still running and do nothing.
            self->connecting_ = false;
            if (completion) completion(false);
            self->registrationEnded(false);
            return;
        }
        KRVNLog(self.get(), "No success on socket (2).. Retrying");
        self->loop_.postAfter(*delay, [weak, key, completion] {
            if (auto self = weak.lock(); self && !self->lost_) self->connectAppWithKey(key, completion);
        });
    });
}

// Queues work for the end of the registration under way, successful or not. Callers use it while
// connecting_ is set, since connectApp() would then ignore them.
void LGTVWSDevice::afterRegistration(std::function<void(bool)> next)
{
    registrationWaiters_.push_back(std::move(next));
}

void LGTVWSDevice::registrationEnded(bool success)
{
    // The list is emptied before the calls, because a waiter may queue itself again, as
    // launchAppStoreIfNotInstalled() can. It then waits for the next registration instead of
    // changing the list being walked.
    auto waiters = std::move(registrationWaiters_);
    registrationWaiters_.clear();
    for (auto& waiter : waiters) waiter(success);
}

// Sends the PIN and returns true in either case. Success shows as a "registered" reply and a wrong
// PIN as an error with id "2", both of which go to the registration's callback and not to the
// completion given here.
bool LGTVWSDevice::sendPin(const std::string& pin, Completion completionBlock)
{
    (void)completionBlock; // the outcome arrives as the registration's reply
    OrderedJson request;
    request["id"] = "2";
    request["payload"] = OrderedJson::object({{"pin", pin}});
    request["type"] = "request";
    request["uri"] = "ssap://pairing/setPin";
    if (!sendText(toJSon(request))) {
        KRVNLog(this, "WARNING: no PIN goes to {}: its socket is not open", nullToString(host()));
        return true;
    }
    KRVNLog(this, "Sent the PIN the TV showed to {}", nullToString(host()));
    return true;
}

void LGTVWSDevice::defaultActionsAfterConnectingResponse(bool success)
{
    KRVNLog(this, "defaultActionsAfterConnectingResponse success = {}", success ? 1 : 0);
    connected_ = success;
    if (success) {
        setConnectionPermissionState(kPermissionConnected);
        conectionState_ = 0;
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        // Pairing alone does not make the device playable. The list tells whether the receiver
        // application is there, and recordInstallation() then reports the device as active.
        fetchAPPListWithCompletion([weak](std::optional<std::string> reply) {
            if (auto self = weak.lock()) self->recordInstallation(reply);
        });
        return;
    }
    // handleReply() sets this just before the refusal arrives here. It is reset after use, so that
    // a later refusal for another reason is not shown as a wrong PIN.
    if (didReceiveInvalidPinError_) {
        setConnectionPermissionState(kPermissionInvalidPin);
        didReceiveInvalidPinError_ = false;
        conectionState_ = 1;
    } else {
        setConnectionPermissionState(kPermissionRefused);
        conectionState_ = 2;
    }
}

void LGTVWSDevice::webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& message)
{
    if (&socket != socket_.get()) return;
    receivedReply(message);
}

void LGTVWSDevice::receivedReply(const std::string& message)
{
    const auto reply = KRVNJSON::parse(message);
    // Anything that is not a JSON object is dropped, so handleReply() may use find() on the reply.
    if (!reply.is_object()) return;
    handleReply(reply);
}

// Sorts a reply by type first and by id after that. The error branch leads, since a failed close
// carries id "6" as well and would otherwise count as a success further down. An error to the
// application list is only logged; those waiting for the list are released by its timer.
void LGTVWSDevice::handleReply(const nlohmann::json& reply)
{
    const std::string id = textOf(reply, "id");
    const std::string type = textOf(reply, "type");
    const auto payloadEntry = reply.find("payload");
    const nlohmann::json payload = payloadEntry != reply.end() ? *payloadEntry : nlohmann::json();

    if (type == "error") {
        if (textOf(payload, "errorText") == "Invalid pin code") didReceiveInvalidPinError_ = true;
        if (id == "2") {
            KRVNLog(this, "registration denied with error message {}", textOf(reply, "error"));
            // A key that was refused is of no more use. With it gone, the next registration
            // carries none and pairs by PIN.
            setPairingForUUID(serviceUuid(), std::nullopt);
            if (!connected_) {
                connecting_ = false;
                KRVNLog(this, "connecting = false error {}", nullToString(host()));
                connected_ = false;
            }
            if (auto callback = std::move(registeredCB_)) {
                registeredCB_ = nullptr;
                callback(RegistrationEnd::Refused);
            } else {
                registrationEnded(false);
            }
        } else if (id == "6") {
            if (auto callback = std::move(closedAppCB_)) {
                closedAppCB_ = nullptr;
                callback(false);
            }
        }
    } else if (type == "hello" && payload.is_object()) {
        // A missing release becomes null and then 0, which stands for unknown. The catch-up rule
        // and doesSupportCMAF() treat 0 as a receiver without fragmented MP4.
        const double version = leadingNumber(payload.value("deviceOSReleaseVersion", nlohmann::json()));
        {
            std::lock_guard lock(mutex_);
            deviceOSReleaseVersion_ = version;
        }
        catchUp_.setDeviceOSReleaseVersion(version);
        {
            std::lock_guard lock(delayMutex_);
            // A receiver of release 3.4 may lag 4 s and gets a lower bound of 0.5 s; with 4.1, or
            // an unknown release, both values stay as they are. The lock is needed because the
            // engine's pacing queue can set the same delays.
            if (version != 0 && version < 3.49) {
                acceptableDelay_ = 4'000'000'000;
                minAcceptableDelay_ = 500'000'000;
            }
            catchUp_.setAcceptableDelay(acceptableDelay_);
        }
        // The registry may rule out the native application for a known release;
        // supportsNativePlayer() then answers false.
        if (version != 0) {
            if (auto registry = this->registry(); registry && !registry->isVersionAvailableForNativeApp(version))
                setSupportsNativePlayer(false);
        }
        KRVNLog(this, "deviceOSReleaseVersion is {:f}", version);
    } else if (type == "registered") {
        KRVNLog(this, "device has been registered with tv");
        // Set before the callback runs, because the callback asks for the application list, and
        // that request goes out directly only while connected_ is true.
        connected_ = true;
        connecting_ = false;
        // A reply without a key leaves the stored one in place.
        if (const std::string key = textOf(payload, "client-key"); !key.empty())
            setPairingForUUID(serviceUuid(), key);
        // The certificate of this connection is the one the pairing holds from now on.
        if (socket_ && !socket_->certificateFingerprint().empty())
            KRVNCertificateFingerprints(options_.pairingSuite)
                .recordFingerprint(pinKey(serviceUuid()), socket_->certificateFingerprint());
        if (auto callback = std::move(registeredCB_)) {
            registeredCB_ = nullptr;
            callback(RegistrationEnd::Registered);
        } else {
            registrationEnded(true);
        }
        if (isCurrentDevice()) platform::NotificationCenter::defaultCenter().post(kDeviceStateNotification);
    } else if (id == "3") {
        // The whole reply is passed on as text, and containsApp() looks for the application's
        // identifier in it.
        appListAnswered(platform::JsonText::dump(reply));
    } else if (id == "4") {
        KRVNLog(this, "got app launch response");
        if (payload.is_object()) {
            if (payload.contains("returnValue") && payload.contains("sessionId")) {
                curLaunchSessionId_ = textOf(payload, "sessionId");
                // playMediaOnReceiverApp() and the heartbeat both require this state before they
                // treat the receiver application as running.
                launchState_ = 1;
                if (auto callback = std::move(openedAppCB_)) {
                    openedAppCB_ = nullptr;
                    callback(true);
                }
            } else {
                KRVNLog(this, "launch Fail");
                launchState_ = 0;
            }
        } else {
            launchState_ = 0;
            KRVNLog(this, "empty payload for app launch");
        }
        return;
    } else if (id == "6") {
        KRVNLog(this, "decode message for closeAPPCommand {}", platform::JsonText::dump(reply));
        if (auto callback = std::move(closedAppCB_)) {
            closedAppCB_ = nullptr;
            callback(true);
        }
    }
    KRVNLog(this, "the type is {} the comID is {}", type, id);
}

// --- Receiver application ---

bool LGTVWSDevice::containsApp(const std::string& text, bool matchCase) const
{
    // An empty identifier would be found in any text, and the application would wrongly count as
    // installed.
    if (nativeAppId_.empty()) return false;
    if (matchCase) return text.find(nativeAppId_) != std::string::npos;
    return lower(text).find(lower(nativeAppId_)) != std::string::npos;
}

// Turns an application list into installationState_ and reports whether the receiver application
// was in it. No reply counts as not installed, and launchAppWithCompletion() then refuses until a
// later list finds it. Case is ignored here.
bool LGTVWSDevice::recordInstallation(const std::optional<std::string>& reply)
{
    const bool found = reply && containsApp(*reply, false);
    installationState_ = found ? 0 : 1;
    // Found: the registry moves the device to the receiver road.
    if (found) reportActive();
    return found;
}

void LGTVWSDevice::reportActive()
{
    if (auto registry = this->registry()) registry->LGTVWSDeviceDidBecomeActive(shared_from_this());
}

// Gets the list of installed applications, registering first if necessary. While connected it
// sends the request; during a registration it waits for the end; otherwise it starts one. After a
// success it calls itself and takes the first way, and after a failure the completion gets
// nullopt.
void LGTVWSDevice::fetchAPPListWithCompletion(AppListCompletion completion)
{
    KRVNLog(this, "LGTVWSDevice fetchAPPListWithCompletion");
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    if (connected_) {
        OrderedJson request;
        request["id"] = "3";
        request["payload"] = OrderedJson::object();
        request["type"] = "request";
        request["uri"] = "ssap://com.webos.applicationManager/listApps";
        sendText(toJSon(request));
        // Several callers may wait at once; the first answer or timeout serves them all.
        gotAppListCBs_.push_back(std::move(completion));
        AppInstallationCheckTimer_ = loop_.postAfter(kAppListTimeout, [weak] {
            if (auto self = weak.lock()) self->appInstallationCheckTimerTimedOut();
        });
        return;
    }
    const auto next = [weak, completion](bool success) {
        auto self = weak.lock();
        if (!self) return;
        if (success) {
            self->fetchAPPListWithCompletion(completion);
        } else if (completion) {
            completion(std::nullopt);
        }
    };
    if (connecting_) {
        afterRegistration(next);
        return;
    }
    connectApp([weak, next](bool success) {
        if (auto self = weak.lock(); self && success) self->connected_ = true;
        next(success);
    });
}

void LGTVWSDevice::appListAnswered(const std::optional<std::string>& reply)
{
    // Taken out before the calls, since a completion may ask for the list again and add to
    // gotAppListCBs_.
    auto waiting = std::move(gotAppListCBs_);
    gotAppListCBs_.clear();
    for (auto& completion : waiting)
        if (completion) completion(reply);
    isNativeAppInstallOnDeviceChecked_ = true;
}

void LGTVWSDevice::appInstallationCheckTimerTimedOut()
{
    KRVNLog(this, "appInstallationCheckTimerTimedOut");
    auto waiting = std::move(gotAppListCBs_);
    gotAppListCBs_.clear();
    // Those waiting get a text here and not nullopt, which stands for a failed connection.
    // isAppInstalledInDevice() therefore puts it through the same search as a real list, and does
    // not leave the state open.
    for (auto& completion : waiting)
        if (completion) completion(std::string(kAppCheckTimedOut));
    isNativeAppInstallOnDeviceChecked_ = true;
    if (AppInstallationCheckTimer_) loop_.cancelTimer(AppInstallationCheckTimer_);
    AppInstallationCheckTimer_ = 0;
}

bool LGTVWSDevice::isNativePlayerInstalled(Completion completion)
{
    isAppInstalledInDevice(std::move(completion));
    return true;
}

bool LGTVWSDevice::requestNativePlayerInstallation()
{
    launchAppStoreIfNotInstalled();
    return true;
}

// Answers at once when the installation state is known, both through the completion and as the
// return value. With state 2 it asks the television first: false then means only that the answer
// is still to come through the completion.
bool LGTVWSDevice::isAppInstalledInDevice(Completion completion)
{
    if (installationState_ == 2) {
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        fetchAPPListWithCompletion([weak, completion](std::optional<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            // The state stays 2 after a failed connection, so that the next call asks the
            // television again.
            if (!reply) {
                KRVNLog(self.get(), "connection failed");
                if (completion) completion(false);
            } else if (self->containsApp(*reply, true)) {
                self->installationState_ = 0;
                KRVNLog(self.get(), "found the app");
                self->reportActive();
                if (completion) completion(true);
            } else {
                KRVNLog(self.get(), "did not find the app");
                self->installationState_ = 1;
                if (completion) completion(false);
            }
        });
        return false;
    }
    KRVNLog(this, "executing completion for isAppInstalledInDevice");
    const bool installed = installationState_ == 0;
    if (completion) completion(installed);
    return installed;
}

// Opens the store only when a fresh list lacks the receiver application. Without a registration it
// waits for one or starts one, and then runs again from the top.
void LGTVWSDevice::launchAppStoreIfNotInstalled()
{
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    if (connected_) {
        fetchAPPListWithCompletion([weak](std::optional<std::string> reply) {
            auto self = weak.lock();
            if (self && !self->recordInstallation(reply)) self->launchAppStore();
        });
        return;
    }
    if (connecting_) {
        // The outcome is ignored on purpose of the second run: it looks at connected_ itself and,
        // after a failed registration, starts another.
        afterRegistration([weak](bool) {
            if (auto self = weak.lock()) self->launchAppStoreIfNotInstalled();
        });
        return;
    }
    connectApp([weak](bool success) {
        auto self = weak.lock();
        if (!self || !success) return;
        self->connected_ = true;
        self->launchAppStoreIfNotInstalled();
    });
}

void LGTVWSDevice::launchAppStore()
{
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    if (!connected_) {
        connectApp([weak](bool success) {
            auto self = weak.lock();
            if (!self || !success) return;
            self->connected_ = true;
            self->launchAppStore();
        });
        return;
    }
    OrderedJson payload;
    payload["id"] = "com.webos.app.discovery";
    payload["params"] = OrderedJson::object({{"query", "category/GAME_APPS/" + nativeAppId_}});
    OrderedJson request;
    request["id"] = "5";
    request["payload"] = std::move(payload);
    request["type"] = "request";
    request["uri"] = "ssap://system.launcher/launch";
    const std::string text = toJSon(request);
    KRVNLog(this, "launchAppStore string is {}", text);
    sendText(text);
    // The store only shows the application; the user decides whether to install it. Asking for the
    // list again and again is how the device learns that it has arrived.
    pollToCheckAppInstallationStatus();
}

void LGTVWSDevice::pollToCheckAppInstallationStatus()
{
    // A second visit to the store while a poll runs adds no requests and does not extend the time
    // limit.
    if (installPollRunning_) return; // one chain at a time
    installPollRunning_ = true;
    installPollStarted_ = now();
    installPollStep();
}

// One round of the poll: ask for the list, stop if the application is there, else wait
// kInstallPollInterval and go again. The wait starts after the answer, so a slow television is not
// asked twice at once. It ends without success when the device is lost or kInstallPollLimit has
// passed.
void LGTVWSDevice::installPollStep()
{
    KRVNLog(this, "pollToCheckAppInstallationStatus");
    if (lost_ || now() - installPollStarted_ > static_cast<uint64_t>(std::chrono::nanoseconds(kInstallPollLimit).count())) {
        KRVNLog(this, "LGTVWSDevice stops waiting for the receiver application's installation on {}",
                nullToString(host()));
        installPollRunning_ = false;
        return;
    }
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    fetchAPPListWithCompletion([weak](std::optional<std::string> reply) {
        auto self = weak.lock();
        if (!self) return;
        if (self->recordInstallation(reply)) {
            self->installPollRunning_ = false;
            return;
        }
        self->loop_.postAfter(kInstallPollInterval, [weak] {
            if (auto self = weak.lock()) self->installPollStep();
        });
    });
}

void LGTVWSDevice::launchAppWithCompletion(Completion completion)
{
    const auto [address, port] = options_.receiverServer();
    OrderedJson params;
    params["ip"] = address;
    params["port"] = std::to_string(port);
    // The receiver application gets the television's own address as well, so that its messages can
    // name the television and the server can find this device by host.
    params["tvIp"] = host().value_or("");
    launchAppWithCompletion(std::move(completion), std::move(params));
}

void LGTVWSDevice::launchAppWithCompletion(Completion completion, OrderedJson params)
{
    // Known to be missing: fails at once. State 2 instead fetches the list below and comes back
    // with 0 or 1, so the second pass cannot end up there again.
    if (installationState_ == 1) {
        KRVNLog(this, "app not installed. Can not launch");
        if (completion) completion(false);
        return;
    }
    // Forgets the previous run. With 0 here isAlive() stays false until the new application
    // speaks, and an empty sessionId_ lets processMessage() take the new session's id.
    lastHearingTime_ = 0;
    sessionId_.reset();
    if (installationState_ == 2) {
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        fetchAPPListWithCompletion([weak, completion, params](std::optional<std::string> reply) {
            auto self = weak.lock();
            if (!self) return;
            self->installationState_ = reply && self->containsApp(*reply, false) ? 0 : 1;
            self->launchAppWithCompletion(completion, params);
        });
        return;
    }
    OrderedJson request;
    request["id"] = "4";
    request["type"] = "request";
    request["uri"] = "ssap://system.launcher/launch";
    request["payload"] = OrderedJson::object({{"id", nativeAppId_}, {"params", std::move(params)}});
    const std::string text = toJSon(request);
    KRVNLog(this, "launchApp string is {}", text);
    sendText(text);
    connectedWithReceiverApp_ = false;
    // Called when the reply with id "4" reports a session. A newer launch takes the place of one
    // still waiting.
    openedAppCB_ = std::move(completion);
}

void LGTVWSDevice::closeAppWithCompletion(Completion completion)
{
    closeApp(std::move(completion), true);
}

// Asks the television to close the receiver application. mayReopen allows a single reopening of a
// closed socket: the second pass comes with false and fails if the socket is still not open, so
// the two functions cannot call each other forever.
void LGTVWSDevice::closeApp(Completion completion, bool mayReopen)
{
    KRVNLog(this, "closeAppWithCompletion");
    if (socketOpened_) {
        OrderedJson request;
        request["id"] = "6";
        request["type"] = "request";
        request["uri"] = "ssap://system.launcher/close";
        request["payload"] = OrderedJson::object({{"id", nativeAppId_}});
        sendText(toJSon(request));
        closedAppCB_ = std::move(completion);
        // The application counts as closed once the request is sent, without waiting for the
        // reply. The heartbeat therefore stops at its next tick.
        launchState_ = 0;
        connectedWithReceiverApp_ = false;
        return;
    }
    KRVNLog(this, "socket is not opened");
    if (!mayReopen) {
        // Reopened once already: the close fails.
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    // The result is not needed, since closeApp() looks at socketOpened_ itself.
    openSocket([weak, completion](bool) {
        if (auto self = weak.lock()) self->closeApp(completion, false);
    });
}

// --- Receiver-application session ---

bool LGTVWSDevice::sendToReceiver(const std::string& text)
{
    if (text.empty()) return false;
    if (options_.sendToReceiver) return options_.sendToReceiver(text);
    // The sender expects a device as the websocket server knows it, so a temporary face around
    // this one is enough.
    return ReceiverAppMessages::sendToDevice(LGTVReceiverFace(weak_from_this()), text);
}

bool LGTVWSDevice::receiverConnected() const
{
    if (options_.receiverConnected) return options_.receiverConnected();
    const auto& server = WSServer::sharedInstance();
    return server && server->connectionEstablished();
}

void LGTVWSDevice::postProgress(const nlohmann::json& message)
{
    platform::Notification notification;
    notification.name = kProgressNotification;
    notification.object = shared_from_this();
    notification.userInfo = message.is_object() ? message : nlohmann::json::object();
    platform::NotificationCenter::defaultCenter().post(notification);
}

bool LGTVWSDevice::doesSupportCMAF() const
{
    const double version = deviceOSReleaseVersion();
    // Release 3.49 gives false and 4.1 gives true; an unknown release gives false, so mirroring
    // then uses the transport stream.
    return version != 0 && version > LGTVCMAFCatchUp::kLastReleaseWithoutCatchUp;
}

void LGTVWSDevice::playMedia(const std::string& url, const std::string& contentType)
{
    // Both must be 0, meaning paired and installed. Otherwise nothing is stored or sent.
    if (conectionState_ != 0 || installationState_ != 0) {
        KRVNLog(this, "WARNING: LGTVWSDevice cannot play on {}: not paired or no receiver application",
                nullToString(host()));
        return;
    }
    // The launch takes several round trips. processMessage() picks the URL and type up from here
    // when the started application sends "init".
    pStringUrl_ = url;
    pType_ = contentType;
    KRVNLog(this, "playMedia {}", url);
    loadRepeats_ = 0;
    if (isOON_) {
        sendHeartBeat();
        playMediaOnReceiverApp(url, contentType);
        return;
    }
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    // A running application is closed first, so that the launch starts a new one with the current
    // server address. The launch follows even when the close fails, for instance because nothing
    // was running.
    closeAppWithCompletion([weak](bool success) {
        auto self = weak.lock();
        if (!self) return;
        KRVNLog(self.get(), "closeAppWithCompletion to play media result = {}", success ? "success" : "fail");
        self->sessionId_.reset();
        self->launchAppWithCompletion([](bool) {});
    });
}

void LGTVWSDevice::playMediaOnReceiverApp(const std::string& url, const std::string& contentType)
{
    if (launchState_ == 0) {
        playMedia(url, contentType);
        return;
    }
    KRVNLog(this, "playMediaOnReceiverApp mediaURL {}", url);
    if (!receiverConnected()) {
        // A receiver on the local network connects only after a launch, so playing starts again
        // from the beginning. A relay receiver is not launched from here, so the same call is
        // repeated until it connects.
        if (!isOON_) {
            playMedia(url, contentType);
            return;
        }
        // A relay receiver connects after the relay's connect request: wait for it, bounded.
        if (++loadRepeats_ > kMaxRelayRetries) {
            KRVNLog(this, "ERROR: the relay receiver application of {} never connected; nothing is played",
                    nullToString(host()));
            return;
        }
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        loop_.postAfter(kRelayRetry, [weak, url, contentType] {
            if (auto self = weak.lock()) self->playMediaOnReceiverApp(url, contentType);
        });
        return;
    }
    nlohmann::json information = WSServer::appInformation();
    KRVNLog(this, "deviceType {} orientation {} ABTestScenario {}", information["deviceType"].get<std::string>(),
            information["orientation"].get<std::string>(), platform::JsonText::dump(information["ABTestScenario"]));
    // Sent ahead of the LOAD, so the application has its settings before it starts on the media.
    sendAppInformationUpdate(information);
    KRVNLog(this, "Sending LOAD commands");
    std::string loadURL = url;
    std::string loadType;
    // Picks what the receiver loads. A mirror stream becomes the server's fragmented MP4 for
    // releases above 3.49, and stays at its URL as "TS" for others; any other URL is a "file". The
    // slash is added only if the server's URL does not end in one. Without a server the URL is
    // empty and the check below stops the LOAD.
    if (isMirrorURL(url)) {
        if (doesSupportCMAF()) {
            const auto server = options_.httpServerURL ? options_.httpServerURL()
                                                       : KRVNRendererServices::current()->httpServerURL();
            loadURL = server ? *server + (server->ends_with('/') ? "" : "/") + "spiegel" : std::string();
            loadType = "video/mp4";
        } else {
            loadType = "TS";
        }
    } else {
        loadType = "file";
    }
    if (loadURL.empty() || loadType.empty()) {
        KRVNLog(this, "ERROR: Unable to play! Either MediaURL or contentType was nil!!!");
        return;
    }
    // Set before sending: "ready" starts playback only while this is true, and it also keeps the
    // repeats going.
    shouldPlayOnReady_ = true;
    if (sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::load(loadURL, loadType))))
        loadAgainLater(url, contentType);
}

// Plans one more LOAD for a receiver that has not answered. If "ready" has cleared
// shouldPlayOnReady_ by then, nothing happens. Otherwise the LOAD goes through
// playMediaOnReceiverApp(), which plans the next repeat, and loadRepeats_ ends the series after
// kMaxLoadRepeats.
void LGTVWSDevice::loadAgainLater(const std::string& url, const std::string& contentType)
{
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    loop_.postAfter(kLoadRepeat, [weak, url, contentType] {
        auto self = weak.lock();
        if (!self || !self->shouldPlayOnReady_) return;
        if (++self->loadRepeats_ > kMaxLoadRepeats) {
            KRVNLog(self.get(), "ERROR: the receiver application of {} never answered the LOAD with \"ready\"; "
                                "the LOAD is not repeated",
                    nullToString(self->host()));
            self->shouldPlayOnReady_ = false;
            return;
        }
        self->playMediaOnReceiverApp(url, contentType);
    });
}

bool LGTVWSDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    // The caller's object is changed as well: it becomes the update message that is sent.
    information = ReceiverAppMessages::update(std::move(information));
    if (receiverConnected()) sendToReceiver(ReceiverAppMessages::toJSon(information));
    return true;
}

void LGTVWSDevice::play()
{
    totalBufferCount_ = 0;
    gotFirstSegment_ = false;
    if (!receiverConnected()) return;
    // Counts as a stall at the moment of PLAY, so the buffering normal in the first two seconds
    // does not raise the delays in processMessage().
    lastStalledTime_ = now();
    if (!sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::play()))) return;
    if (doesSupportCMAF()) {
        KRVNLog(this, "waiting for first segment for nodata");
        // An older timer could fire during this playback and ask for a restart too early. The new
        // one asks for it unless "Got initial segment" arrives within kFirstSegmentWait.
        if (noDataTimer_) loop_.cancelTimer(noDataTimer_);
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        noDataTimer_ = loop_.postAfter(kFirstSegmentWait, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->noDataTimer_ = 0;
            if (self->gotFirstSegment_) return;
            platform::Notification notification;
            notification.name = kNoDataRestartNotification;
            notification.object = self;
            platform::NotificationCenter::defaultCenter().post(notification);
        });
    }
    observeServerRestarts();
}

void LGTVWSDevice::observeServerRestarts()
{
    // play() comes here each time. Without this test every PLAY would add an observer, and one
    // server restart would launch the application several times.
    if (serverRestarts_) return; // one registration, however many PLAYs
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    serverRestarts_ = platform::NotificationCenter::defaultCenter().addObserver(
        WSServer::kStartedNotification,
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->sendWebSocketDetailViaAppLaunch();
        },
        platform::NotificationCenter::Delivery::MainLoop);
}

// After a restart the server may have another address, and the receiver application cannot be told
// over the connection it lost. The new address therefore travels as launch parameters over the
// SSAP socket.
void LGTVWSDevice::sendWebSocketDetailViaAppLaunch()
{
    KRVNLog(this, "LGTVWSDevice sendWebSocketDetailViaAppLaunch");
    const auto [address, port] = options_.receiverServer();
    OrderedJson params;
    params["newIp"] = address;
    params["newPort"] = std::to_string(port);
    launchAppWithCompletion(nullptr, std::move(params));
}

void LGTVWSDevice::pauseMedia()
{
    if (!receiverConnected()) return;
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::pause(playbackState_ == ReceiverAppMessages::Paused)));
}

void LGTVWSDevice::seekMedia(uint64_t seconds)
{
    if (!receiverConnected()) return;
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::seek(static_cast<double>(seconds))));
}

void LGTVWSDevice::stopMedia()
{
    KRVNLog(this, "stopMedia");
    if (!receiverConnected()) return;
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::stop()));
}

// Tells from the receiver's last message whether it is still there. With a beat of 5 seconds, 39
// seconds of silence are 7 whole periods and still alive, while 40 seconds are 8 and too many.
// Known releases below 3.49 are allowed up to 22 periods. A time of 0 means that nothing was heard
// since the launch.
bool LGTVWSDevice::isAlive() const
{
    const uint64_t silentSeconds = (now() - lastHearingTime_) / 1'000'000'000ULL;
    // The lower bound of 1 prevents a division by zero.
    const uint64_t periods = silentSeconds / std::max<uint64_t>(secondsBetweenHeartBeat_, 1);
    const double version = deviceOSReleaseVersion();
    const uint64_t limit = version != 0 && version < 3.49 ? 22 : 8;
    return lastHearingTime_ != 0 && periods < limit;
}

void LGTVWSDevice::sendHeartBeat()
{
    // One chain per device: a second start while one runs adds nothing.
    if (heartbeatChain_ != 0) return;
    // Each chain has its own number, so a tick left over from an ended chain recognises that it is
    // out of date and stops.
    heartbeatChain_ = ++nextHeartbeatChain_;
    heartBeatTick(heartbeatChain_);
}

// Sends one heartbeat and plans the next while the receiver is alive, connected and launched. If
// one of these fails the chain ends, and a playback in progress is ended with it.
void LGTVWSDevice::heartBeatTick(uint64_t chain)
{
    if (chain != heartbeatChain_) return;
    const bool alive = isAlive();
    const bool connected = receiverConnected();
    connectedWithReceiverApp_ = alive && connected && launchState_ == 1;
    if (connectedWithReceiverApp_) {
        sendToReceiver(ReceiverAppMessages::kHeartbeat);
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        loop_.postAfter(std::chrono::seconds(secondsBetweenHeartBeat_), [weak, chain] {
            if (auto self = weak.lock()) self->heartBeatTick(chain);
        });
        return;
    }
    // Zero marks that no chain runs, which lets a later sendHeartBeat() start a new one.
    heartbeatChain_ = 0;
    KRVNLog(this, "Can't send heart beat because receiverApp status is {} and wsserrver status is {}",
            alive ? "alive" : "dead", connected ? "connected" : "disconnected");
    if (playbackState_ == 2 || playbackState_ == 3 || playbackState_ == 4) {
        // Changed before the message goes out and the application is closed, so that another lost
        // heartbeat does not report the same playback again.
        playbackState_ = 6;
        postProgress(nlohmann::json{{"status", "stopped"}});
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        closeAppWithCompletion([weak](bool success) {
            auto self = weak.lock();
            if (!self) return;
            KRVNLog(self.get(), "closeAppWithCompletion because of missing heartbeat result = {}",
                    success ? "success" : "fail");
            self->sessionId_.reset();
        });
    }
}

// Handles a message of the receiver application: it notes the sign of life, updates the playback
// state, takes the next step of playing, tells the observers, and passes the position figures to
// the catch-up rule.
void LGTVWSDevice::processMessage(const nlohmann::json& message)
{
    if (!message.is_object()) return;
    const uint64_t heard = now();
    // Must come before the rest: sendHeartBeat() further down starts with an isAlive() test, and
    // after a launch the time is still 0.
    lastHearingTime_ = heard;
    const std::string msg = textOf(message, "msg");
    if (msg == "sendHeartBeat") {
        connectedWithReceiverApp_ = true;
        sendToReceiver(ReceiverAppMessages::kHeartbeat);
    }
    // The first id after a launch is kept; later ones are ignored until sessionId_ is reset.
    if (const std::string session = textOf(message, "sessionId"); !session.empty() && !sessionId_) {
        KRVNLog(this, "got new sessionId {}", session);
        sessionId_ = session;
    }
    const int oldState = playbackState_;
    const std::string status = textOf(message, "status");
    const auto state = ReceiverAppMessages::playbackStateForStatus(message);
    // Buffering is left out here because its branch below must still see whether the receiver was
    // already buffering. Repeated reports of one stall are then counted once.
    if (state && *state != ReceiverAppMessages::Buffering) playbackState_ = *state;
    if (state == ReceiverAppMessages::Ready) {
        if (shouldPlayOnReady_) {
            shouldPlayOnReady_ = false;
            play();
        }
    } else if (state == ReceiverAppMessages::Buffering) {
        if (playbackState_ != ReceiverAppMessages::Buffering) {
            playbackState_ = ReceiverAppMessages::Buffering;
            std::lock_guard lock(delayMutex_);
            KRVNLog(this, "buffering again minAcceptableDelay = {:f} acceptableDelay = {:f}",
                    minAcceptableDelay_ / 1e9, acceptableDelay_ / 1e9);
            // Stalls within two seconds of the last counted one, or of PLAY, leave the delays
            // alone.
            if (lastStalledTime_ + 2'000'000'000ULL < heard) {
                // Starting from a lower bound of 0.5 s and a delay of 4 s, the first stall gives
                // 0.5 + 0.167 = 0.667 s and raises the delay to 4.5 s. The second gives (0.667 + 1
                // × 4.5 × 2) / 3 + 0.167 = 3.389 s. More stalls pull the bound towards the delay,
                // up to 6 s.
                minAcceptableDelay_ = (minAcceptableDelay_ + totalBufferCount_ * acceptableDelay_ * 2) /
                                          (2 * totalBufferCount_ + 1) +
                                      166'666'666ULL;
                minAcceptableDelay_ = std::min<uint64_t>(minAcceptableDelay_, 6'000'000'000ULL);
                ++totalBufferCount_;
                acceptableDelay_ += 500'000'000ULL;
                // A larger acceptable delay makes the catch-up rule skip less, which leaves a
                // receiver that stalls more time to buffer.
                catchUp_.setAcceptableDelay(acceptableDelay_);
                lastStalledTime_ = heard;
            }
        }
    } else if (state == ReceiverAppMessages::None) {
        connectedWithReceiverApp_ = true;
        // The application launched by playMedia() has connected and asks what to do, so the stored
        // URL is loaded now. A relay device loads from playMedia() directly and must not load a
        // second time here.
        if (msg == "init" && !isOON_) {
            KRVNLog(this, "launchAppWithCompletion wsServer.connectionEstablished");
            sendHeartBeat();
            loadRepeats_ = 0;
            playMediaOnReceiverApp(pStringUrl_, pType_);
        }
    }
    // Sent after the state change, so that observers who look at the device find the state that
    // belongs to the message.
    postProgress(message);
    // Acts on the change to stopped, not on each message that repeats it, so the application is
    // closed once.
    if (playbackState_ != oldState && playbackState_ == ReceiverAppMessages::Stopped) {
        std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
        closeAppWithCompletion([weak](bool success) {
            auto self = weak.lock();
            if (!self) return;
            if (success) {
                KRVNLog(self.get(), "closeAppWithCompletion due to changed self.playbackState result = success");
                self->sessionId_.reset();
                self->curLaunchSessionId_.reset();
            } else {
                KRVNLog(self.get(), "closeAppWithCompletion due to changed self.playbackState result = fail");
            }
        });
    }
    if (playbackState_ != oldState) KRVNLog(this, "changed to state {}", status);
    if (msg == "Got initial segment") gotFirstSegment_ = true;

    const auto seconds = [&message](const char* key) {
        const auto found = message.find(key);
        return found != message.end() && found->is_number() ? found->get<double>() : 0.0;
    };
    // Seconds the receiver reports, as nanoseconds: below zero counts as zero, beyond the
    // largest count as the largest (the receiver's numbers may be anything).
    const auto nanoseconds = [](double value) -> uint64_t {
        // The negated test also catches a value that is not a number. The upper limit lies just
        // under 2^64 nanoseconds; converting a larger double to uint64_t would be undefined.
        if (!(value > 0)) return 0;
        if (value >= 18'446'744'073.0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(value * 1e9);
    };
    // "buffer" is the point in the stream up to which data is loaded, not a length: with 30 and a
    // position of 24, the time ahead is 6 seconds.
    const double bufferedTo = seconds("buffer");
    const double position = seconds("position");
    // Zero also stands for a field that is missing or no number, so such a message leaves the last
    // known position and its time untouched.
    if (position != 0) catchUp_.setLastKnownPosition(nanoseconds(position), heard);
    // The time buffered ahead of the position; never below zero.
    if (bufferedTo != 0 && position != 0)
        catchUp_.setBuffer(bufferedTo > position ? nanoseconds(bufferedTo - position) : 0);
}

uint64_t LGTVWSDevice::buffer() const
{
    return catchUp_.buffer();
}

uint64_t LGTVWSDevice::lastKnownPosition() const
{
    return catchUp_.lastKnownPosition();
}

std::optional<uint64_t> LGTVWSDevice::durationToSkipFrameInNanoSec(uint64_t startTimeNanos,
                                                                   uint64_t accumulatedSkippedFrameTime, uint32_t fps,
                                                                   uint32_t maxKeyFrameInterval)
{
    // Asked on the engine's thread: the catch-up figures are kept in step on the main loop.
    return catchUp_.durationToSkipFrameInNanoSec(startTimeNanos, accumulatedSkippedFrameTime, fps, maxKeyFrameInterval);
}

void LGTVWSDevice::setPlaybackAccelerationMarginSec(double value)
{
    // Called by the engine's pacing queue, not on the main loop.
    KRVNLog(this, "Set LG Native acceleration margin to {:.2f}", value);
    std::lock_guard lock(delayMutex_);
    // A margin of 1.5 becomes 1,500,000,000 ns with a lower bound of 750,000,000 ns. Zero, a
    // negative value or one that is not a number gives 0, so that any lag may be caught up. The
    // catch-up rule gets the value under the same lock, which keeps the two in step.
    acceptableDelay_ = value > 0 ? static_cast<uint64_t>(value * 1e9) : 0;
    minAcceptableDelay_ = acceptableDelay_ / 2;
    catchUp_.setAcceptableDelay(acceptableDelay_);
}

double LGTVWSDevice::playbackAccelerationMarginSec() const
{
    // Reads the current delay, so the answer includes what stalls have added since the margin was
    // set.
    return static_cast<double>(acceptableDelay()) / 1e9;
}

uint64_t LGTVWSDevice::acceptableDelay() const
{
    std::lock_guard lock(delayMutex_);
    return acceptableDelay_;
}

uint64_t LGTVWSDevice::minAcceptableDelay() const
{
    std::lock_guard lock(delayMutex_);
    return minAcceptableDelay_;
}
