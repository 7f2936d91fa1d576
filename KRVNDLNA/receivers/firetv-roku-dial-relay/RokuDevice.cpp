/*
 * Checks a Roku player for the receiver channel, launches media on it over HTTP and controls
 * playback over a command socket. A check fetches the channel list, looks for the store id and
 * records the outcome; a positive one starts a heartbeat that repeats the request until the player
 * stays silent too long or the device is stopped. Blocking work from the asynchronous calls goes
 * through one serial queue, and queued steps and timers hold weak references, so they do not keep
 * a device alive. Shared state sits under fieldsMutex_ or in atomics, and delegates are called
 * without the mutex. stop() is final.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuCommandSocket.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDeviceDelegate.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace {

std::atomic<uint16_t> commandPort{RokuCommandSocket::kPort};

// Requests that wait for their answer (play, install, installed checks) run here, never on
// the main loop.
platform::SerialQueue& requestQueue()
{
    // Allocated once and never freed, so no destructor runs at process exit while a task may still
    // use it. All devices share it: a request waiting for its time limit holds back those queued
    // behind it.
    static auto* const queue = new platform::SerialQueue("tv.korvane.roku.requests");
    return *queue;
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: passing a negative char to tolower is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Guards what goes into the path of a launch URL: "12_ab" passes, while "12/3" and an empty text
// do not.
bool isChannelID(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
    });
}

// Every byte but the unreserved characters of a URL, percent-escaped: what may not stand in
// a URL, and the delimiters "!*'();:@&=+$,/?%#[]" too.
std::string escaped(const std::string& text)
{
    // Works byte by byte, so a multi-byte character becomes several escapes. A "%" is escaped as
    // well: "a%20b" becomes "a%2520b", and decoding it once gives back the text as passed in.
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// An IPv6 address contains colons, so without brackets the port appended after it could not be
// told apart. A host that already has brackets would get a second pair.
std::string hostInURL(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The ECP base: the location's origin when it is an http URL on the player's own address,
// else the player's address on the ECP port.
std::string ecpBase(const KRVNRendererDevice::Text& location, const std::string& host)
{
    if (location) {
        if (const auto url = UPnPUrl::parse(*location);
            url && url->isHttp() && url->isValid() && !host.empty() && lower(url->host()) == lower(host))
            return "http://" + hostInURL(url->host()) + ":" + std::to_string(url->port()) + "/";
    }
    if (host.empty()) return {};
    return "http://" + hostInURL(host) + ":" + std::to_string(RokuDevice::kEcpPort) + "/";
}

// Looked up anew on each call, not stored. An empty result means no channel can be recognised in
// the player's list.
std::string storeID()
{
    const auto features = KRVNDriverRegistries::current()->features();
    return features ? features->rokuAppID() : std::string();
}

// Status 0 stands for no HTTP answer. An error status such as 403 or 500 still counts as an
// answer, hence as a sign of life.
bool transportFailed(const platform::HttpResponse& response) { return response.status == 0; }

// Runs the step on the main loop after the delay; without a main loop it is dropped (logged).
void afterDelay(std::chrono::nanoseconds delay, std::function<void()> step, const char* what)
{
    if (auto* loop = platform::MainLoop::main()) {
        loop->postAfter(delay, std::move(step));
    } else {
        KRVNLog(KRVNLogClass<RokuDevice>(), "WARNING: no main loop to time the {}", what);
    }
}

} // namespace

// A null record gives a device with an empty url_, on which fetchKorvaneAppID() only logs and
// returns.
std::shared_ptr<RokuDevice> RokuDevice::initWithDevice(const std::shared_ptr<KRVNRendererDevice>& record,
                                                       std::weak_ptr<RokuDeviceDelegate> delegate)
{
    std::shared_ptr<RokuDevice> device(new RokuDevice());
    device->delegate_ = std::move(delegate);
    std::string host;
    if (record) {
        host = record->host().value_or("");
        device->setHost(record->host());
        device->takeDescriptionOf(*record);
        device->url_ = ecpBase(record->location(), host);
        // Without a uuid in the record, one is built from the address and the store id, so it
        // stays the same for as long as both do.
        if (record->uuid() && !record->uuid()->empty())
            device->setUuid(record->uuid());
        else if (!host.empty())
            device->setUuid(host + ":" + storeID());
        device->setAlias(std::string(record->mrType() == KRVNMediaRendererTypeRelay ? KRVNReceiverFamily::kRokuManual
                                                                                      : KRVNReceiverFamily::kRoku));
    }
    // The record's host stays the player's address whatever its location said.
    if (!host.empty()) device->setHost(host);
    return device;
}

RokuDevice::~RokuDevice()
{
    // Operations under way may hold the socket beyond the device's life, so releasing the pointer
    // alone would not end it. No lock is needed, as nobody else can own the device by now.
    if (socket_) socket_->close();
}

// The returned pointer keeps the delegate alive during the caller's callback. It is null once the
// delegate is gone, so callers test it first.
std::shared_ptr<RokuDeviceDelegate> RokuDevice::delegate() const
{
    std::lock_guard lock(fieldsMutex_);
    return delegate_.lock();
}

// Takes fieldsMutex_ itself; code that already holds the mutex, such as commandSocket(), reads
// url_ directly.
std::string RokuDevice::url() const
{
    std::lock_guard lock(fieldsMutex_);
    return url_;
}

std::string RokuDevice::appID() const
{
    std::lock_guard lock(fieldsMutex_);
    return appID_;
}

bool RokuDevice::isActiveRokuDevice() const
{
    std::lock_guard lock(fieldsMutex_);
    return isActiveRokuDevice_;
}

bool RokuDevice::isReachable() const
{
    std::lock_guard lock(fieldsMutex_);
    return isReachable_;
}

bool RokuDevice::isLimitedAccess() const
{
    std::lock_guard lock(fieldsMutex_);
    return isLimitedAccess_;
}

int RokuDevice::flatlineCounter() const
{
    std::lock_guard lock(fieldsMutex_);
    return flatlineCounter_;
}

// Derived from url_, not from host(), so it is empty whenever the base URL is empty or does not
// parse.
std::string RokuDevice::ipAddress() const
{
    const auto parsed = UPnPUrl::parse(url());
    return parsed ? parsed->host() : std::string();
}

// Each getter locks separately, so the values may stem from different moments if a check finishes
// in between.
KRVNRendererDevice::Dictionary RokuDevice::descriptionDict() const
{
    Dictionary dictionary = KRVNRendererDevice::descriptionDict();
    dictionary["url"] = url();
    dictionary["appID"] = appID();
    dictionary["isActiveRokuDevice"] = isActiveRokuDevice() ? "yes" : "no";
    dictionary["isReachable"] = isReachable() ? "yes" : "no";
    dictionary["isLimitedAccess"] = isLimitedAccess() ? "yes" : "no";
    return Dictionary{{"RokuDevice", dictionary}};
}

// ---------------------------------------------------------------------------------------
// Channel

platform::HttpRequest RokuDevice::channelListRequest() const
{
    // The check and the heartbeat both use this request, so they judge by the same list. The body
    // limit is 1 << 20 = 1,048,576 bytes.
    platform::HttpRequest request;
    request.url = url() + "query/apps";
    request.timeout = kCheckLimit;
    request.connectTimeout = kCheckLimit;
    request.maxResponseBytes = 1 << 20;
    return request;
}

// Blocks the calling thread until the check is over, then tells the delegate the result whether or
// not the channel was found.
void RokuDevice::fetchKorvaneAppID()
{
    if (!uuid() || !host() || url().empty()) {
        KRVNLog(this, "RKF : No self.uuid && self.host && self.url");
        return;
    }
    const bool active = checkWhetherDeviceIsActive();
    if (const auto registry = delegate()) registry->rokuDeviceDetected(shared_from_this(), active);
}

bool RokuDevice::checkWhetherDeviceIsActive()
{
    const auto request = channelListRequest();
    KRVNLog(this, "RKF : Checking whether user already has Receiver app. Request URL = {}", request.url);
    applyCheck(platform::HttpClient::shared().perform(request));
    return isActiveRokuDevice();
}

// No answer clears all three flags; a 403 means reachable and limited but not active; for other
// statuses the body decides. A 404 without the store id thus leaves the player reachable, not
// limited and not active.
void RokuDevice::applyCheck(const platform::HttpResponse& response)
{
    bool active = false;
    const bool answered = !transportFailed(response);
    const bool limited = answered && response.status == 403;
    if (answered) {
        KRVNLog(this, "Roku response status code = {}, isLimitedAccess = {}", response.status, limited ? "YES" : "NO");
        // Done before the lock below is taken, because appIDFoundInData() locks fieldsMutex_
        // itself to store the id.
        if (!limited) active = appIDFoundInData(response.body);
    }
    {
        std::lock_guard lock(fieldsMutex_);
        isActiveRokuDevice_ = active;
        isReachable_ = answered;
        isLimitedAccess_ = limited;
        if (active) flatlineCounter_ = 0;
    }
    if (active) {
        // Must stay outside the lock above: the first beat builds its request through url(), which
        // takes the same mutex. Calling this after every positive check is harmless, as a running
        // heartbeat is not started twice.
        heartBeat();
    } else {
        KRVNLog(this, "RKF : Roku doesn't have Receiver app installed, or cannot check it due to security settings");
    }
}

bool RokuDevice::appIDFoundInData(const std::string& data)
{
    // The channel's line is the one that holds its store id, as plain text.
    const std::string wanted = lower(storeID());
    // An empty text is found in every line, so without this the first listed channel would be
    // taken for the receiver.
    if (wanted.empty()) return false;
    size_t start = 0;
    while (start <= data.size()) {
        // Without a further newline find() gives npos, the largest size_t, which min() cuts to the
        // end of the data. For "a\nb" the lines are [0,1) and [2,3); start then becomes 4, beyond
        // the size of 3, and the loop ends.
        const size_t end = std::min(data.find('\n', start), data.size());
        const std::string line = data.substr(start, end - start);
        start = end + 1;
        if (lower(line).find(wanted) == std::string::npos) continue;
        // The store id may stand anywhere in the line, while the id to launch comes from the
        // attribute. With the store id "abc", the line <app id="42">ABC</app> has the attribute at
        // 5, the value from 9 to 11, and yields "42".
        const size_t attribute = line.find("id=\"");
        if (attribute == std::string::npos) continue;
        const size_t first = attribute + 4;
        const size_t close = line.find('"', first);
        if (close == std::string::npos) continue;
        const std::string id = line.substr(first, close - first);
        // An unusable id does not end the search, since a later line may still match.
        if (!isChannelID(id)) {
            if (!id.empty()) KRVNLog(this, "RKF : ignoring a channel id that is no plain word: {}", id);
            continue;
        }
        std::lock_guard lock(fieldsMutex_);
        appID_ = id;
        return true;
    }
    // appID_ keeps its earlier value here, so playMedia() goes on using the last id that was
    // found.
    return false;
}

void RokuDevice::heartBeat()
{
    // The exchange tests and sets the flag in one step, so of two simultaneous callers just one
    // starts a chain of beats.
    if (stopped_.load() || heartbeatRunning_.exchange(true)) return;
    beat();
}

void RokuDevice::beat()
{
    if (stopped_.load()) {
        heartbeatRunning_.store(false);
        return;
    }
    // The weak reference lets the device be destroyed while the request is under way; the answer
    // is then dropped and the chain ends.
    platform::HttpClient::shared().performAsync(channelListRequest(), [weak = weak_from_this()](platform::HttpResponse response) {
        if (auto self = weak.lock()) self->beatAnswered(response);
    });
}

void RokuDevice::beatAnswered(const platform::HttpResponse& response)
{
    // stop() may have come while the request was under way, so the flag is tested again before
    // anything is recorded or reported.
    if (stopped_.load()) {
        heartbeatRunning_.store(false);
        return;
    }
    const auto self = shared_from_this();
    const auto next = [weak = weak_from_this()] {
        if (auto device = weak.lock()) device->beat();
    };
    if (!transportFailed(response)) {
        int flatlines = 0;
        {
            std::lock_guard lock(fieldsMutex_);
            // Reads and clears the count in one locked step, so a count raised by earlier failures
            // is logged once on recovery.
            std::swap(flatlines, flatlineCounter_);
        }
        if (flatlines > 0) KRVNLog(this, "We have a pulse.. The patient is not dead");
        const bool found = appIDFoundInData(response.body);
        bool changed = false;
        {
            std::lock_guard lock(fieldsMutex_);
            // The delegate hears only of a change against the last recorded state, not of each
            // beat.
            changed = found != isActiveRokuDevice_;
            isActiveRokuDevice_ = found;
        }
        if (changed) {
            if (const auto registry = delegate()) registry->rokuDeviceDetected(self, found);
        }
        // The next beat is timed from this answer, so one chain never has two requests under way
        // and the real period is the interval plus the answer time.
        afterDelay(kHeartbeatInterval, next, "heartbeat");
        return;
    }
    int flatlines = 0;
    {
        std::lock_guard lock(fieldsMutex_);
        flatlines = ++flatlineCounter_;
    }
    // If the limit were 3, failures 1 to 3 would each be retried after kShockInterval and the 4th
    // would report the loss. Traffic on the command socket also clears the count, so a player that
    // still talks there is not given up.
    if (flatlines <= kFlatlinesBeforeLoss) {
        KRVNLog(this, "We have a flatline!!! Applying shock, stand clear of the patient");
        afterDelay(kShockInterval, next, "heartbeat");
        return;
    }
    KRVNLog(this, "No heartbeat detected. I believe the patient has died and is ready for burrial");
    // Cleared before the delegate is told, so a later positive check can start a new heartbeat.
    heartbeatRunning_.store(false);
    installWatch_.fetch_add(1); // a lost player ends its install watch too
    if (const auto registry = delegate()) registry->rokuDeviceDidBecomeLost(self);
}

// The returned true only says that the question was accepted. The answer goes to the completion on
// the request queue, and the completion is not called if the device is gone by then.
bool RokuDevice::isNativePlayerInstalled(Completion completion)
{
    requestQueue().async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        const bool active = self->checkWhetherDeviceIsActive();
        if (completion) completion(active);
    });
    return true;
}

// Calls the completion on the caller's thread, before returning.
bool RokuDevice::doesNativePlayerSupportAds(Completion completion)
{
    if (completion) completion(true);
    return true;
}

void RokuDevice::addChannel(const std::string& channelStoreID)
{
    requestQueue().async([weak = weak_from_this(), channelStoreID] {
        auto self = weak.lock();
        if (!self || self->stopped_.load()) return;
        platform::HttpRequest request;
        request.method = "POST";
        // Takes the address from url_ but uses kEcpPort, whatever port url_ names.
        request.url = "http://" + hostInURL(self->ipAddress()) + ":" + std::to_string(kEcpPort) +
                      "/launch/11?contentID=" + escaped(channelStoreID);
        KRVNLog(self.get(), "RKF : Install String for Roku : {}", request.url);
        const auto response = platform::HttpClient::shared().perform(request);
        KRVNLog(self.get(), "RKF : Response: {}", response.body);
        // Only a missing answer stops here. An HTTP error status still starts the watch, whose
        // checks then decide.
        if (transportFailed(response)) {
            KRVNLog(self.get(), "RKF : Error launching app on Roku : {}", response.error);
            return;
        }
        // Each request gets its own number: with the counter at 4 this watch is 5. A further
        // addChannel() makes it 6, and watch 5 ends at its next step; stop() and a lost player end
        // it the same way.
        const uint64_t watch = self->installWatch_.fetch_add(1) + 1;
        afterDelay(kInstallWatchDelay, [weak, watch] {
            if (auto device = weak.lock()) device->watchInstall(watch, 1);
        }, "install watch");
    });
}

void RokuDevice::watchInstall(uint64_t watch, int step)
{
    // The timer fires on the main loop, while the check blocks, so each step moves to the request
    // queue first.
    requestQueue().async([weak = weak_from_this(), watch, step] {
        auto self = weak.lock();
        if (!self || self->stopped_.load() || self->installWatch_.load() != watch) return;
        if (self->checkWhetherDeviceIsActive()) {
            KRVNLog(self.get(), "RKF : User installed Roku app");
            if (const auto registry = self->delegate()) registry->rokuDeviceDidBecomeActive(self);
            return;
        }
        // Tested after the check, so the last step still looks once: a limit of 3 means three
        // checks, then giving up.
        if (step >= kInstallWatchSteps) {
            KRVNLog(self.get(), "RKF : The Roku channel was not installed within {} minutes; no longer watching",
                    kInstallWatchLimit.count());
            return;
        }
        afterDelay(kInstallWatchInterval, [weak, watch, step] {
            if (auto device = weak.lock()) device->watchInstall(watch, step + 1);
        }, "install watch");
    });
}

void RokuDevice::playMedia(const std::string& mediaURL, const std::string& contentType)
{
    requestQueue().async([weak = weak_from_this(), mediaURL, contentType] {
        auto self = weak.lock();
        if (!self || self->stopped_.load()) return;
        std::string target = mediaURL;
        // The format starts as "ts", the URL's ending or an HLS content type may change it, and
        // the two exact content types further down have the last word. A URL ending in ".mp4" with
        // the type "video/vnd.dlna.mpeg-tts" is thus sent as "ts".
        std::string format = "ts";
        const std::string lowerURL = lower(mediaURL);
        const std::string lowerType = lower(contentType);
        if (lowerURL.ends_with(".mp4")) {
            format = "mp4";
        } else if (lowerURL.ends_with(".m3u8") || lowerType == "application/vnd.apple.mpegurl" ||
                   lowerType == "application/x-mpegurl") {
            format = "hls";
            if (const auto wrapped = HLSm3u8Proxy::encodeToLocalURL(mediaURL, true))
                target = *wrapped;
            else
                KRVNLog(self.get(), "RKF : the HLS stream goes to the Roku unwrapped: no local server URL");
        }
        if (contentType == "video/mp4") format = "mp4";
        if (contentType == "video/vnd.dlna.mpeg-tts") format = "ts";

        std::string channel = self->appID();
        if (channel.empty()) channel = storeID(); // not checked yet: the store id names it too
        // Also catches an empty store id, which would otherwise give a launch URL without a
        // channel.
        if (!isChannelID(channel)) {
            KRVNLog(self.get(), "RKF : Error launching app on Roku : no channel id to launch");
            return;
        }
        platform::HttpRequest request;
        request.method = "POST";
        // The media URL is escaped whole, so its own "?" and "&" do not split the launch query.
        // The format needs no escaping, being one of three literals.
        request.url = self->url() + "launch/" + escaped(channel) + "?streamformat=" + format + "&url=" + escaped(target);
        KRVNLog(self.get(), "RKF : Launch String for Roku : {}", request.url);
        const auto response = platform::HttpClient::shared().perform(request);
        KRVNLog(self.get(), "RKF : Response: {}", response.body);
        if (transportFailed(response)) {
            KRVNLog(self.get(), "RKF : Error launching app on Roku : {}", response.error);
            return;
        }
        // Comes after the launch was answered. If the channel does not accept connections yet, the
        // socket's own retries bridge the gap.
        self->commandSocket()->openAfterPlay();
    });
}

// ---------------------------------------------------------------------------------------
// Command socket

std::shared_ptr<RokuCommandSocket> RokuDevice::commandSocket()
{
    // Held through the whole creation, so two threads asking at once get the same socket.
    std::lock_guard lock(fieldsMutex_);
    if (!socket_) {
        RokuCommandSocket::Hooks hooks;
        // The device owns the socket and the socket owns the hooks, so a strong reference in a
        // hook would form a cycle and neither would be freed.
        std::weak_ptr<RokuDevice> weak = weak_from_this();
        hooks.owner = [weak]() -> std::shared_ptr<void> { return weak.lock(); };
        hooks.activity = [weak] {
            if (auto self = weak.lock()) {
                std::lock_guard guard(self->fieldsMutex_);
                self->flatlineCounter_ = 0;
            }
        };
        hooks.appInformation = []() -> std::optional<std::pair<std::string, std::string>> {
            auto& defaults = platform::UserDefaults::standardUserDefaults();
            const std::string type = defaults.stringForKey(KRVNSettingsKeys::kDeviceType);
            const std::string orientation = defaults.stringForKey(KRVNSettingsKeys::kOrientation);
            // Both values are needed; with either one missing, no app information is sent.
            if (type.empty() || orientation.empty()) return std::nullopt;
            return std::make_pair(type, orientation);
        };
        const auto parsed = UPnPUrl::parse(url_);
        socket_ = std::make_shared<RokuCommandSocket>(parsed ? parsed->host() : std::string(), std::move(hooks),
                                                      commandPort.load());
        // stop() may have run before a socket existed and so found none to close. Closing the new
        // one here keeps a stopped device from connecting.
        if (stopped_.load()) socket_->close();
    }
    return socket_;
}

void RokuDevice::sendMessage(const std::string& command)
{
    if (stopped_.load()) return;
    commandSocket()->sendMessage(command);
}

void RokuDevice::pauseMedia() { sendMessage("action/pause"); }

void RokuDevice::resumeMedia() { sendMessage("action/resume"); }

// The position goes out as a decimal number of seconds: 90 gives "action/seek 90".
void RokuDevice::seekMedia(uint64_t seconds) { sendMessage("action/seek " + std::to_string(seconds)); }

void RokuDevice::stopMedia() { sendMessage("action/stop"); }

// Nothing is returned: the position comes back as a status line on the socket and is posted as a
// progress notification.
void RokuDevice::getPosition()
{
    KRVNLog(this, "RKF : ------------------- requesting position from Roku -------------------");
    sendMessage("GET position");
}

bool RokuDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    // A missing or null value is sent as the text "(null)", so the second value cannot slip into
    // the first one's place: {"deviceType": "tv"} gives "action/appupdate tv (null)". Values that
    // are not strings go out as their JSON text.
    const auto text = [&](const char* key) {
        const auto found = information.find(key);
        if (found == information.end() || found->is_null()) return std::string("(null)");
        return found->is_string() ? found->get<std::string>() : platform::JsonText::dump(*found);
    };
    const std::string command = "action/appupdate " + text("deviceType") + " " + text("orientation");
    KRVNLog(this, "RokuDevice :: sendAppInformationUpdate : {}", command);
    sendMessage(command);
    return true;
}

// Asks without creating a socket, so before the first command or play request the answer is false.
bool RokuDevice::isCommunicationChannelActive() const
{
    std::lock_guard lock(fieldsMutex_);
    return socket_ && socket_->isCommunicationChannelActive();
}

void RokuDevice::stop()
{
    // The first call does the work and later ones return at once. A running heartbeat is not
    // cancelled; it ends when its next beat or answer sees the flag.
    if (stopped_.exchange(true)) return;
    installWatch_.fetch_add(1);
    std::shared_ptr<RokuCommandSocket> socket;
    {
        std::lock_guard lock(fieldsMutex_);
        // The pointer is copied so that close() runs without the mutex, which the socket's
        // activity hook also takes.
        socket = socket_;
    }
    if (socket) socket->close();
}

// Affects only sockets created afterwards, since a device reads the port once, when it makes its
// socket.
void RokuDevice::setCommandPortForTesting(uint16_t port) { commandPort.store(port); }
