/*
 * Drives one Samsung television under two faces, its DLNA renderer and our receiver application,
 * and chooses the uuid, alias and kind it shows from the active flag and the playback URL. A
 * playback stores a load step, publishes the websocket server's address and asks the television to
 * start the application; once the receiver reports "none", the step sends UPDATE and LOAD, and
 * "ready" is answered with PLAY. HTTP answers are handled on loop_, while the state they share
 * with other threads is guarded by mutex_. The device must be owned by a shared_ptr, since its
 * callbacks hold it weakly.
 */
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/AsciiText.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/samsung-lg/ReceiverAppMessages.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGReceiverFace.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/server/WSServer.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/FeatureProtocol.h"
#include "platform/JsonText.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace {

// The search is case-sensitive, and an empty part is found in any text.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A receiver's flag: a JSON boolean, or a number (non-zero is true).
std::optional<bool> flagOf(const nlohmann::json& message, const char* key)
{
    // None means "not said", which lets the caller keep its old value. 1 gives true and 0 false,
    // but the string "true" gives none.
    const auto found = message.find(key);
    if (found == message.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0;
    return std::nullopt;
}

// A user default that is set (registered defaults count), as text.
std::optional<std::string> defaultText(const char* key)
{
    // A default stored as a number or boolean counts as unset here, since only text is passed on
    // to the receiver.
    const auto value = platform::UserDefaults::standardUserDefaults().objectForKey(key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

} // namespace

// Returns null without a renderer. The new device keeps two identifiers: the renderer's uuid goes
// to DLNAuuid_, and the host becomes its own uuid, which is shown while the receiver application
// is the active face.
std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSDevice::initWithDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                                 std::weak_ptr<WSDeviceDelegate> delegate,
                                                                 Options options)
{
    if (!device) return nullptr;
    auto self = std::shared_ptr<SAMSUNGWSDevice>(new SAMSUNGWSDevice(std::move(delegate), std::move(options)));
    // The DLNA form is driven through the renderer's description.
    self->takeDescriptionOf(*device);
    self->setHost(device->host());
    self->setModelNumber(device->modelNumber());
    self->setProductCap(device->productCap());
    self->setProtocolInfo(device->protocolInfo());
    self->setDLNAuuid(device->uuid());
    // The base setter is named outright because this is the device's own identifier, the one
    // ownUuid() reads back; uuid() may answer with the DLNA one instead.
    self->KRVNRendererDevice::setUuid(device->host());
    KRVNLog(self.get(), "SAMSUNGWSDevice for {} at {} (DLNA uuid {}, {})", nullToString(device->friendlyName()),
            nullToString(device->host()), nullToString(device->uuid()), nullToString(device->productCap()));
    return self;
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSDevice::initWithDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                                 std::weak_ptr<WSDeviceDelegate> delegate)
{
    return initWithDevice(device, std::move(delegate), Options{});
}

// loop_ is chosen from options_, so options_ has to be declared before it in the class.
SAMSUNGWSDevice::SAMSUNGWSDevice(std::weak_ptr<WSDeviceDelegate> delegate, Options options)
    : options_(std::move(options)),
      loop_(options_.loop ? *options_.loop : *platform::MainLoop::main()),
      delegate_(std::move(delegate))
{
    // An identifier given in the options wins over the feature set, and without either it is
    // empty. ownAppId_ ignores the options, so that waitsForInstallation() can tell whether the
    // application in use is the feature set's own.
    const auto features = KRVNDriverRegistries::current()->features();
    appId_ = options_.appId ? *options_.appId : features ? features->SamsungNativeID() : std::string();
    appIdWAS_ = options_.appIdWAS ? *options_.appIdWAS : features ? features->SamsungNativeIDWAS() : std::string();
    ownAppId_ = features ? features->SamsungNativeID() : std::string();
}

SAMSUNGWSDevice::~SAMSUNGWSDevice() = default;

// True only when the application in use is the one the feature set names. With an overriding
// identifier, or none at all, an installation is not polled for.
bool SAMSUNGWSDevice::waitsForInstallation() const
{
    return !appId_.empty() && appId_ == ownAppId_;
}

// --- Identity ---

KRVNRendererDevice::Text SAMSUNGWSDevice::DLNAuuid() const
{
    return read(DLNAuuid_);
}

void SAMSUNGWSDevice::setDLNAuuid(Text value)
{
    write(DLNAuuid_, std::move(value));
}

// Reads the base class's value directly. Calling uuid() here would recurse, because uuid() itself
// starts from this value.
std::string SAMSUNGWSDevice::ownUuid() const
{
    return KRVNRendererDevice::uuid().value_or("");
}

// A relay device is recognised by the suffix in its own uuid, not by a flag, so changing that uuid
// can change the answer.
bool SAMSUNGWSDevice::isOON() const
{
    return contains(ownUuid(), kRelaySuffix);
}

bool SAMSUNGWSDevice::isActiveWSDevice() const
{
    return read(isActiveWSDevice_);
}

// Takes this television out of the selection when it is the current one. The comparison is by host
// and not by uuid, because the uuid shown depends on the face while the host is the same for both.
// The caller blocks until the main thread has done it, so do not call this with mutex_ held.
void SAMSUNGWSDevice::deselectIfCurrent()
{
    auto self = shared_from_this();
    ReceiverMainThread::runAndWait(
        [self] {
            const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
            const auto renderer = wrapper ? wrapper->currentMediaRenderer() : nullptr;
            const auto current = renderer ? renderer->rendererDevice() : nullptr;
            if (current && current->host() == self->host()) wrapper->unsetCurrentDevice(true);
        },
        "SAMSUNGWSDevice unsetCurrentDevice");
}

// The order matters: uuid(), alias() and mrType() change their answers the moment the flag is
// written, so the selection is left while the device still shows the face it was selected under.
// An unchanged value returns early and leaves a running selection alone.
void SAMSUNGWSDevice::setIsActiveWSDevice(bool value)
{
    if (isActiveWSDevice() == value) return;
    // The device changes its face: it leaves the selection first when it is the current one.
    deselectIfCurrent();
    write(isActiveWSDevice_, value);
}

// Decides from the URL alone whether the DLNA face must play it. "file:/a.mp4" and a URL with
// "noHWEncoder=true" give true; no URL gives false, and so does one containing "dormecky", which
// is tested first and overrides both.
bool SAMSUNGWSDevice::isForcedToDLNA(const std::optional<std::string>& url)
{
    if (!url || contains(*url, "dormecky")) return false;
    return url->starts_with("file:") || contains(*url, "noHWEncoder=true");
}

std::optional<std::string> SAMSUNGWSDevice::pURL() const
{
    return read(pURL_);
}

// --- Presentation ---

KRVNRendererDevice::Text SAMSUNGWSDevice::uuid() const
{
    // The cases are tried in order: a relay device shows its own uuid whatever its state, a forced
    // or inactive device shows the DLNA uuid, and an active one its own, which is the host. For a
    // device made without a DLNA uuid the middle case gives none.
    const std::string own = ownUuid();
    std::lock_guard lock(mutex_);
    if (contains(own, kRelaySuffix)) return own;
    if (isForcedToDLNA(pURL_) || !isActiveWSDevice_) return DLNAuuid_;
    return own;
}

KRVNRendererDevice::Text SAMSUNGWSDevice::alias() const
{
    // The cases stand in the same order as in uuid(). Change both together, or the list would show
    // one face's name with the other's identifier.
    const bool relay = isOON();
    std::lock_guard lock(mutex_);
    if (relay) return std::string(kRelayAlias);
    if (isForcedToDLNA(pURL_) || !isActiveWSDevice_) return std::string(kDLNAAlias);
    return std::string(kNativeAlias);
}

void SAMSUNGWSDevice::setAlias(Text value)
{
    // Kept, never read: the form decides the alias.
    write(storedAlias_, std::move(value));
}

// Stricter than uuid() and alias(): the native kind also needs a playback URL. An active device
// that has none yet therefore shows the native alias but is still of the UPnP kind.
KRVNMediaRendererType SAMSUNGWSDevice::mrType() const
{
    std::lock_guard lock(mutex_);
    return isActiveWSDevice_ && pURL_ && !isForcedToDLNA(pURL_) ? KRVNMediaRendererTypeNativeApp : KRVNMediaRendererTypeUPnP;
}

// Both identifiers match whatever face is shown, so somebody who remembers the uuid from before a
// change of face still finds the device.
std::optional<bool> SAMSUNGWSDevice::matchesUUID(const std::string& uuid) const
{
    if (uuid == ownUuid()) return true;
    {
        std::lock_guard lock(mutex_);
        if (DLNAuuid_ && *DLNAuuid_ == uuid) return true;
    }
    return KRVNRendererDevice::matchesUUID(uuid);
}

KRVNRendererDevice::Dictionary SAMSUNGWSDevice::descriptionDict() const
{
    Dictionary dictionary;
    dictionary["url"] = nullToString(host());
    dictionary["isActiveWSDevice"] = isActiveWSDevice() ? "yes" : "no";
    dictionary["super"] = KRVNRendererDevice::descriptionDict();
    return dictionary;
}

// Stores the URL of the coming playback; an empty string clears it. Only a change in what
// isForcedToDLNA() answers makes the device leave the selection and be listed again. Going from an
// ordinary "a.m3u8" to "file:/b.mp4" turns false into true and does so; going from "a.m3u8" to
// "b.m3u8" merely replaces the URL. The result is true either way.
bool SAMSUNGWSDevice::setPlaybackURL(const std::string& url)
{
    std::optional<std::string> next;
    if (!url.empty()) next = url;
    bool changed = false;
    {
        // Comparison and store share one lock, so no other thread can change the URL in between.
        // The lock must end before the wait below: the main thread calls alias(), which takes
        // mutex_, and would block for ever against a thread waiting for it.
        std::lock_guard lock(mutex_);
        changed = isForcedToDLNA(pURL_) != isForcedToDLNA(next);
        if (!changed) pURL_ = next;
    }
    if (!changed) return true;
    // The alias, kind and uuid change: out of the selection, then offered to the list anew.
    auto self = shared_from_this();
    ReceiverMainThread::runAndWait(
        [self, next] {
            // The old face is deselected before the new URL is written, and the device is added
            // only afterwards, so that the list receives it with the new alias and uuid. Without a
            // wrapper the URL is still stored.
            const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
            if (wrapper) {
                const auto renderer = wrapper->currentMediaRenderer();
                const auto current = renderer ? renderer->rendererDevice() : nullptr;
                if (current && current->host() == self->host()) wrapper->unsetCurrentDevice(true);
            }
            self->write(self->pURL_, next);
            KRVNLog(self.get(), "SAMSUNGWSDevice setPlaybackURL: the device is offered again as {}",
                    self->alias().value_or(""));
            if (wrapper) wrapper->addMediaRenderer(self);
        },
        "SAMSUNGWSDevice setPlaybackURL");
    return true;
}

// Not a pure query: it also forgets the playback URL. Afterwards uuid() and alias() follow the
// active flag alone, and mrType() answers UPnP until setPlaybackURL() stores a URL again.
bool SAMSUNGWSDevice::supportsNativePlayer() const
{
    std::lock_guard lock(mutex_);
    pURL_.reset();
    return supportNativePlayer_;
}

void SAMSUNGWSDevice::setSupportsNativePlayer(bool value)
{
    write(supportNativePlayer_, value);
}

// The returned true says only that the question was taken; the answer goes to the completion. When
// the television does not respond, that answer is the result of the last check that did. If the
// device is destroyed before the response, the completion is not called.
bool SAMSUNGWSDevice::isNativePlayerInstalled(Completion completion)
{
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    checkWhetherAppInstalledInDevice([weak, completion] {
        const auto self = weak.lock();
        if (completion) completion(self && self->isReceiverAppFound());
    });
    return true;
}

// True here means that a wait is running, either started by this call or already under way; the
// end of the installation is not awaited.
bool SAMSUNGWSDevice::requestNativePlayerInstallation()
{
    checkDeviceStateAfterInstallCommand();
    return true;
}

bool SAMSUNGWSDevice::launchNativePlayerIfRequired(Completion completion)
{
    connectAppAsync(std::move(completion));
    return true;
}

bool SAMSUNGWSDevice::doesNativePlayerSupportAds(Completion completion)
{
    if (completion) completion(isActiveWSDevice());
    return true;
}

// The caller's object is changed in place: it comes back with "instruction" set to "UPDATE".
// Without a receiver connection it is left untouched and the result is false.
bool SAMSUNGWSDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    if (!receiverConnected()) return false;
    information = ReceiverAppMessages::update(std::move(information));
    return sendToReceiver(ReceiverAppMessages::toJSon(information));
}

