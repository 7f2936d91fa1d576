/*
 * Represents one Fire TV, which may be known by a DIAL record, a DLNA renderer record, both
 * merged, or a relay's report, and drives the receiver app on it. Which uuids are set decides how
 * the device presents itself. The DIAL part asks for the app's state with GET, launches it with
 * POST and then polls on the main loop until the app runs and its renderer is known. The websocket
 * part sends messages through the local server and retries for a while when that server has not
 * started. fieldsMutex_ guards identity and websocket waits, probeMutex_ guards the state of the
 * running probes, and no method here holds both at once.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDeviceDelegate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/server/WSServer.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "platform/Clock.h"
#include "platform/GivenOrOwn.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include <fmt/format.h>

namespace {

using Text = KRVNRendererDevice::Text;

// A missing URL, one that does not parse and one with an empty host all give nullopt, so callers
// have a single "no address" case to handle.
Text hostOf(const Text& url)
{
    if (!url) return std::nullopt;
    const auto parsed = UPnPUrl::parse(*url);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    return parsed->host();
}

// Gives nullopt while the driver registries have no features. A device that stored that value has
// no resource URL until a later DIAL update reads the name again.
Text receiverApplicationName()
{
    const auto features = KRVNDriverRegistries::current()->features();
    if (!features) return std::nullopt;
    return features->FireTVDialID();
}

bool contains(const std::string& text, const char* needle)
{
    return text.find(needle) != std::string::npos;
}

// Guards what environment() returns. As a function-local static it is built on first use, so it
// does not depend on the order in which globals are initialised.
std::mutex& environmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The websocket road's collaborators, resolved once from the environment set: the given
// ones, or the process's own looked up when asked (made on first use).
struct Collaborators {
    std::function<std::shared_ptr<WSServer>()> webSocketServer;
    std::function<platform::HttpClient&()> httpClient;
};

Collaborators resolved(FireTVDevice::Environment environment)
{
    Collaborators collaborators;
    collaborators.webSocketServer = environment.webSocketServer
                                        ? std::move(environment.webSocketServer)
                                        : [] { return std::shared_ptr<WSServer>(WSServer::sharedInstance()); };
    collaborators.httpClient = platform::givenOrOwn(environment.httpClient, &platform::HttpClient::shared);
    return collaborators;
}

// Callers must hold environmentMutex() for as long as they use the reference, because
// setEnvironment() assigns over the object behind it. Readers therefore copy the one function they
// need and let the lock go.
Collaborators& environment()
{
    static Collaborators made = resolved({});
    return made;
}

} // namespace

// One readiness wait: its timer on the main loop and the completion still owed.
struct FireTVDevice::ReadinessWait {
    Completion completion;
    platform::MainLoop::TimerId timer = 0;
    int ticks = 0;
    uint64_t firstProbe = 0; // answers of probes numbered below this predate the wait
    bool finished = false;   // touched on the main loop only

    // Pays the completion at most once. The flag is set and the completion moved out before the
    // call, so a completion that leads back here finds nothing left to do, and whatever it
    // captured is released when this call ends. A timer of 0 means that none was started.
    void finish(bool result)
    {
        if (finished) return;
        finished = true;
        if (timer != 0) {
            if (auto* loop = platform::MainLoop::main()) loop->cancelTimer(timer);
        }
        auto owed = std::move(completion);
        completion = nullptr;
        if (owed) owed(result);
    }
};

// ---------------------------------------------------------------------------------------
// Creation and merging

std::shared_ptr<FireTVDevice> FireTVDevice::initFireTVDialDevice(const std::shared_ptr<KRVNRendererDevice>& record,
                                                                 std::weak_ptr<FireTVDeviceDelegate> delegate)
{
    std::shared_ptr<FireTVDevice> device(new FireTVDevice());
    {
        // The lock is taken in short blocks throughout this method because rememberAddress() takes
        // fieldsMutex_ itself and must not be called with it held.
        std::lock_guard lock(device->fieldsMutex_);
        device->delegate_ = std::move(delegate);
        device->isFirstDetectedDeviceDial_ = true;
        device->isActiveFireTVDevice_ = false;
        device->progress_ = 0;
    }
    if (record) {
        {
            std::lock_guard lock(device->fieldsMutex_);
            device->url_ = DialDevice::parsedURL(record->location());
        }
        device->takeDescriptionOf(*record);
        device->rememberAddress(record->location());
        std::lock_guard lock(device->fieldsMutex_);
        // Only the DIAL uuid is set here. While dlnaUuid_ is empty, uuid() answers with this one,
        // alias() gives the DIAL family and mrType() the native app type; a later renderer record
        // changes all three.
        device->dialUuid_ = record->uuid();
        device->appUrl_ = KRVNDialAppResource::checkedApplicationURL(record->applicationURL(), record->location());
    }
    std::lock_guard lock(device->fieldsMutex_);
    device->dialAppName_ = receiverApplicationName();
    return device;
}

// A device made from a renderer record starts active, with no delegate and no application URL.
// Until a DIAL record is merged in, resourceURL() is empty, and the installed check answers true
// on the strength of the renderer uuid alone.
std::shared_ptr<FireTVDevice> FireTVDevice::initWithFireTVDMRDevice(const std::shared_ptr<KRVNRendererDevice>& record)
{
    std::shared_ptr<FireTVDevice> device(new FireTVDevice());
    if (record) {
        device->takeDescriptionOf(*record);
        device->setCanMute(record->canMute());
        device->setCanControlVolume(record->canControlVolume());
        device->rememberAddress(record->location());
    }
    std::lock_guard lock(device->fieldsMutex_);
    if (record) {
        device->url_ = DialDevice::parsedURL(record->location());
        device->dlnaUuid_ = record->uuid();
    }
    device->isActiveFireTVDevice_ = true;
    device->isFirstDetectedDeviceDial_ = false;
    device->progress_ = 0;
    return device;
}

std::shared_ptr<FireTVDevice> FireTVDevice::initWithOONDevice(const std::shared_ptr<OONDevice>& relay,
                                                              std::weak_ptr<FireTVDeviceDelegate> delegate)
{
    std::shared_ptr<FireTVDevice> device(new FireTVDevice());
    // Without a relay the caller gets a blank device, not a null pointer: no uuid, no delegate and
    // no connect request.
    if (!relay) {
        return device;
    }
    KRVNLog(device.get(), "initWithOONDevice {}", relay->friendlyName().value_or("(null)"));
    device->setManufacturer(std::string("FIRETV"));
    device->setModelName(std::string("KorvaneTV DMR App"));
    // The suffix is appended without a space: a relay named "Den" gives "Denlocal", and a relay
    // with no name gives "local".
    device->setFriendlyName(relay->friendlyName().value_or("") + "local");
    // The relay's report: where the receiver is and speaks from.
    device->setHost(relay->KRVNRendererDevice::host());
    device->setUuid(relay->uuid());
    device->setAlias(std::string(KRVNReceiverFamily::kFireTVOON));
    {
        std::lock_guard lock(device->fieldsMutex_);
        device->delegate_ = std::move(delegate);
        device->isActiveFireTVDevice_ = false;
        device->progress_ = 0;
        // The relay's uuid is stored as the renderer uuid, so mrType() reports UPnP for this
        // device as well. url_ stays unset, so ipAddress() gives the placeholder host, while
        // receiverHost() returns the host copied from the relay above.
        device->dlnaUuid_ = relay->uuid();
        device->isFirstDetectedDeviceDial_ = false;
        device->isOON_ = true;
    }
    const auto features = KRVNDriverRegistries::current()->features();
    if (features && features->FIRETV_SUPPORT()) {
        // Sent only after the block above has released fieldsMutex_, since the request takes it
        // again to start or end its wait for the server. The device is already owned by a
        // shared_ptr here, which weak_from_this() needs for the retry.
        device->sendOONDeviceConnectRequest(relay);
    }
    return device;
}

void FireTVDevice::updateFireTVDialDevicePropertiesInDevice(const std::shared_ptr<KRVNRendererDevice>& record)
{
    if (!record) return;
    // Once a renderer record has been merged, its description and URL win, and the DIAL record
    // adds only its address, uuid and application details. Without this test, each DIAL
    // rediscovery would overwrite the renderer's names and URL.
    if (!dlnaUuid()) {
        {
            std::lock_guard lock(fieldsMutex_);
            url_ = DialDevice::parsedURL(record->location());
        }
        setLocation(record->location());
        setFriendlyName(record->friendlyName());
        setModelName(record->modelName());
        setModelNumber(record->modelNumber());
        setModelDescription(record->modelDescription());
        setModelURL(record->modelURL());
        setManufacturer(record->manufacturer());
        setManufacturerURL(record->manufacturerURL());
    }
    rememberAddress(record->location());
    // Both values are worked out before the lock and stored together under it, so resourceURL()
    // cannot pair a new application URL with an old application name.
    const Text applicationName = receiverApplicationName();
    const Text applicationURL = KRVNDialAppResource::checkedApplicationURL(record->applicationURL(), record->location());
    std::lock_guard lock(fieldsMutex_);
    dialUuid_ = record->uuid();
    appUrl_ = applicationURL;
    dialAppName_ = applicationName;
}

// Merges a renderer record into a device that may have begun as a DIAL one. The friendly name and
// the DIAL fields are left alone, so the app can still be probed and launched. From here uuid()
// answers with the renderer's uuid, while firstAddedDeviceUuid() keeps giving the DIAL one.
void FireTVDevice::updateFireTVDMRDevicePropertiesInDevice(const std::shared_ptr<KRVNRendererDevice>& record)
{
    if (!record) return;
    setIsCurrentDevice(record->isCurrentDevice());
    setModelURL(record->modelURL());
    setModelDescription(record->modelDescription());
    setManufacturerURL(record->manufacturerURL());
    setModelNumber(record->modelNumber());
    setLocation(record->location());
    setModelName(record->modelName());
    setCanMute(record->canMute());
    setCanControlVolume(record->canControlVolume());
    rememberAddress(record->location());
    std::lock_guard lock(fieldsMutex_);
    url_ = DialDevice::parsedURL(record->location());
    dlnaUuid_ = record->uuid();
    isActiveFireTVDevice_ = true;
}

// Addresses are added and not replaced. After a TV has been seen at one host and then at another,
// isAtAddress() accepts both, and it still does after resetBackToBaseDeviceState() has cleared
// url_.
void FireTVDevice::rememberAddress(const Text& location)
{
    if (const Text address = hostOf(location)) {
        std::lock_guard lock(fieldsMutex_);
        addresses_.insert(*address);
    }
}

// ---------------------------------------------------------------------------------------
// Fields

#define FIRETV_FIELD(Type, getter, field)                                                                     \
    Type FireTVDevice::getter() const                                                                        \
    {                                                                                                        \
        std::lock_guard lock(fieldsMutex_);                                                                  \
        return field;                                                                                        \
    }

// Each getter returns a copy made under the lock, so two calls in a row may straddle an update;
// code that needs two fields to match must read them under one lock, as resourceURL() does.
// dialUuid() and firstAddedDeviceUuid() read the same field.
FIRETV_FIELD(Text, url, url_)
FIRETV_FIELD(bool, isFirstDetectedDeviceDial, isFirstDetectedDeviceDial_)
FIRETV_FIELD(bool, isOON, isOON_)
FIRETV_FIELD(Text, dialUuid, dialUuid_)
FIRETV_FIELD(Text, appUrl, appUrl_)
FIRETV_FIELD(Text, dialAppName, dialAppName_)
FIRETV_FIELD(Text, dlnaUuid, dlnaUuid_)
FIRETV_FIELD(bool, isActiveFireTVDevice, isActiveFireTVDevice_)
FIRETV_FIELD(double, progress, progress_)
FIRETV_FIELD(Text, firstAddedDeviceUuid, dialUuid_)

#undef FIRETV_FIELD

std::shared_ptr<FireTVDeviceDelegate> FireTVDevice::delegate() const
{
    std::lock_guard lock(fieldsMutex_);
    // Null when the delegate is gone or was not given; the strong pointer keeps it alive for the
    // length of the caller's use.
    return delegate_.lock();
}

void FireTVDevice::setIsActiveFireTVDevice(bool value)
{
    std::lock_guard lock(fieldsMutex_);
    isActiveFireTVDevice_ = value;
}

// Does not come back empty: a device without a usable URL yields kNoIPHost, which
// publishSenderInfo() tests for before it registers anything.
FireTVDevice::Text FireTVDevice::ipAddress() const
{
    return hostOf(url()).value_or(kNoIPHost);
}

bool FireTVDevice::isAtAddress(const std::string& host) const
{
    std::lock_guard lock(fieldsMutex_);
    return addresses_.count(host) > 0;
}

FireTVDevice::Text FireTVDevice::resourceURL() const
{
    std::lock_guard lock(fieldsMutex_);
    // Nearly all of the DIAL work starts by asking for this URL, and an empty result means that no
    // request can be made. An empty application name is refused like a missing one, since the name
    // is what selects the app.
    if (!appUrl_ || !dialAppName_ || dialAppName_->empty()) return std::nullopt;
    return KRVNDialAppResource::resourceURL(*appUrl_, *dialAppName_);
}

// Counts the running probes, both shared and blocking. The GET requests of the installed check and
// of a launch are not numbered and do not appear here.
uint64_t FireTVDevice::statusRequestsSent() const
{
    std::lock_guard lock(probeMutex_);
    return probesSent_;
}

// ---------------------------------------------------------------------------------------
// Answers

FireTVDevice::Text FireTVDevice::uuid() const
{
    std::lock_guard lock(fieldsMutex_);
    // The renderer uuid goes first. A device with DIAL uuid "a" answers "a", then "b" once a
    // renderer with uuid "b" is merged, and "a" again after resetBackToBaseDeviceState(), so
    // callers should not keep the value as a lasting key.
    return dlnaUuid_ ? dlnaUuid_ : dialUuid_;
}

FireTVDevice::Text FireTVDevice::alias() const
{
    std::lock_guard lock(fieldsMutex_);
    // Must come before the uuid test: a relay device has a renderer uuid too and would otherwise
    // be reported as a plain Fire TV.
    if (isOON_) return std::string(KRVNReceiverFamily::kFireTVOON);
    return std::string(dlnaUuid_ ? KRVNReceiverFamily::kFireTV : KRVNReceiverFamily::kFireTVDial);
}

KRVNMediaRendererType FireTVDevice::mrType() const
{
    return dlnaUuid() ? KRVNMediaRendererTypeUPnP : KRVNMediaRendererTypeNativeApp;
}

bool FireTVDevice::isActive() const
{
    return isActiveFireTVDevice();
}

FireTVDevice::Text FireTVDevice::host() const
{
    return ipAddress();
}

FireTVDevice::Text FireTVDevice::iconURL() const
{
    return std::nullopt;
}

bool FireTVDevice::supportsNativePlayer() const
{
    return true;
}

FireTVDevice::Dictionary FireTVDevice::descriptionDict() const
{
    Dictionary dict = Dictionary::object();
    dict["url"] = url().value_or("nil");
    dict["isActiveFireTVDevice"] = isActiveFireTVDevice() ? "yes" : "no";
    dict["super"] = KRVNRendererDevice::descriptionDict();
    return dict;
}

std::optional<bool> FireTVDevice::doesSupportNativePlayerForDevice()
{
    return true;
}

std::optional<bool> FireTVDevice::isNativePlayerRequiredForDevice()
{
    return true;
}

bool FireTVDevice::requestNativePlayerInstallation()
{
    return true;
}

bool FireTVDevice::doesNativePlayerSupportAds(Completion completion)
{
    // The completion runs on the caller's thread before this method returns; its false is the
    // answer about ads.
    if (completion) completion(false);
    return true;
}

std::optional<FireTVDevice::Text> FireTVDevice::getDLNAUUID()
{
    return dlnaUuid();
}

void FireTVDevice::setAliasFireTV(bool value)
{
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // Skips the write when the stored value already matches. The is_boolean() test makes a missing
    // or differently typed setting get written even when the new value is false.
    if (defaults.objectForKey(kAliasFireTVKey).is_boolean() && defaults.boolForKey(kAliasFireTVKey) == value) return;
    defaults.setBool(kAliasFireTVKey, value);
}

// ---------------------------------------------------------------------------------------
// DIAL

bool FireTVDevice::answerShowsInstalled(const KRVNDialAppResource::Answer& answer)
{
    // The body is checked as well as the status: a 200 answer whose text holds "Error 404" counts
    // as not installed, and so does an empty body.
    return !answer.transportError && answer.status != 404 && !contains(answer.body, "Error 404") &&
           !answer.body.empty();
}

bool FireTVDevice::answerShowsRunning(const KRVNDialAppResource::Answer& answer)
{
    // A case-sensitive search of the whole body, so a DIAL state element holding "running"
    // matches. A failed request and a 404 both count as not running, so false does not prove that
    // the app is stopped.
    return !answer.transportError && answer.status != 404 && contains(answer.body, "running");
}

bool FireTVDevice::answerShowsStopped(const KRVNDialAppResource::Answer& answer)
{
    // Needs the word itself in the answer. That is how launchReceiver() tells a stopped app, which
    // it may launch, from one that is missing or did not answer.
    return !answer.transportError && contains(answer.body, "stopped");
}

void FireTVDevice::requestToURL(const std::string& url, const std::string& withHttpMethod,
                                KRVNDialAppResource::Completion completion)
{
    KRVNDialAppResource::send(url, withHttpMethod, std::move(completion));
}

// Returns true at once, while the verdict goes to the completion. With no resource URL the
// completion has already run by the time this returns.
bool FireTVDevice::isNativePlayerInstalled(Completion completion)
{
    isFireTVAppInstalledThroughDial(std::move(completion));
    return true;
}

void FireTVDevice::isFireTVAppInstalledThroughDial(Completion completion)
{
    const Text resource = resourceURL();
    if (!resource) {
        KRVNLog(this, "Error : appUrl is 'NIL' to check isFireTVAppInstalledThroughDial");
        // With no DIAL address to ask, a known renderer uuid is taken as evidence that the app is
        // there.
        if (dlnaUuid()) {
            KRVNLog(this, "_dlnaUuid Exists");
            if (completion) completion(true);
        } else {
            KRVNLog(this, "Control will not come here for MAC case only in iOS case it might come.");
            if (completion) completion(false);
        }
        return;
    }
    KRVNLog(this, "isFireTVAppInstalledThroughDial appLaunchUrl :[{}]", *resource);
    // The request holds the device weakly, so a slow TV does not keep a dropped device alive; the
    // completion is still answered, with false.
    requestToURL(*resource, "GET",
                 [weak = weak_from_this(), completion = std::move(completion)](KRVNDialAppResource::Answer answer) {
                     const auto self = weak.lock();
                     if (!self) {
                         if (completion) completion(false);
                         return;
                     }
                     if (answer.status > 0) {
                         KRVNLog(self.get(), "isFireTVAppInstalledThroughDial response code :[{}]", answer.status);
                         KRVNLog(self.get(), "isFireTVAppInstalledThroughDial response status :[{}]",
                                 KRVNDialAppResource::reasonPhrase(answer.status));
                     }
                     KRVNLog(self.get(), "isFireTVAppInstalledThroughDial getResult: {}", answer.body);
                     if (answer.transportError) {
                         KRVNLog(self.get(), "ERROR: Failed http GET request with error: {}", answer.error);
                         // An unreachable TV is reported to the registry as removed, whereas an
                         // answer without the app, handled below, only strips the renderer
                         // identity. Both happen before the completion runs, so it sees the new
                         // state.
                         if (const auto registry = self->delegate()) registry->FireTVDeviceRemoved(self);
                         setAliasFireTV(false);
                         if (completion) completion(false);
                         return;
                     }
                     if (!answerShowsInstalled(answer)) {
                         self->resetBackToBaseDeviceState();
                         if (completion) completion(false);
                         return;
                     }
                     KRVNLog(self.get(), "FireTV receiver App Installed");
                     if (completion) completion(true);
                 });
}

void FireTVDevice::resetBackToBaseDeviceState()
{
    KRVNLog(this, "resetBackToBaseDeviceState called");
    {
        // Drops what the renderer record brought but keeps the DIAL uuid, application URL and
        // name. uuid() falls back to the DIAL one, ipAddress() gives the placeholder, and the app
        // can still be checked and launched.
        std::lock_guard lock(fieldsMutex_);
        dlnaUuid_.reset();
        isActiveFireTVDevice_ = false;
        url_.reset();
    }
    // The current renderer is dropped when it plays to this very device (not to another
    // device that merely shows the same placeholder host).
    ReceiverMainThread::post([weak = weak_from_this()] {
        const auto self = weak.lock();
        const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
        if (!self || !wrapper) return;
        const auto renderer = wrapper->currentMediaRenderer();
        // The renderer's own device is preferred, and the wrapper's current device is used only
        // when there is no renderer. The pointers are compared, so a different object for the same
        // TV does not count.
        const auto current = renderer ? renderer->rendererDevice() : wrapper->currentDevice();
        if (current.get() == self.get()) wrapper->unsetCurrentDevice(true);
    });
}

// Asks whether the app runs, with at most one such shared request out at a time. Callers that
// arrive meanwhile are queued and all get the same answer. A null completion is allowed and still
// refreshes the stored result.
void FireTVDevice::isFireTVAppRunningThroughDial(Completion completion)
{
    const Text resource = resourceURL();
    if (!resource) {
        KRVNLog(this, "Error : appUrl is 'NIL' to check isFireTVAppRunningThroughDial");
        if (completion) completion(false);
        return;
    }
    uint64_t number = 0;
    {
        std::lock_guard lock(probeMutex_);
        // The caller is queued under the same lock that tests probeInFlight_. Otherwise the answer
        // could arrive between the two steps and leave this caller waiting with no request out.
        if (completion) probeWaiters_.push_back(std::move(completion));
        if (probeInFlight_) return; // the answer of the request in flight serves this caller too
        probeInFlight_ = true;
        number = ++probesSent_;
    }
    requestToURL(*resource, "GET", [weak = weak_from_this(), number](KRVNDialAppResource::Answer answer) {
        const auto self = weak.lock();
        const bool running = answerShowsRunning(answer);
        std::vector<Completion> waiters;
        if (self) {
            KRVNLog(self.get(), "isFireTVAppRunningThroughDial get result : {}",
                    answer.transportError ? "(no answer: " + answer.error + ")" : answer.body);
            std::lock_guard lock(self->probeMutex_);
            self->probeInFlight_ = false;
            // Answers may arrive out of order, because isNativePlayerReady() sends requests of its
            // own. If probe 6 is answered before probe 5, the late answer to 5 still serves its
            // waiters but does not replace the newer result.
            if (number > self->lastAnsweredProbe_) {
                self->lastAnsweredProbe_ = number;
                self->lastRunning_ = running;
                self->lastAnswerNanos_ = platform::Clock::monotonicNanos();
            }
            waiters.swap(self->probeWaiters_);
        }
        // Called after the lock is released, since a waiter may ask again and need probeMutex_
        // itself.
        for (auto& waiter : waiters) waiter(running);
    });
}

// Ready means that the app runs and its renderer is known. Without a renderer uuid the answer is
// false and no request is sent. The uuid is read again when the answer comes, because a reset may
// have dropped it in the meantime.
void FireTVDevice::probeReadiness(Completion completion)
{
    if (!dlnaUuid()) {
        if (completion) completion(false);
        return;
    }
    isFireTVAppRunningThroughDial([weak = weak_from_this(), completion = std::move(completion)](bool running) {
        const auto self = weak.lock();
        const bool ready = self && running && self->dlnaUuid();
        if (self && !running && self->dlnaUuid()) setAliasFireTV(true);
        if (completion) completion(ready);
    });
}

// Has two ways to answer: on the main thread from the stored result without waiting, elsewhere by
// a blocking request. Callers off the main thread must be able to bear that wait.
std::optional<bool> FireTVDevice::isNativePlayerReady()
{
    if (!dlnaUuid()) return false;
    if (platform::MainLoop::onMainThread()) {
        // No waiting on the main loop: the newest answer, refreshed in the background.
        probeReadiness(nullptr);
        std::lock_guard lock(probeMutex_);
        // The clock is read with the lock held, so it cannot be earlier than the stored time and
        // the unsigned subtraction cannot wrap. With no probe answered yet the result is false;
        // the refresh started above serves later calls.
        const uint64_t age = platform::Clock::monotonicNanos() - lastAnswerNanos_;
        return lastAnsweredProbe_ > 0 && lastRunning_ &&
               age <= static_cast<uint64_t>(std::chrono::nanoseconds(kFreshAnswer).count());
    }
    // Off the main loop the question is put to the TV on the caller's own thread. An
    // answer delivered through the HTTP client's completion queue would wait behind a
    // caller that runs on that queue (a completion of the installed check asks this
    // question, say) until the request's time limit; a request of its own is answered
    // as soon as the TV answers, whoever asks.
    const Text resource = resourceURL();
    if (!resource) {
        KRVNLog(this, "Error : appUrl is 'NIL' to check isFireTVAppRunningThroughDial");
        return false;
    }
    uint64_t number = 0;
    {
        std::lock_guard lock(probeMutex_);
        // Takes a number from the shared sequence but leaves probeInFlight_ alone, so this request
        // neither joins the shared one nor holds it up. The number lets the later of the two win.
        number = ++probesSent_;
    }
    const KRVNDialAppResource::Answer answer = KRVNDialAppResource::sendAndWait(*resource, "GET");
    const bool running = answerShowsRunning(answer);
    KRVNLog(this, "isFireTVAppRunningThroughDial get result : {}",
            answer.transportError ? "(no answer: " + answer.error + ")" : answer.body);
    {
        std::lock_guard lock(probeMutex_);
        if (number > lastAnsweredProbe_) {
            lastAnsweredProbe_ = number;
            lastRunning_ = running;
            lastAnswerNanos_ = platform::Clock::monotonicNanos();
        }
    }
    // Read again after the wait, during which the renderer uuid may have been dropped.
    const bool rendererKnown = dlnaUuid().has_value();
    if (!running && rendererKnown) setAliasFireTV(true);
    return running && rendererKnown;
}

void FireTVDevice::launchFireTVApp(Completion completion)
{
    // Only a launch made by this call counts as success. An app that was already running gives
    // NotNeeded and so false here, whereas launchNativePlayerIfRequired() goes on to look at the
    // renderer uuid.
    launchReceiver([completion = std::move(completion)](LaunchOutcome outcome) {
        if (completion) completion(outcome == LaunchOutcome::Launched);
    });
}

// Asks for the state first and sends the launch only when the app reports itself stopped. Launched
// means that the TV accepted the POST, not that the app is up. The completion is called without a
// null test, so callers must pass a real one.
void FireTVDevice::launchReceiver(std::function<void(LaunchOutcome)> completion)
{
    const Text resource = resourceURL();
    if (!resource) {
        KRVNLog(this, "Error : appUrl is 'NIL' to launchFireTVApp");
        completion(LaunchOutcome::NotNeeded);
        return;
    }
    requestToURL(*resource, "GET",
                 [weak = weak_from_this(), resource = *resource,
                  completion = std::move(completion)](KRVNDialAppResource::Answer answer) mutable {
                     const auto self = weak.lock();
                     if (!self) {
                         completion(LaunchOutcome::Refused);
                         return;
                     }
                     KRVNLog(self.get(), "launchFireTVApp get Result : {}", answer.body);
                     if (!answerShowsStopped(answer)) {
                         // Already running, not installed, or no answer.
                         completion(LaunchOutcome::NotNeeded);
                         return;
                     }
                     // The POST goes to the URL that was just probed, even if a DIAL update has
                     // changed the application URL since. Moving the completion on is what needs
                     // the outer lambda to be mutable.
                     self->requestToURL(resource, "POST",
                                        [weak, completion = std::move(completion)](KRVNDialAppResource::Answer posted) {
                                            const auto self = weak.lock();
                                            // DIAL answers a launch with 201 Created; some
                                            // servers say 200.
                                            const bool taken =
                                                !posted.transportError && posted.status >= 200 && posted.status < 300;
                                            if (self) {
                                                KRVNLog(self.get(), "launchFireTVApp Post result : {}",
                                                        posted.transportError ? "(no answer: " + posted.error + ")"
                                                                              : posted.body);
                                            }
                                            if (self && !taken) {
                                                const std::string why =
                                                    posted.transportError
                                                        ? "no answer"
                                                        : fmt::format("{} {}", posted.status,
                                                                      KRVNDialAppResource::reasonPhrase(posted.status));
                                                KRVNLog(self.get(), "ERROR: {} refused to launch the receiver ({})",
                                                        self->friendlyName().value_or("(null)"), why);
                                            }
                                            completion(self && taken ? LaunchOutcome::Launched
                                                                     : LaunchOutcome::Refused);
                                        });
                 });
}

// Chains launch, first probe and timed wait, and answers the completion at the first step that
// settles the matter. The true it returns comes at once and says nothing of the outcome.
bool FireTVDevice::launchNativePlayerIfRequired(Completion completion)
{
    launchReceiver([weak = weak_from_this(), completion = std::move(completion)](LaunchOutcome outcome) mutable {
        const auto self = weak.lock();
        if (!self || outcome == LaunchOutcome::Refused) {
            // A refused launch is reported at once: no receiver is on its way.
            if (completion) completion(false);
            return;
        }
        if (outcome == LaunchOutcome::NotNeeded) {
            // Nothing was launched, so there is nothing to wait for: the player counts as usable
            // if its renderer has already been found.
            if (completion) completion(self->dlnaUuid().has_value());
            return;
        }
        // A TV known only by DIAL has no renderer uuid yet, so this probe fails without a request
        // and the timed wait begins. That wait gives discovery time to merge the renderer that the
        // launched app announces.
        self->probeReadiness([weak, completion = std::move(completion)](bool ready) mutable {
            const auto self = weak.lock();
            if (ready || !self) {
                if (completion) completion(ready);
                return;
            }
            KRVNLog(self.get(), "Player not is ready yet, please wait....");
            self->startReadinessWait(std::move(completion));
        });
    });
    return true;
}

void FireTVDevice::startReadinessWait(Completion completion)
{
    auto wait = std::make_shared<ReadinessWait>();
    wait->completion = std::move(completion);
    // The wait is set up on the main loop, where its ticks run too, so its own fields need no
    // lock.
    ReceiverMainThread::post([weak = weak_from_this(), wait] {
        const auto self = weak.lock();
        platform::MainLoop* loop = platform::MainLoop::main();
        if (!self || !loop) {
            KRVNLog(KRVNLogClass<FireTVDevice>(), "ERROR: no main loop to wait for the receiver on");
            wait->finish(false);
            return;
        }
        {
            std::lock_guard lock(self->fieldsMutex_);
            self->progress_ = 0;
        }
        {
            std::lock_guard lock(self->probeMutex_);
            // If 7 probes have been sent, the wait accepts only the answer to probe 8 or later.
            // Probe 7 may still be out and may describe the app as it was before the launch.
            wait->firstProbe = self->probesSent_ + 1;
        }
        // The timer owns the wait but not the device. When the device goes away, the next tick
        // ends the wait with false, so the completion is still answered and the timer stops.
        wait->timer = loop->addRepeatingTimer(kReadinessTick, [weak, wait] {
            if (const auto self = weak.lock()) {
                self->tick(wait);
            } else {
                wait->finish(false);
            }
        });
    });
}

void FireTVDevice::tick(const std::shared_ptr<ReadinessWait>& wait)
{
    if (wait->finished) return;
    ++wait->ticks;
    {
        std::lock_guard lock(fieldsMutex_);
        // Runs from just above 0 at the first tick to 1.0 at the last; a wait that has used a
        // quarter of its ticks shows 0.25. Success may come at any value, so 1.0 marks the end of
        // the time and not readiness.
        progress_ = static_cast<double>(wait->ticks) / kReadinessTicks;
    }
    const bool rendererKnown = dlnaUuid().has_value();
    bool ready = false;
    bool probing = false;
    {
        std::lock_guard lock(probeMutex_);
        // All three must hold: the renderer has been found, the newest answer says running, and
        // that answer belongs to this wait.
        ready = rendererKnown && lastRunning_ && lastAnsweredProbe_ >= wait->firstProbe;
        probing = probeInFlight_;
    }
    // Tested before the limit, so an app that is found ready on the very last tick still counts as
    // a success.
    if (ready) {
        wait->finish(true);
        return;
    }
    if (wait->ticks >= kReadinessTicks) {
        KRVNLog(this, "WARNING: the receiver on {} was not ready {} s after its launch",
                friendlyName().value_or("(null)"), kReadinessTicks / 60);
        wait->finish(false);
        return;
    }
    // Ask again, unless a request is still out: its answer is read on a later tick.
    if (rendererKnown && !probing) probeReadiness(nullptr);
}

// ---------------------------------------------------------------------------------------
// Websocket road

void FireTVDevice::setEnvironment(Environment made)
{
    std::lock_guard lock(environmentMutex());
    // Replaces the whole set. A collaborator missing from the new environment goes back to the
    // process's own and does not keep the one given earlier.
    environment() = resolved(std::move(made));
}

std::shared_ptr<WSServer> FireTVDevice::webSocketServer()
{
    std::function<std::shared_ptr<WSServer>()> source;
    {
        // Only the copy is made under the lock. The function itself may create the server and run
        // other code, which must not happen with environmentMutex() held.
        std::lock_guard lock(environmentMutex());
        source = environment().webSocketServer;
    }
    return source();
}

FireTVDevice::Text FireTVDevice::receiverHost() const
{
    // The qualified call bypasses this class's host(), which derives its answer from url_. For a
    // relay device, this is the way to the host that the relay reported.
    return KRVNRendererDevice::host();
}

std::optional<std::string> FireTVDevice::toJSon(const nlohmann::json& dictionary) const
{
    // dump() throws on invalid UTF-8 in its default strict mode. Callers take nullopt to mean that
    // nothing is to be sent.
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return dictionary.dump();
    } catch (const nlohmann::json::exception& error) {
        KRVNLog(this, "Got an error: {}", error.what());
        return std::nullopt;
    }
}

// Schedules another attempt for one kind of request. The member pointer picks the wait to use, so
// connect and play requests have separate timers and deadlines and do not cancel each other.
bool FireTVDevice::retryLater(ServerWait FireTVDevice::*slot, const char* what,
                              std::function<void(FireTVDevice&)> attempt)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        KRVNLog(this, "ERROR: no main loop to wait for the websocket server on; the {} is dropped", what);
        return false;
    }
    const uint64_t now = loop->clock().nowNanos();
    std::lock_guard lock(fieldsMutex_);
    ServerWait& wait = this->*slot;
    // The start time is set only for the first retry of a chain. Later retries keep it, so the
    // limit is measured from the first failure and not from the latest one.
    if (!wait.pending) {
        wait.pending = true;
        wait.since = now;
    }
    if (now - wait.since >= static_cast<uint64_t>(std::chrono::nanoseconds(kServerWaitLimit).count())) {
        KRVNLog(this, "ERROR: the websocket server did not start within {} s; the {} is given up",
                kServerWaitLimit.count(), what);
        wait = ServerWait{};
        return false;
    }
    if (wait.timer != 0) {
        loop->cancelTimer(wait.timer); // a newer request replaces the waiting one
    }
    // The timer id is stored under the same lock that the task takes first, so even a task that
    // fires at once cannot clear the slot before the id is in it.
    wait.timer = loop->postAfter(kServerRetryDelay, [weak = weak_from_this(), slot, attempt = std::move(attempt)] {
        const auto self = weak.lock();
        if (!self) {
            return; // the chain ends with the device
        }
        {
            // The timer is spent, so its id is forgotten before the attempt runs; a further retry
            // then has nothing to cancel. The start time stays, which keeps the deadline running.
            // The attempt is made without the lock because it takes it again.
            std::lock_guard lock(self->fieldsMutex_);
            (self.get()->*slot).timer = 0;
        }
        attempt(*self);
    });
    return true;
}

// Called once the server is up. It cancels a retry that is still waiting: if a new play request
// goes out directly, an older one left on its timer would otherwise follow it and take over.
// Clearing the slot also gives the next wait a full time limit.
void FireTVDevice::endWait(ServerWait FireTVDevice::*slot)
{
    std::lock_guard lock(fieldsMutex_);
    ServerWait& wait = this->*slot;
    if (wait.timer != 0) {
        if (platform::MainLoop* loop = platform::MainLoop::main()) loop->cancelTimer(wait.timer);
    }
    wait = ServerWait{};
}

void FireTVDevice::sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& relay)
{
    if (!relay) {
        return;
    }
    const auto server = webSocketServer();
    if (!server || !server->started()) {
        KRVNLog(this, "WSserver not started Retry after half second to see whether wsserver has started");
        // The relay is held weakly, so if it disappears before the server starts, the retry ends
        // without sending anything.
        retryLater(&FireTVDevice::connectWait_, "connect request",
                   [weakRelay = std::weak_ptr(relay)](FireTVDevice& self) {
                       if (const auto relay = weakRelay.lock()) {
                           self.sendOONDeviceConnectRequest(relay);
                       }
                   });
        return;
    }
    endWait(&FireTVDevice::connectWait_);
    // The address and port become a JSON string of their own, which travels as the text value of
    // "content" in the outer message. The port is sent as text as well, so 8080 becomes "8080".
    const auto content = toJSon(nlohmann::json{{"ip", server->ipadress()}, {"port", std::to_string(server->port())}});
    if (!content) {
        return;
    }
    const nlohmann::json message{{"action", "send"},
                                 {"peer", relay->remoteID()},
                                 {"content", *content},
                                 {"contenttype", "CONNECTSOCKET"},
                                 {"sequencenumber", 0}};
    KRVNLog(this, "sending FTV OON connect req");
    if (const auto client = relay->delegate()) {
        client->sendMesageDict(message);
    } else {
        KRVNLog(this, "WARNING: the relay device has no relay client to send the connect request through");
    }
}

void FireTVDevice::processMessage(const nlohmann::json& message)
{
    const auto msg = message.is_object() ? message.find("msg") : message.end();
    // Only an object whose "msg" is exactly "connected" has an effect. A message of another shape,
    // or a "msg" that is not a string, is ignored.
    if (msg == message.end() || *msg != "connected") {
        return;
    }
    KRVNLog(this, "firetv device connected via websocket");
    setIsActive(true);
    // This is the flag that isActive() reads, and it is set before the device is offered, so the
    // renderer list receives a device that is already active.
    setIsActiveFireTVDevice(true);
    // Holds the device strongly, so it lives until the main loop has handed it to the renderer
    // list.
    ReceiverMainThread::post([self = shared_from_this()] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
            wrapper->addMediaRenderer(self);
        } else {
            KRVNLog(self.get(), "WARNING: no renderer list to offer Fire TV {} to", self->friendlyName().value_or("(null)"));
        }
    });
}

void FireTVDevice::playMedia(const std::string& url, const std::string& contentType)
{
    KRVNLog(this, "playMedia with url {}", url);
    const auto server = webSocketServer();
    if (!server || !server->started()) {
        KRVNLog(this, "WSserver not started Retry after half second to see whether wsserver has started");
        retryLater(&FireTVDevice::playWait_, "play request",
                   [url, contentType](FireTVDevice& self) { self.playMedia(url, contentType); });
        return;
    }
    // Drops an older play request that is still waiting on its timer, so that it cannot be sent
    // after this one.
    endWait(&FireTVDevice::playWait_);
    const auto text = toJSon(nlohmann::json{{"command", "PLAY"}, {"uri", url}});
    if (text) {
        server->sendToDevice(FireTVReceiverDevice(weak_from_this()), *text);
    }
}

// Sends an update only over an existing connection and does not wait or retry as playMedia() does.
// The result is true whether or not anything was sent.
bool FireTVDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    const auto server = webSocketServer();
    const FireTVReceiverDevice receiver(weak_from_this());
    if (!server || !server->connectionEstablished() || !server->socketForDevice(receiver)) {
        KRVNLog(this, "FireTVDevice :: sendAppInformationUpdate No Web Server connection!!");
        return true;
    }
    // Written into the caller's own object, where it remains after the call. Without a connection
    // the object is left untouched.
    information["instruction"] = "UPDATE";
    if (const auto text = toJSon(information)) {
        server->sendToDevice(receiver, *text);
    }
    return true;
}

std::function<void()> FireTVDevice::socketServerReady() const
{
    std::lock_guard lock(fieldsMutex_);
    // Handed out as a copy, because the callback takes this lock and clears this field while it
    // runs. It is empty when no start is being waited for.
    return socketServerReady_;
}

bool FireTVDevice::startWSServer()
{
    const auto server = webSocketServer();
    if (server && server->started()) {
        publishSenderInfo();
        return true;
    }
    // Run once, by the websocket server when it starts while this device is current.
    std::lock_guard lock(fieldsMutex_);
    // The device stores this callback, so the callback must hold the device weakly; a strong
    // reference would make the device keep itself alive.
    socketServerReady_ = [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->fieldsMutex_);
            self->socketServerReady_ = nullptr;
        }
        self->publishSenderInfo();
    };
    return true;
}

void FireTVDevice::publishSenderInfo(std::function<void(bool)> completion)
{
    // Lets the exits below report without testing for a missing completion.
    const auto finish = [completion](bool published) {
        if (completion) completion(published);
    };
    const Text address = ipAddress();
    // A device without a usable URL, such as one made from a relay, has no address to register
    // under.
    if (address == kNoIPHost) {
        KRVNLog(this, "FireTVDevice : Its Fling device!!!! Cannot publish websocket details");
        finish(false);
        return;
    }
    std::string base = platform::UserDefaults::standardUserDefaults().stringForKey(kSenderRegistryKey);
    if (base.empty()) {
        base = kDefaultSenderRegistry;
    }
    if (base.rfind("https://", 0) != 0) {
        KRVNLog(this, "ERROR: The sender registry address \"{}\" of the setting {} is not an https address; nothing is "
                      "published",
                base, kSenderRegistryKey);
        finish(false);
        return;
    }
    // Trailing slashes are removed, however many there are, so that adding "/write" below does not
    // give a double slash.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    const auto server = webSocketServer();
    if (!server) {
        finish(false);
        return;
    }
    const auto features = KRVNDriverRegistries::current()->features();
    // The registry key built below is the TV's address, an underscore and this id. With no
    // features the id is empty and the key ends in the underscore.
    const std::string fireTVID = features ? features->FireTVID() : std::string();
    platform::HttpRequest request;
    request.url = fmt::format("{}/write?uuid={}&ip={}&port={}", base,
                              NSStringUtilities::stringByEscapingQueryValue(address.value_or("") + "_" + fireTVID),
                              NSStringUtilities::stringByEscapingQueryValue(server->ipadress()), server->port());
    request.timeout = kRegistrationTimeLimit;
    request.connectTimeout = kRegistrationTimeLimit;
    KRVNLog(this, "FireTVDevice : publish url : {}", request.url);
    std::function<platform::HttpClient&()> client;
    {
        // The getter is copied under the lock and called after it, as in webSocketServer().
        std::lock_guard lock(environmentMutex());
        client = environment().httpClient;
    }
    client().performAsync(request, [weak = weak_from_this(), finish](platform::HttpResponse response) {
        const auto self = weak.lock();
        // A 2xx status is not enough: the body must contain "OK". A 200 answer with other text is
        // reported as not published. The completion gets the result even if the device has gone by
        // then.
        const bool published =
            response.ok() && response.status >= 200 && response.status < 300 && contains(response.body, "OK");
        if (self) {
            KRVNLog(self.get(), "FireTVDevice : publishSenderInfo  result {} ",
                    response.error.empty() ? response.body : "(no answer: " + response.error + ")");
            if (!published) {
                KRVNLog(self.get(), "FireTVDevice : No Internet!!!! Cannot publish websocket details");
            }
        }
        finish(published);
    });
}