// --- Flags ---

bool SAMSUNGWSDevice::isReceiverAppFound() const { return read(isReceiverAppFound_); }
bool SAMSUNGWSDevice::isNativeAppInstallOnDeviceChecked() const { return read(isNativeAppInstallOnDeviceChecked_); }
bool SAMSUNGWSDevice::isInstallPageLaunched() const { return read(isInstallPageLaunched_); }
uint64_t SAMSUNGWSDevice::installationPollingFlag() const { return read(installationPollingFlag_); }
bool SAMSUNGWSDevice::isInstallWaitRunning() const { return read(installWaitRunning_); }
bool SAMSUNGWSDevice::isConnectionAllowOnTV() const { return read(isConnectionAllowOnTV_); }
bool SAMSUNGWSDevice::isConnectionNativeAppAllowOnTV() const { return read(isConnectionNativeAppAllowOnTV_); }
int SAMSUNGWSDevice::nativeAppState() const { return read(nativeAppState_); }
int SAMSUNGWSDevice::playbackState() const { return read(playbackState_); }
bool SAMSUNGWSDevice::shouldPlayOnReady() const { return read(shouldPlayOnReady_); }
bool SAMSUNGWSDevice::isReceiverAppRotationEnabled() const { return read(isReceiverAppRotationEnabled_); }
bool SAMSUNGWSDevice::isOriginalResolutionRequired() const { return read(isOriginalResolutionRequired_); }
bool SAMSUNGWSDevice::isCMAF() const { return read(isCMAF_); }

std::function<void()> SAMSUNGWSDevice::socketServerReady() const
{
    return read(socketServerReady_);
}

// --- The television's application interface ---

std::string SAMSUNGWSDevice::applicationInterfaceURL(const std::string& id) const
{
    return fmt::format("http://{}:{}/api/v2/applications/{}", host().value_or(""), options_.applicationPort,
                       NSStringUtilities::stringByEscapingQueryValue(id));
}

// Runs a request and brings its response to loop_. `done` is called only while the device exists,
// and `alive` holds it for the length of the call, which is why the callbacks passed in here may
// capture a plain `this`. Keep both when changing this.
void SAMSUNGWSDevice::request(platform::HttpRequest request, std::function<void(const platform::HttpResponse&)> done)
{
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    // The loop is captured by pointer because the response may come after the device is gone, so
    // the loop has to outlive any request still running.
    platform::MainLoop* loop = &loop_;
    auto& http = options_.http ? *options_.http : platform::HttpClient::shared();
    http.performAsync(std::move(request), [weak, loop, done](platform::HttpResponse response) {
        loop->post([weak, done, response = std::move(response)] {
            if (const auto alive = weak.lock()) done(response);
        });
    });
}

// Tells observers that the television refused access (401) or that its prompt ran out (408), along
// with the names needed to say which television it was.
void SAMSUNGWSDevice::postUnauthorized(int code)
{
    platform::Notification notification;
    notification.name = kUnauthorizedNotification;
    notification.object = shared_from_this();
    notification.userInfo = {{"ErrorCode", code},
                             {"DeviceFriendlyName", friendlyName().value_or("")},
                             {"DeviceProductCap", productCap().value_or("")}};
    platform::NotificationCenter::defaultCenter().post(notification);
}

// Observers can rely on userInfo being an object: any other JSON value is replaced by an empty
// one.
void SAMSUNGWSDevice::postProgress(const nlohmann::json& message)
{
    platform::Notification notification;
    notification.name = kProgressNotification;
    notification.object = shared_from_this();
    notification.userInfo = message.is_object() ? message : nlohmann::json::object();
    platform::NotificationCenter::defaultCenter().post(notification);
}

// Asks the television about the application and records the answer before calling the completion,
// so completions can read the flags directly. The completion runs after each of the three
// outcomes: no response, refusal, and any other status, where only the body decides.
void SAMSUNGWSDevice::checkWhetherAppInstalledInDevice(std::function<void()> completion)
{
    KRVNLog(this, "checkWhetherAppInstalledInDevice called");
    platform::HttpRequest get;
    get.url = applicationInterfaceURL(appId_);
    get.headers = {{"Content-Type", "application/json"}, {"charset", "UTF-8"}};
    get.timeout = kCheckTimeout;
    get.connectTimeout = kCheckTimeout;
    get.maxResponseBytes = 256u * 1024u;
    get.followRedirects = false;
    request(get, [this, completion](const platform::HttpResponse& response) {
        // Status 0 means that no response came. Only the "checked" flag is set; the application
        // state and the found flag keep their earlier values, so an unreachable television does
        // not look like one without the application.
        if (response.status == 0) {
            write(isNativeAppInstallOnDeviceChecked_, true);
            KRVNLog(this, "Failed to get receiver app installation status with error: {}", response.error);
        } else if (response.status == 401) {
            KRVNLog(this, "checkWhetherAppInstalledInDevice Response code: {} ", response.status);
            {
                // The lock is confined to the writes. Observers of the notification below may call
                // accessors that take mutex_, which would deadlock if it were still held.
                std::lock_guard lock(mutex_);
                isNativeAppInstallOnDeviceChecked_ = true;
                isConnectionAllowOnTV_ = false;
            }
            postUnauthorized(401);
            KRVNLog(this, "Received 401 Unauthorized!! User denied/closed the connection on Device [{}]",
                    friendlyName().value_or(""));
        } else {
            KRVNLog(this, "checkWhetherAppInstalledInDevice Response code: {} ", response.status);
            KRVNLog(this, "checkWhetherAppInstalledInDevice : downloaded {} bytes", response.body.size());
            KRVNLog(this, "checkWhetherAppInstalledInDevice result : {}", response.body);
            // An empty identifier would be found in every answer.
            const bool found = !appId_.empty() && contains(response.body, appId_);
            {
                // The four values change under one lock, so that no reader sees the application
                // found while the state still says it is not installed.
                std::lock_guard lock(mutex_);
                isConnectionAllowOnTV_ = true;
                isReceiverAppFound_ = found;
                isNativeAppInstallOnDeviceChecked_ = true;
                nativeAppState_ = found ? kAppInstalled : kAppNotInstalled;
            }
            if (found) {
                KRVNLog(this, "Our App is Installed, Not yet launched");
                if (const auto delegate = registry()) delegate->WSDeviceDidBecomeActive(shared_from_this());
            } else {
                KRVNLog(this, "Our App NOT installed");
            }
        }
        if (completion) completion();
    });
}

// Asks the television to start the application and passes on whether it answered without refusing.
// True does not mean that the application runs: an answer saying it was not found opens the
// install page and still gives true. The running receiver shows itself later, by its own
// connection and messages.
void SAMSUNGWSDevice::connectAppAsync(BoolCompletion completion)
{
    KRVNLog(this, "connectAppAsync called");
    platform::HttpRequest post;
    post.method = "POST";
    post.url = applicationInterfaceURL(appId_);
    post.headers = {{"Content-Type", "application/json"}, {"charset", "UTF-8"}};
    post.timeout = options_.requestTimeout;
    post.maxResponseBytes = 256u * 1024u;
    post.followRedirects = false;
    request(post, [this, completion](const platform::HttpResponse& response) {
        KRVNLog(this, "connectAppAsync: Response code {}: ", response.status);
        if (!response.error.empty()) {
            KRVNLog(this, "Failed to launch Native app with error {} error: {}", static_cast<int>(response.errorKind),
                    response.error);
        }
        // A refusal is remembered in the flag. That matters for a later timeout, which is reported
        // as 408 only while no permission is on record.
        if (response.status == 401) {
            write(isConnectionNativeAppAllowOnTV_, false);
            postUnauthorized(401);
            KRVNLog(this, "connectAppAsync: Received 401 Unauthorized!! User denied/closed the connection!!!");
            if (completion) completion(false);
        } else if (response.status > 0) {
            KRVNLog(this, "connectAppAsync: downloaded {} bytes", response.body.size());
            KRVNLog(this, "connectAppAsync: result : {}", response.body);
            // The body is raised to upper case first, so "Not Found" and "not found" match alike.
            if (contains(platform::AsciiText::uppercased(response.body), "NOT FOUND")) launchAppStoreInstallPage();
            write(isConnectionNativeAppAllowOnTV_, true);
            if (completion) completion(true);
        } else {
            KRVNLog(this, "connectAppAsync: downloaded data = nil");
            // A timeout counts as an unanswered prompt only if the television has not yet allowed
            // the connection. Once it has, the same timeout is just a failed launch.
            if (!isConnectionNativeAppAllowOnTV() && response.errorKind == platform::HttpResponse::ErrorKind::TimedOut) {
                postUnauthorized(408);
                KRVNLog(this, "connectAppAsync: Timeout 408 !! The alert timed out connection!!!");
            }
            if (completion) completion(false);
        }
    });
}

// Opens the store page of the application through appIdWAS_. The page is marked as opened only
// when the installation will be waited for; otherwise isInstallPageLaunched() stays as it was and
// the next request opens the page again.
void SAMSUNGWSDevice::launchAppStoreInstallPage()
{
    KRVNLog(this, "launchAppStoreInstallPage");
    // Marked when asked for, so that an installation wait never opens the page twice.
    if (waitsForInstallation()) write(isInstallPageLaunched_, true);
    platform::HttpRequest put;
    put.method = "PUT";
    put.url = applicationInterfaceURL(appIdWAS_);
    put.timeout = options_.requestTimeout;
    put.maxResponseBytes = 256u * 1024u;
    put.followRedirects = false;
    request(put, [this](const platform::HttpResponse& response) {
        // This runs whether the page opened or the request failed. The state is written before the
        // two messages go out, so an observer that asks for playbackState() already gets Stopped.
        KRVNLog(this, "launchAppStoreInstallPage result : {}", response.status ? response.body : response.error);
        write(playbackState_, static_cast<int>(ReceiverAppMessages::Stopped));
        // A running playback ends.
        postProgress({{"status", "paused"}});
        postProgress({{"status", "stopped"}});
    });
}

// Starts the polling for an installation, at most one at a time. The flag is tested and set under
// the same lock, so two simultaneous calls cannot both start a chain of checks.
void SAMSUNGWSDevice::checkDeviceStateAfterInstallCommand()
{
    {
        std::lock_guard lock(mutex_);
        if (installWaitRunning_) {
            KRVNLog(this, "WSF : an installation wait is already running for {}", nullToString(host()));
            return;
        }
        installWaitRunning_ = true;
    }
    installWaitStep();
}

// One round of the wait: check the application, then finish, give up or schedule the next round.
// Each way out has to clear installWaitRunning_, or later installation requests would be refused
// as already running.
void SAMSUNGWSDevice::installWaitStep()
{
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    checkWhetherAppInstalledInDevice([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // A check without a response leaves the state as it was, so the wait goes on as long as
        // the last real answer was "not installed".
        if (self->nativeAppState() != kAppNotInstalled) {
            KRVNLog(self.get(), "WSF : Samsung TV Native receiver App is installed");
            // Cleared before the registry is told, so that a new wait requested from its callback
            // is not turned away.
            self->write(self->installWaitRunning_, false);
            if (const auto delegate = self->registry()) delegate->WSDeviceDidBecomeActive(self);
            if (self->isCurrentDevice()) {
                platform::NotificationCenter::defaultCenter().post(platform::Notification{kDeviceStateNotification, {}, {}});
            }
            return;
        }
        // The page is opened before the test of waitsForInstallation(), so an overriding
        // application identifier still gets its install page and only the polling is left out.
        if (!self->isInstallPageLaunched()) self->launchAppStoreInstallPage();
        if (!self->waitsForInstallation()) {
            self->write(self->installWaitRunning_, false);
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            // The comparison is "greater than", which allows more checks than the limit. With a
            // limit of 3 and a count starting at 0, the rounds that find 0, 1, 2 and 3 schedule
            // another, and the fifth finds 4 and gives up. Both values are reset then, so a new
            // request starts afresh and may open the page again.
            if (self->installationPollingFlag_ > kInstallPollLimit) {
                KRVNLog(self.get(), "WSF : Resetting installationPollingFlag and isInstallPageLaunched");
                self->installationPollingFlag_ = 0;
                self->isInstallPageLaunched_ = false;
                self->installWaitRunning_ = false;
                return;
            }
            ++self->installationPollingFlag_;
        }
        // The timer holds the device weakly, so a pending round does not keep a removed television
        // alive; the chain simply ends.
        self->loop_.postAfter(kInstallPollInterval, [weak] {
            if (const auto again = weak.lock()) again->installWaitStep();
        });
    });
}

// The callback only logs. The useful effect lies in the check itself, which refreshes the flags
// and tells the registry when the application is found.
void SAMSUNGWSDevice::checkReceiverAppInstalledOrNot()
{
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    checkWhetherAppInstalledInDevice([weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (self->nativeAppState() != kAppNotInstalled && self->isReceiverAppFound()) {
            KRVNLog(self.get(), "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is already installed");
        } else {
            KRVNLog(self.get(), "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is NOT installed");
        }
    });
}

// --- The receiver-application session ---

std::shared_ptr<WSServer> SAMSUNGWSDevice::server() const
{
    return options_.server ? options_.server : WSServer::sharedInstance();
}

KRVNMakerStorage::Options SAMSUNGWSDevice::senderRegistry() const
{
    // The registry address comes from the first source that has one: the options, then the user
    // default, then the built-in value. Which default and which built-in value are used depends on
    // the application identifier, and senderRegistryQuery() makes the same test, so the two must
    // stay in step.
    const bool sibling = contains(appId_, "Plenvora");
    auto registry = options_.senderRegistry;
    if (!registry.baseURL) {
        const std::string base = platform::UserDefaults::standardUserDefaults().stringForKey(
            sibling ? kSiblingSenderRegistrySetting : kSenderRegistrySetting);
        registry.baseURL = base.empty() ? (sibling ? kDefaultSiblingSenderRegistry : kDefaultSenderRegistry) : base;
    }
    return registry;
}

// The key is the television's host, so the entry belongs to a television and not to this sender.
// For the sibling application the identifier is appended, which keeps the two apart: host "tv"
// with id "app" gives "tv_app", otherwise just "tv". A server "pc" on port 8080 then gives
// "uuid=tv&ip=pc&port=8080".
std::string SAMSUNGWSDevice::senderRegistryQuery(const std::string& serverAddress, int32_t port) const
{
    const std::string tv = host().value_or("");
    const std::string uuid = contains(appId_, "Plenvora") ? tv + "_" + appId_ : tv;
    return fmt::format("uuid={}&ip={}&port={}", NSStringUtilities::stringByEscapingQueryValue(uuid),
                       NSStringUtilities::stringByEscapingQueryValue(serverAddress), port);
}

std::string SAMSUNGWSDevice::senderRegistryURL(const std::string& serverAddress, int32_t port) const
{
    return KRVNMakerStorage(senderRegistry()).urlForObject(kSenderRegistryObject, senderRegistryQuery(serverAddress, port));
}

// Publishes where our websocket server listens. The address and port are read at the time of the
// call, so call this once the server has started; without a server they are empty and 0.
void SAMSUNGWSDevice::publishSenderInfo(std::function<void()> then)
{
    const auto ws = server();
    const std::string address = ws ? ws->ipadress() : std::string();
    const int32_t port = ws ? ws->port() : 0;
    KRVNLog(this, "publish url : {}", senderRegistryURL(address, port));
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    platform::MainLoop* loop = &loop_;
    KRVNMakerStorage(senderRegistry())
        .fetchObject(
            kSenderRegistryObject,
            [weak, loop, then](KRVNMakerStorage::Result result) {
                loop->post([weak, then, result = std::move(result)] {
                    const auto self = weak.lock();
                    if (!self) return;
                    KRVNLog(self.get(), "publishSenderInfo  result {} ", result.body.value_or(result.error));
                    // A failed publication is only logged. `then` runs in either case, so the
                    // application is launched even when the registry could not be reached.
                    if (!result.body || !contains(*result.body, "OK")) {
                        KRVNLog(self.get(), "No Internet!!!! Cannot publish websocket details so remove the device.");
                    }
                    if (then) then();
                });
            },
            senderRegistryQuery(address, port));
}

// Prepares a playback; nothing is sent to the receiver yet. The type follows from the URL: with
// "m3u8" anywhere in it, as in "a.m3u8?x=1", it is the HLS type, otherwise MPEG transport stream.
void SAMSUNGWSDevice::playMedia(const std::string& url, const std::string& contentType)
{
    (void)contentType;
    KRVNLog(this, "playMedia {}", url);
    KRVNLog(this, "playMedia mediaURL {}", url);
    // The load is shared because the step may run several times and sendLoad() may replace its
    // URL; the later runs must see that replacement.
    auto load = std::make_shared<Load>(Load{url, contains(url, "m3u8") ? "application/vnd.apple.mpegurl"
                                                                        : "video/vnd.dlna.mpeg-tts"});
    // The device stores this step itself, so a strong pointer in it would make the device own
    // itself and never be freed.
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    launchAppWithCompletion([weak, load](bool) {
        if (const auto self = weak.lock()) self->sendLoad(*load);
    });
}

// Starts the chain that ends with the receiver connecting back. The load step is not called here:
// it is stored for processMessage() to run on the receiver's "none" status, and it replaces the
// step of an earlier playback.
void SAMSUNGWSDevice::launchAppWithCompletion(BoolCompletion loadStep)
{
    std::weak_ptr<SAMSUNGWSDevice> weak = weak_from_this();
    std::function<void()> ready = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // The address is published first and the application launched from the completion, so that
        // a receiver just starting can find the current entry.
        self->publishSenderInfo([weak] {
            if (const auto again = weak.lock()) again->connectAppAsync(nullptr);
        });
    };
    const auto ws = server();
    if (ws && ws->started()) {
        // A step left from an earlier attempt is cleared, otherwise the server could still pick it
        // up and launch a second time.
        write(socketServerReady_, std::function<void()>());
        ready();
    } else {
        // The websocket server runs it once it listens.
        write(socketServerReady_, ready);
    }
    KRVNLog(this, "launchAppWithCompletion Launch App (Connect)");
    write(connectionCompletionBlock_, std::move(loadStep));
    KRVNLog(this, "self.nativeAppState {}", nativeAppState());
}

// Recognises our own mirror stream by its prefix, in either of two spellings. An unknown or empty
// server address leaves only the "mirror:" form.
bool SAMSUNGWSDevice::isMirrorURL(const std::string& url) const
{
    if (url.starts_with("mirror:")) return true;
    // The playback task's mirror URL: "<our HTTP server>/mirror/ws/<context>".
    const auto serverURL = options_.httpServerURL ? options_.httpServerURL() : KRVNRendererServices::current()->httpServerURL();
    if (!serverURL || serverURL->empty()) return false;
    std::string base = *serverURL;
    // The slash is added only if it is missing, so a server address with or without one at its end
    // gives the same prefix.
    if (!base.ends_with('/')) base += '/';
    return url.starts_with(base + "mirror/ws/");
}

// Sends the settings and then the media to a connected receiver. It takes the load by reference
// and may change it, so a repeated run sends the URL chosen in the first one.
void SAMSUNGWSDevice::sendLoad(Load& load)
{
    KRVNLog(this, "In the Completion block");
    // Without a connection nothing is sent and no state changes. The step remains stored and runs
    // again on the next "none".
    if (!receiverConnected()) return;
    write(nativeAppState_, kAppConnected);
    KRVNLog(this, "Device [{}] self.nativeAppState CONNECTED", friendlyName().value_or(""));
    // A receiver that announced CMAF gets the chunked stream in place of the websocket mirror URL.
    // The new URL is no longer a mirror URL by isMirrorURL(), so another run leaves it alone;
    // load.type is not touched.
    if (isCMAF() && isMirrorURL(load.url)) {
        const auto serverURL =
            options_.httpServerURL ? options_.httpServerURL() : KRVNRendererServices::current()->httpServerURL();
        if (serverURL && !serverURL->empty()) {
            // Kept for the later announcements of the same playback.
            load.url = *serverURL + (serverURL->ends_with('/') ? "" : "/") + "spiegel?chunked=true";
        }
    }
    // Settings that are not set are left out instead of being sent empty. With none set, the
    // UPDATE still goes out with the instruction alone.
    nlohmann::json information = nlohmann::json::object();
    for (const char* key : {KRVNSettingsKeys::kDeviceType, KRVNSettingsKeys::kOrientation, KRVNSettingsKeys::kAspectRatio})
        if (const auto value = defaultText(key)) information[key] = *value;
    sendAppInformationUpdate(information);

    auto instruction = ReceiverAppMessages::load(load.url, load.type);
    const auto orientation = defaultText(KRVNSettingsKeys::kOrientation);
    const auto aspectRatio = defaultText(KRVNSettingsKeys::kAspectRatio);
    // Orientation and aspect ratio go into LOAD together or not at all, whereas the UPDATE above
    // carries each one on its own.
    if (orientation && aspectRatio) {
        instruction["orientation"] = *orientation;
        instruction["aspectRatio"] = *aspectRatio;
    }
    const std::string text = ReceiverAppMessages::toJSon(instruction);
    KRVNLog(this, "Sending LOAD commands {}", text);
    sendToReceiver(text);
    // This makes processMessage() answer "ready" with PLAY. The flag is not used up by that, so a
    // later "ready" is answered in the same way.
    write(shouldPlayOnReady_, true);
}

// This asks about the server as a whole. Whether this particular television has a connection is
// settled later, when the message is sent for its face.
bool SAMSUNGWSDevice::receiverConnected() const
{
    const auto ws = server();
    return ws && ws->connectionEstablished();
}

bool SAMSUNGWSDevice::sendToReceiver(const std::string& text)
{
    if (text.empty() || !receiverConnected()) return false;
    // The face is made just for this call; the server uses it to find the socket that belongs to
    // this television.
    return ReceiverAppMessages::sendToDevice(SAMSUNGReceiverFace(weak_from_this()), text, server().get());
}

void SAMSUNGWSDevice::play()
{
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::play()));
}

// Acts as a toggle based on the last status the receiver sent. Two calls in quick succession,
// before a new status arrives, therefore send the same instruction twice.
void SAMSUNGWSDevice::pauseMedia()
{
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::pause(playbackState() == ReceiverAppMessages::Paused)));
}

void SAMSUNGWSDevice::seekMedia(uint64_t seconds)
{
    // Whole seconds up to 2^53 pass through the double unchanged.
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::seek(static_cast<double>(seconds))));
}

// playbackState() does not change here; it follows once the receiver reports "stopped".
void SAMSUNGWSDevice::stopMedia()
{
    sendToReceiver(ReceiverAppMessages::toJSon(ReceiverAppMessages::stop()));
}

// Takes in a receiver message in a fixed order: flags, playback state, our reaction, then the
// notification. The flags come first because one message may carry both "isCMAF" and the status
// "none", and the load step run by that status already depends on the flag.
void SAMSUNGWSDevice::processMessage(const nlohmann::json& message)
{
    if (!message.is_object()) {
        KRVNLog(this, "WARNING: a receiver message that is no JSON object is dropped: {}",
                platform::JsonText::dump(message));
        return;
    }
    {
        // A flag missing from the message keeps its value, so a receiver need not repeat them. The
        // lock ends before the reactions below, which reach accessors that take it again.
        std::lock_guard lock(mutex_);
        if (const auto rotation = flagOf(message, "rotation")) isReceiverAppRotationEnabled_ = *rotation;
        if (const auto original = flagOf(message, "original_resolution")) {
            isOriginalResolutionRequired_ = *original;
            isOriginalResolutionRequired_ = false; // we always send the stream as it is
        }
        if (const auto cmaf = flagOf(message, "isCMAF")) isCMAF_ = *cmaf;
    }
    // A missing or unknown status gives none, which equals no state: playbackState_ stays as it
    // is, and neither reaction below is triggered.
    const auto state = ReceiverAppMessages::playbackStateForStatus(message);
    if (state) write(playbackState_, *state);
    if (state == ReceiverAppMessages::Ready && shouldPlayOnReady()) play();
    if (state == ReceiverAppMessages::None) {
        KRVNLog(this, "launchAppWithCompletion wsServer.connectionEstablished");
        // Kept: each later "none" of the receiver sends UPDATE and LOAD again.
        if (const auto step = read(connectionCompletionBlock_)) step(true);
    }
    // Observers hear of the message last, when the state is up to date. They also get messages
    // without a known status, as those may carry other data.
    postProgress(message);
}

// Only the application state changes. The stored load step survives, so a receiver that connects
// again and reports "none" gets UPDATE and LOAD once more.
void SAMSUNGWSDevice::wsServerSocketClosed()
{
    write(nativeAppState_, kAppNotConnected);
    KRVNLog(this, "Device [{}] wsServerSocketClosed self.nativeAppState NOT_CONNECTED", friendlyName().value_or(""));
}
