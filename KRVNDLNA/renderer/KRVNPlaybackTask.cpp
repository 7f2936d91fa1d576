/*
 * Plays one media item on a television. start() picks a list of steps from the transport state and
 * turns the item's URI into one the television can open: a context on the local server, the media
 * proxy or the URL itself. The steps then run one at a time: a timer sends the current step and
 * its answer schedules the next, until none is left and the task waits for the Playing state.
 * Errors lead to a resend, a skipped step, the reset sequence or a report. mutex_ guards the plain
 * fields, while ended_ makes sure the task ends once.
 */
#include "KRVNDLNA/renderer/KRVNPlaybackTask.h"
#include "platform/AsciiText.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNReachability.h"
#include "KRVNDLNA/renderer/KRVNHLSDurationReader.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPlaybackOptions.h"
#include "KRVNDLNA/renderer/KRVNRedirectFollower.h"
#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/KRVNRendererSequences.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

namespace {

// Returns the scheme in lower case, or an empty text when what stands before the first colon is no
// valid scheme. "HTTP:x" gives "http"; ":x", "a b:c" and a text without a colon give "".
std::string schemeOf(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    const std::string scheme = url.substr(0, colon);
    // The character functions are undefined for negative values, hence the cast to unsigned char.
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                       });
    return valid ? platform::AsciiText::lowered(scheme) : "";
}

// A playlist's length in whole seconds (truncated): 0 for none, and for a length no source
// has (a sum of absurd or infinite segment durations), which no integer holds.
int64_t wholeSeconds(double seconds)
{
    // The range is tested before the cast, since converting a double that int64_t cannot hold is
    // undefined. 12.9 gives 12; 1e12, infinity and NaN give 0.
    constexpr double kLongestSource = 1e12;
    return std::isfinite(seconds) && seconds > 0 && seconds < kLongestSource ? static_cast<int64_t>(std::trunc(seconds))
                                                                           : 0;
}

// The content types of HLS playlists, matched anywhere in the lower-cased content type.
bool isHLSContentType(const std::string& contentType)
{
    const std::string lower = platform::AsciiText::lowered(contentType);
    // Searching inside the text accepts types with parameters, such as "application/x-mpegURL;
    // charset=utf-8".
    for (const char* type : {"application/vnd.apple.mpegurl", "audio/mpegurl", "application/x-mpegurl", "audio/x-mpegurl"})
        if (lower.find(type) != std::string::npos) return true;
    return false;
}

// A host that is an address, checked for being local without a name lookup.
bool isAddressLiteral(const std::string& host)
{
    std::string bare = host;
    // URLs write IPv6 addresses in brackets, which inet_pton does not accept: "[::1]" is tested as
    // "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    // Sixteen bytes hold an IPv6 address, the larger of the two results; the bytes themselves are
    // not used.
    unsigned char buffer[16];
    return inet_pton(AF_INET, bare.c_str(), buffer) == 1 || inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a percent sign with two hex digits after it is decoded, so std::stoi cannot fail:
        // "a%2Fb" gives "a/b", while "100%" and "%zz" stay as they are.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Everything but these characters, the double quote and the space stays as it is.
std::string percentEncodeQueryValue(const std::string& value)
{
    // The percent sign is in the list too, so a literal one survives decoding: "a&b 5%" becomes
    // "a%26b%205%25".
    static const std::string reserved = "!*'();:@&=+$,/?%#[]\" ";
    std::string out;
    for (const char c : value) {
        if (reserved.find(c) != std::string::npos) {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string appendPathComponents(std::string base, const std::vector<std::string>& components)
{
    for (const auto& component : components) {
        // Adds a slash only where one is missing: "base" and "base/" with the components "hls" and
        // "7" both give "base/hls/7".
        if (base.empty() || base.back() != '/') base.push_back('/');
        base += component;
    }
    return base;
}

const char* kMP4Profile =
    "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
const char* kAlternateMP4Profile =
    "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
const char* kToshibaAudioMP4Profile = "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

} // namespace

// ---------------------------------------------------------------------------------------
// Making

std::shared_ptr<KRVNPlaybackTask> KRVNPlaybackTask::initWithMediaRenderer(const std::shared_ptr<KRVNMediaRenderer>& renderer,
                                                                          const Options& andOptions)
{
    return std::make_shared<KRVNPlaybackTask>(renderer, andOptions);
}

KRVNTaskManager::PlaybackTaskFactory KRVNPlaybackTask::factory()
{
    // The manager gets a task that already carries its item and flags, since start() reads both.
    return [](const std::shared_ptr<KRVNMediaRenderer>& renderer, const KRVNTaskManager::Item& item, uint32_t flags,
              const KRVNTaskManager::Options& options) -> KRVNTaskManager::Task {
        auto task = initWithMediaRenderer(renderer, options);
        task->setMediaItem(item);
        task->setFlags(flags);
        return task;
    };
}

void KRVNPlaybackTask::registerPlaybackTaskFactory()
{
    KRVNTaskManager::setPlaybackTaskFactory(factory());
}

// Null options become the default ones, here and in setPlaybackOptions(). The rest of the class
// relies on this and uses playbackOptions() without a null check.
KRVNPlaybackTask::KRVNPlaybackTask(const std::shared_ptr<KRVNMediaRenderer>& renderer, Options options)
    : KRVNMediaRendererTask(renderer), playbackOptions_(options ? std::move(options) : KRVNPlaybackOptions::defaultOptions())
{
}

// Runs when the last owner is gone, so nothing called from here may use self(): shared_from_this()
// would throw.
KRVNPlaybackTask::~KRVNPlaybackTask()
{
    stepTimer_.stop();
    // A released task takes its remote HLS context along, which would otherwise reload its
    // playlist for the rest of the run. Its mirror context belongs to the mirroring session,
    // which may go on with a renderer made afresh for the same television.
    clearHLSContext();
}

// Needs a shared_ptr to own the task already, so it cannot be used in the constructor. The cast
// holds because the object is a KRVNPlaybackTask.
std::shared_ptr<KRVNPlaybackTask> KRVNPlaybackTask::self()
{
    return std::static_pointer_cast<KRVNPlaybackTask>(shared_from_this());
}

// ---------------------------------------------------------------------------------------
// Fields

KRVNPlaybackTask::Item KRVNPlaybackTask::mediaItem() const
{
    // The getters return copies made under the lock, so a caller can go on using the value while
    // another thread replaces the field.
    std::lock_guard lock(mutex_);
    return mediaItem_;
}

void KRVNPlaybackTask::setMediaItem(Item item)
{
    std::lock_guard lock(mutex_);
    mediaItem_ = std::move(item);
}

uint32_t KRVNPlaybackTask::flags() const
{
    std::lock_guard lock(mutex_);
    return flags_;
}

void KRVNPlaybackTask::setFlags(uint32_t flags)
{
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

std::string KRVNPlaybackTask::currentAction() const
{
    std::lock_guard lock(mutex_);
    return currentAction_;
}

std::string KRVNPlaybackTask::hlsContextId() const
{
    std::lock_guard lock(mutex_);
    return hlsContextId_;
}

void KRVNPlaybackTask::setHlsContextId(std::string contextId)
{
    std::lock_guard lock(mutex_);
    hlsContextId_ = std::move(contextId);
}

KRVNPlaybackTask::Options KRVNPlaybackTask::playbackOptions() const
{
    std::lock_guard lock(mutex_);
    return playbackOptions_;
}

void KRVNPlaybackTask::setPlaybackOptions(Options options)
{
    std::lock_guard lock(mutex_);
    playbackOptions_ = options ? std::move(options) : KRVNPlaybackOptions::defaultOptions();
}

KRVNPlaybackTask::Text KRVNPlaybackTask::URI() const
{
    std::lock_guard lock(mutex_);
    return URI_;
}

KRVNPlaybackTask::Steps KRVNPlaybackTask::actionSequence() const
{
    std::lock_guard lock(mutex_);
    return actionSequence_;
}

bool KRVNPlaybackTask::fallbackSequenceRunning() const
{
    std::lock_guard lock(mutex_);
    return fallbackSequenceRunning_;
}

int64_t KRVNPlaybackTask::actionResendCounter() const
{
    std::lock_guard lock(mutex_);
    return actionResendCounter_;
}

double KRVNPlaybackTask::initialDelay() const
{
    std::lock_guard lock(mutex_);
    return initialDelay_;
}

KRVNPlaybackTask::Text KRVNPlaybackTask::rendererAlias() const
{
    std::lock_guard lock(mutex_);
    return rendererAlias_;
}

std::shared_ptr<void> KRVNPlaybackTask::proxyContext() const
{
    std::lock_guard lock(mutex_);
    return proxyContext_;
}

std::shared_ptr<KRVNRedirectFollower> KRVNPlaybackTask::follower() const
{
    std::lock_guard lock(mutex_);
    return follower_;
}

std::shared_ptr<KRVNRendererDevice> KRVNPlaybackTask::device() const
{
    // The renderer is held weakly, so callers must expect null here once it is gone.
    const auto mediaRenderer = renderer();
    return mediaRenderer ? mediaRenderer->rendererDevice() : nullptr;
}

std::string KRVNPlaybackTask::deviceAlias() const
{
    const auto tv = device();
    return tv ? tv->alias().value_or("") : "";
}

// Looks up the family by the alias the capabilities manager gave in start(); deviceFamily() uses
// the device's own alias instead. Before start() has run there is no such alias yet.
const KRVNReceiverFamily::Traits& KRVNPlaybackTask::rendererFamily() const
{
    std::lock_guard lock(mutex_);
    return KRVNReceiverFamily::traitsOf(rendererAlias_);
}

const KRVNReceiverFamily::Traits& KRVNPlaybackTask::deviceFamily() const
{
    return KRVNReceiverFamily::traitsOf(deviceAlias());
}

bool KRVNPlaybackTask::isWorkaroundEnabled(const std::string& name) const
{
    const auto mediaRenderer = renderer();
    return mediaRenderer && mediaRenderer->isWorkaroundEnabled(name);
}

// Reads the type from the media model, where playURL() stores it; an empty text stands for no
// model or no type.
std::string KRVNPlaybackTask::mainResourceContentType() const
{
    const auto model = KRVNRendererMediaModel::current();
    return model ? model->mainResourceContentType(mediaItem()).value_or("") : "";
}

// ---------------------------------------------------------------------------------------
// Start

void KRVNPlaybackTask::start()
{
    // The base start marks the actions as unsent and counts the start, so it comes before the
    // paths below that may report an error or finish.
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    const auto tv = device();
    if (tv) {
        // Looked up before the lock is taken; rendererFamily() and playOnCast() read the stored
        // alias later.
        const auto alias = KRVNRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(*tv);
        std::lock_guard lock(mutex_);
        rendererAlias_ = alias;
    }
    const Item item = mediaItem();
    const auto model = KRVNRendererMediaModel::current();
    if (!item) {
        reportError(TaskErrorKindNothingToPlay, 0, "Media Item is empty.");
        return;
    }
    // A missing model leaves the URI empty as well, so both cases end in the same error below.
    const Text uri = model ? model->uri(item) : std::nullopt;
    if (!model) KRVNLog(this, "ERROR: no media model to read the item from");
    if (!uri) {
        reportError(TaskErrorKindNothingToPlay, 0, "Tried to play empty URI.");
        return;
    }
    if (!mediaRenderer || !tv) {
        KRVNLog(this, "ERROR: the task's renderer is gone; nothing is played");
        // With the renderer or device gone, the task ends as finished instead of reporting an
        // error.
        taskDidFinish();
        return;
    }
    KRVNLog(this, "Starting playback of media item: (uri = {}, title = {}, duration = {}, filename = {})", *uri,
            model->title(item).value_or("(null)"), model->mainResourceDuration(item),
            model->filename(item).value_or("(null)"));

    // The steps are chosen from the transport state at this moment, before the URL is prepared,
    // which may wait for the network.
    const Steps sequence = _actionSequenceForCurrentState();
    {
        std::lock_guard lock(mutex_);
        actionSequence_ = sequence;
        // The default wait before the first step; useProxy() replaces it when it has to restart
        // the proxy.
        initialDelay_ = kStepDelay;
    }
    KRVNLog(this, "Using sequence: ({})", fmt::join(sequence, ", "));

    // Only addresses are checked here: a name would need a lookup on the main loop, and
    // the flag changes nothing in this task.
    const std::string host = KRVNReachability::hostOfURL(*uri);
    if (!host.empty() && isAddressLiteral(host) &&
        (KRVNReachability::isLocalNetworkURL(*uri) || KRVNReachability::isLocalURL(*uri))) {
        std::lock_guard lock(mutex_);
        flags_ |= PlaybackTaskFlagLocalNetwork;
    }
    if (isWorkaroundEnabled("CheckHTTPServerDLNASupport")) KRVNLog(this, "RWCheckHTTPServerDLNASupport");

    // Clears what an earlier playback left on the renderer; useProxy() sets it again if this item
    // needs the proxy. This task's own earlier HLS context is closed as well.
    mediaRenderer->setUsingProxy(false);
    clearHLSContext();

    // Televisions played through UPnP need a prepared URL, and so do LG ones for which the
    // services report no CMAF support. The others get the item's URI unchanged, for their driver
    // to handle.
    const bool prepared = tv->mrType() == KRVNMediaRendererTypeUPnP ||
                          (deviceFamily().receiverApp == KRVNReceiverFamily::ReceiverApp::LG &&
                           !KRVNRendererServices::current()->doesSupportCMAF(tv));
    if (prepared) {
        prepareURL(*uri);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        URI_ = *uri;
    }
    KRVNLog(this, "Not UpnP device ; Start action immediately");
    // Takes the first step without the initial delay.
    performNextActionAfterDelay(0);
}

KRVNPlaybackTask::Steps KRVNPlaybackTask::safeSequence()
{
    return {ActionSequenceStep::SetURI, ActionSequenceStep::Play};
}

// Used when the transport reports an error, when PlaybackTaskFlagResetFirst is set, and as the
// fallback after a failure. It never returns an empty list, because an empty one would leave the
// task with nothing to send.
KRVNPlaybackTask::Steps KRVNPlaybackTask::resetSequence() const
{
    const auto mediaRenderer = renderer();
    const auto sequences = mediaRenderer ? mediaRenderer->sequences() : nullptr;
    if (auto steps = sequences ? sequences->resetSequence() : std::nullopt; steps && !steps->empty()) return *steps;
    KRVNLog(this, "WARNING: the television's family has no reset sequence; using SetURI, Play");
    return safeSequence();
}

// Chooses the steps in this order: Play alone for televisions with their own driver, the reset
// sequence after trouble, the family's sequence for the change from the current item to the new
// one, the family's default, and at last SetURI and Play. An empty list comes back only when the
// renderer or device is gone.
KRVNPlaybackTask::Steps KRVNPlaybackTask::_actionSequenceForCurrentState()
{
    const auto mediaRenderer = renderer();
    const auto tv = device();
    if (!mediaRenderer || !tv) return {};
    const auto state = mediaRenderer->state();
    const KRVNRendererTransportState transportState = state->transportState();
    const KRVNRendererTransportStatus transportStatus = state->transportStatus();
    const KRVNMediaRendererType type = tv->mrType();
    const auto& family = deviceFamily();
    // These televisions are driven by a single call in performPlay(), which hands over the URI
    // along with the request to play, so no SetURI step is needed.
    if (type == KRVNMediaRendererTypeChromecast || type == KRVNMediaRendererTypeRoku || type == KRVNMediaRendererTypeNativeApp || type == KRVNMediaRendererTypeRelay ||
        family.noUPnPRecord)
        return {ActionSequenceStep::Play};

    const auto sequences = mediaRenderer->sequences();
    std::optional<Steps> sequence;
    // The reset sequence is taken when the caller asks for it or when the transport status is
    // neither OK nor media end.
    if ((flags() & PlaybackTaskFlagResetFirst) ||
        (transportStatus != KRVNRendererTransportStatusOK && transportStatus != KRVNRendererTransportStatusMediaEnd)) {
        sequence = resetSequence();
    } else {
        const auto current = mediaRenderer->currentMediaItem();
        // The transition table is trusted only if the television still holds the item last
        // requested through this renderer. If something else is loaded, or nothing, the sequence
        // stays unset and the default is used below.
        if (current && sequences && current == mediaRenderer->lastRequestedMediaItem()) {
            const auto model = KRVNRendererMediaModel::current();
            const std::optional<int> from = model ? std::optional<int>(model->mediaType(current)) : std::nullopt;
            const std::optional<int> to = model ? std::optional<int>(model->mediaType(mediaItem())) : std::nullopt;
            sequence = sequences->sequenceForTransitionFromMediaItem(from, transportState, to);
        }
        // Overrides a transition found above: for these families it is SetURI, Play whatever the
        // television was doing.
        if (family.alwaysSafestSequence) sequence = safeSequence();
        if (!sequence) {
            KRVNLog(this, "Will use the safest sequence.");
            sequence = sequences ? sequences->defaultSequence() : std::nullopt;
        }
        if (!sequence || sequence->empty()) {
            // Sending nothing would wait for a state the television never reaches.
            KRVNLog(this, "WARNING: the television's family has no action sequence; using SetURI, Play");
            sequence = safeSequence();
        }
    }
    Steps steps = std::move(*sequence);
    if (transportState == KRVNRendererTransportStateStopped || transportState == KRVNRendererTransportStateNoMediaPresent) {
        KRVNLog(this, "Transport is stopped; will send Play action after action sequence");
        // A stopped or empty transport does not start by itself once it has a URI, so a Play is
        // added even if the sequence already has one.
        steps.push_back(ActionSequenceStep::Play);
        // The extra SetURI in front carries the logo film. With SetURI, Play as the base, the
        // added Play gives three steps and this makes four; performSetURI() recognises the first
        // by the three that remain.
        if (isWorkaroundEnabled("InitWithMp4") && transportState == KRVNRendererTransportStateNoMediaPresent) {
            steps.insert(steps.begin(), ActionSequenceStep::SetURI);
            KRVNLog(this, "ACTION SEQUENCE for ACRyan: ({})", fmt::join(steps, ", "));
        }
        // With this workaround Stop, SetURI, Play becomes SetURI, Play when the transport is
        // already stopped. The emptiness test guards the front() call.
        if (!steps.empty() && isWorkaroundEnabled("DontStopWhenAlreadyStopped") && steps.front() == ActionSequenceStep::Stop) {
            KRVNLog(this, "Omitting the initial Stop action, since the transport is already stopped");
            steps.erase(steps.begin());
        }
    }
    return steps;
}

// ---------------------------------------------------------------------------------------
// URL preparation

void KRVNPlaybackTask::prepareURL(const std::string& url)
{
    // Sends the source down one of three ways: a mirror stream is served by the local server, a
    // request with redirects disabled is played as given, and any other URL is followed to its end
    // first.
    if (schemeOf(url) == "mirror") {
        mirrorRoute(url);
        return;
    }
    const Options options = playbackOptions();
    if (options->disableRedirectFollower()) {
        // No request is made to the source here, so the content type and features can only be the
        // forced ones; without a forced type playURL() guesses from the URL.
        playURL(url, options->forcedContentType(), options->forcedDLNAFlags());
        return;
    }
    auto redirects = KRVNRedirectFollower::initWithURL(url);
    {
        std::lock_guard lock(mutex_);
        follower_ = redirects;
    }
    // The follower gets the task weakly and answers through the two redirectFollower methods
    // below, one for a destination and one for a failure.
    redirects->resolveWithDelegate(std::weak_ptr<RedirectFollowerDelegate>(self()), nullptr);
}

// Reports the error itself when there is no server URL, so a caller that gets nullopt has only to
// return.
KRVNPlaybackTask::Text KRVNPlaybackTask::serverURLWithPath(const std::vector<std::string>& components)
{
    const auto serverURL = KRVNRendererServices::current()->httpServerURL();
    if (!serverURL) {
        KRVNLog(this, "ERROR: no local server URL to give the television");
        reportError(TaskErrorKindContentUnreachable, 0, kContentUnreachableText);
        return std::nullopt;
    }
    return appendPathComponents(*serverURL, components);
}

void KRVNPlaybackTask::mirrorRoute(const std::string& url)
{
    const auto model = KRVNRendererMediaModel::current();
    platform::NotificationCenter::defaultCenter().post(platform::Notification{
        kHLSStreamingVideoDetectedNotification, std::make_shared<std::string>(model ? model->uri(mediaItem()).value_or("") : "")});
    const auto tv = device();
    auto context = KRVNHLSClient::sharedClient().createContextWithPlaylistURL(url, tv.get());
    context->setShouldResetForEachConnection(deviceFamily().resetsForEachConnection);
    // Recorded before it is opened, so that closeStreamContexts() can find and close it while the
    // open is still under way.
    keepMirrorContext(context);
    // The outcome of the open is not examined: the mirror stream has no playlist to load.
    context->openWithCompletionBlock([weak = std::weak_ptr(self()), context](auto&&...) {
        const auto task = weak.lock();
        // The task may have been released or replaced while the context was opening; it must then
        // not send the television anything.
        if (!task || task->endIfReplaced("its mirror stream opened")) return;
        const auto uri = task->serverURLWithPath({"mirror", context->contextID()});
        if (!uri) return;
        {
            std::lock_guard lock(task->mutex_);
            task->URI_ = *uri;
        }
        KRVNLog(task.get(), "hls uri: {}", *uri);
        // Some families start at once, while the others wait for the initial delay that
        // performFirstAction() applies.
        if (task->deviceFamily().mirrorStartsAtNextStep) {
            task->performNextActionAfterDelay(0);
        } else {
            task->performFirstAction();
        }
    });
}

void KRVNPlaybackTask::redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                                           const std::string& destinationURL)
{
    // The content type and DLNA features come from the answer the follower received; without them
    // playURL() falls back to its own guesses.
    playURL(destinationURL, follower ? follower->contentType() : std::nullopt,
            follower ? follower->dlnaContentFeaturesString() : std::nullopt);
}

void KRVNPlaybackTask::redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>&,
                                                       const std::string& error)
{
    KRVNLog(this, "ERROR: the content could not be reached: {}", error);
    reportError(TaskErrorKindContentUnreachable, 0, kContentUnreachableText);
}

// Knows two answers: a last path segment ending in exactly ".jpg" is a JPEG picture, and
// everything else, including a name without a dot, counts as MP4 video.
std::string KRVNPlaybackTask::guessContentTypeFromUrl(const std::string& url)
{
    const size_t slash = url.rfind('/');
    const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
    const size_t dot = last.rfind('.');
    return dot != std::string::npos && last.substr(dot + 1) == "jpg" ? "image/jpeg" : "video/mp4";
}

// Decides how the found URL reaches the television and stores the matching content type and DLNA
// profile in the model. HLS may be re-served as one stream or through the native HLS route; other
// content goes through the media proxy or straight to the television. The HLS routes go on in
// their own callbacks, and plain text ends the task without sending anything.
void KRVNPlaybackTask::playURL(const std::string& url, const Text& withContentType, const Text& andContentFeature)
{
    const auto model = KRVNRendererMediaModel::current();
    const auto mediaRenderer = renderer();
    const auto tv = device();
    const Item item = mediaItem();
    if (!model || !mediaRenderer || !tv) {
        KRVNLog(this, "ERROR: the item cannot be prepared without its renderer and media model");
        reportError(TaskErrorKindNothingToPlay, 0, "Media Item is empty.");
        return;
    }
    const Options options = playbackOptions();
    // The forced type wins over the type the server gave, which wins over the guess from the URL.
    const std::string contentType =
        options->forcedContentType().value_or(withContentType.value_or(guessContentTypeFromUrl(url)));
    // The MPEG-TS type is stored in its DLNA form. The compare is exact, so only this spelling is
    // replaced.
    model->setMainResourceContentType(item, contentType == "video/MP2T" ? "video/vnd.dlna.mpeg-tts" : contentType);
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{kRedirectFollowerFoundURLNotification, std::make_shared<std::string>(url)});

    const bool hls = isHLSContentType(contentType);
    if (hls) model->setMainResourceContentType(item, std::string(kHLSContentType));
    const KRVNMediaRendererType type = tv->mrType();
    const bool direct = deviceFamily().playsHLSDirectly;
    // HLS is re-served as one continuous stream for a television that cannot read playlists. Roku
    // and native app devices, families that play HLS directly and requests that force native HLS
    // are exempt and go on below.
    if (hls && type != KRVNMediaRendererTypeRoku && type != KRVNMediaRendererTypeNativeApp && !mediaRenderer->supportsNativeHLS() &&
        !direct && !options->forceNativeHLS()) {
        playProxiedHLS(url);
        return;
    }
    if (platform::AsciiText::equalsIgnoringCase(contentType, "text/plain")) {
        KRVNLog(this, "The content at {} is plain text; nothing is sent to the television", url);
        // Marked invalid, the task sends no step: allActionsSent() starts the watch, and the next
        // state notification finds the task invalid and ends it.
        setIsValid(false);
        allActionsSent();
        return;
    }
    const bool marked = url.find(kNoProxyMarker) != std::string::npos;
    // A URL with the no-proxy marker takes the native HLS route only if the options also disable
    // the proxy; an unmarked one may always take it.
    const bool noProxyAllowed = !marked || options->disableProxy();
    if (hls && mediaRenderer->supportsNativeHLS() && !direct && noProxyAllowed) {
        prepareHLSNativeProxy(url);
        return;
    }

    // The limit is raised to at least 0 before the cast, as a negative one would turn into a huge
    // size and never be exceeded. With a limit of 256 a URL of 300 characters is proxied; with 0
    // or less any non-empty URL is.
    bool needsProxy = tv->needsProxy() || url.size() > static_cast<size_t>(std::max(0, tv->maxDLNAURLLength()));
    // HLS gets this far without native support when it was exempted above, for example by
    // forceNativeHLS.
    if (!mediaRenderer->supportsNativeHLS() && model->mainResourceContentType(item) == std::string(kHLSContentType))
        needsProxy = true;
    const int32_t appType = model->appType(item);
    if ((appType == 5 && isWorkaroundEnabled("AlwaysProxyYouTube")) ||
        (appType == 3 && isWorkaroundEnabled("AlwaysProxyShoutCast"))) {
        KRVNLog(this, "Proxy is required for playing media item from: {}", KRVNMediaItem::stringFromAppType(appType));
        needsProxy = true;
    }
    // The option wins over every reason for a proxy collected above.
    if (needsProxy && options->disableProxy()) needsProxy = false;

    // The DLNA profile: the server's features, replaced by the fixed profile of the type.
    const std::string storedType = model->mainResourceContentType(item).value_or("");
    // The server's features are taken only if the item has no profile yet. The fixed profiles
    // below then replace either one for the types they cover.
    if (model->mainResourceDLNA_PN(item).value_or("").empty() && andContentFeature)
        model->setMainResourceDLNA_PN(item, andContentFeature);
    // Finding the text at position 0 is a prefix test, so "video/mp4; codecs=x" matches as well.
    if (storedType.rfind("video/mp4", 0) == 0) {
        model->setMainResourceDLNA_PN(
            item, std::string(isWorkaroundEnabled("AlternateContentFeaturesForMP4") ? kAlternateMP4Profile : kMP4Profile));
    } else if (storedType.rfind("audio/mp4", 0) == 0 && isWorkaroundEnabled("ToshibaSpecificContentFeatures")) {
        model->setMainResourceDLNA_PN(item, std::string(kToshibaAudioMP4Profile));
    } else if (storedType == kHLSContentType) {
        model->setMainResourceDLNA_PN(item, std::string(kHLSDLNAProfile));
    }
    // Set last, so the forced flags win over the server's features and the fixed profiles.
    if (options->forcedDLNAFlags()) model->setMainResourceDLNA_PN(item, options->forcedDLNAFlags());

    // The marker in the URL rules out the media proxy even when the URL's length or a workaround
    // asked for it.
    if (marked) needsProxy = false;
    if (needsProxy) {
        // useProxy() has already reported the error when it returns false.
        if (!useProxy(mediaRenderer->state()->transportState())) return;
    } else {
        KRVNLog(this, "Not using Proxy for {}", tv->friendlyName().value_or("(null)"));
        std::string direct = url;
        const auto features = KRVNRendererServices::current()->features();
        if (isWorkaroundEnabled("NoHTTPS") && !(features && features->ROKU_SUPPORT()) && direct.rfind("https", 0) == 0)
            direct = "http" + direct.substr(5);
        // Held to the end of this branch only, because performFirstAction() below takes the lock
        // again.
        std::lock_guard lock(mutex_);
        URI_ = direct;
    }
    performFirstAction();
}

void KRVNPlaybackTask::playProxiedHLS(const std::string& url)
{
    // Used without a null check: playURL(), which calls this method and prepareHLSNativeProxy(),
    // has already made sure there is a model.
    const auto model = KRVNRendererMediaModel::current();
    const Item item = mediaItem();
    platform::NotificationCenter::defaultCenter().post(platform::Notification{
        kHLSStreamingVideoDetectedNotification, std::make_shared<std::string>(model->uri(item).value_or(""))});
    auto context = KRVNHLSClient::sharedClient().createContextWithPlaylistURL(url, device().get());
    context->setShouldResetForEachConnection(deviceFamily().resetsForEachConnection);
    // Recorded before it is opened, so that a replaced or stopped task can close it;
    // clearHLSContext() finds it by this id.
    keepHLSContext(context);
    // The type and profile now describe the stream the local server produces, not the playlist
    // playURL() found.
    model->setMainResourceContentType(item, context->didlContentType());
    model->setMainResourceDLNA_PN(item, context->protocolInfo());
    model->setMainResourceIsHLSProxy(item, true);
    context->openWithCompletionBlock([weak = std::weak_ptr(self()), context](auto&&...) {
        const auto task = weak.lock();
        if (!task || task->endIfReplaced("its HLS source opened")) return;
        const auto uri = task->serverURLWithPath({"hls", context->contextID()});
        if (!uri) return;
        {
            std::lock_guard lock(task->mutex_);
            task->URI_ = *uri;
        }
        KRVNLog(task.get(), "hls uri: {}", *uri);
        // Reading ahead starts before the first step, so data can be waiting when the television
        // connects.
        if (const auto reader = context->streamReader()) reader->prebuffer();
        const auto playlist = context->playlist();
        // A source without a playlist, or with a length that is not usable, is stored as 0.
        if (const auto model = KRVNRendererMediaModel::current())
            model->setMainResourceDuration(task->mediaItem(), playlist ? wholeSeconds(playlist->totalDuration()) : 0);
        task->performFirstAction();
    });
}

// Serves the playlist itself through the local server, for televisions that read HLS. Unlike
// playProxiedHLS() it keeps the HLS type and profile, and it puts off the first step until the
// source's length has been read.
void KRVNPlaybackTask::prepareHLSNativeProxy(const std::string& url)
{
    const auto model = KRVNRendererMediaModel::current();
    const Item item = mediaItem();
    auto context = KRVNHLSClient::sharedClient().createContextWithPlaylistURL(url, device().get());
    keepHLSContext(context);
    model->setMainResourceDLNA_PN(item, std::string(kHLSDLNAProfile));
    model->setMainResourceIsHLSProxy(item, false);
    model->setMainResourceContentType(item, std::string(kHLSContentType));
    context->openNativeHLS([weak = std::weak_ptr(self()), context](auto&&...) {
        const auto task = weak.lock();
        if (!task || task->endIfReplaced("its HLS source opened")) return;
        const auto uri = task->serverURLWithPath({"hls_native", context->contextID()});
        if (!uri) return;
        {
            std::lock_guard lock(task->mutex_);
            task->URI_ = *uri;
        }
        KRVNLog(task.get(), "natvive hls uri: {}", *uri);
        // The source's length as a player reads it: an ended media playlist's, or for a
        // master the one of the variant it lists first (loaded by the context, off the main
        // loop); a live or unreadable source has none (0).
        const auto load = [context](const std::string& url, std::function<void(KRVNHLSDurationReader::Playlist)> loaded) {
            context->loadPlaylistWithURL(url, [loaded = std::move(loaded)](auto playlist, auto&&) { loaded(playlist); });
        };
        // The first step waits for this callback, so the duration is in the model before SetURI
        // asks for the item's metadata.
        KRVNHLSDurationReader::readDuration(context->playlist(), load, [weak = std::weak_ptr(task)](double seconds) {
            const auto task = weak.lock();
            // A replaced task's loads were cancelled with its context: their length says nothing.
            if (!task || task->endIfReplaced("the length of its HLS source was read")) return;
            const int64_t whole = wholeSeconds(seconds);
            KRVNLog(task.get(), "native hls duration: {} s", whole);
            if (const auto model = KRVNRendererMediaModel::current())
                model->setMainResourceDuration(task->mediaItem(), whole);
            task->performFirstAction();
        });
    });
}

// Turns URI_ into the address of a proxy context for the item. Returns false after reporting the
// error when the services cannot make one, and the caller must then send nothing.
bool KRVNPlaybackTask::useProxy(int transportState)
{
    const auto mediaRenderer = renderer();
    if (mediaRenderer) mediaRenderer->setUsingProxy(true);
    const auto services = KRVNRendererServices::current();
    // The old connections are closed before the new context is made below, and the longer wait of
    // a proxy restart replaces the default delay before the first step.
    if (isWorkaroundEnabled("RestartProxyOnTransitioning") && transportState == KRVNRendererTransportStateTransitioning) {
        services->closeAllProxyConnections();
        std::lock_guard lock(mutex_);
        initialDelay_ = kProxyRestartDelay;
    }
    const auto proxied = services->createProxyContextForMediaItem(mediaItem(), device());
    if (!proxied) {
        KRVNLog(this, "ERROR: the item needs the media proxy, which could not serve it");
        reportError(TaskErrorKindContentUnreachable, 0, kContentUnreachableText);
        return false;
    }
    std::lock_guard lock(mutex_);
    // The task holds on to the context for as long as it plays through the proxy URL.
    proxyContext_ = proxied->context;
    URI_ = proxied->proxyURL;
    return true;
}

// ---------------------------------------------------------------------------------------
// Steps

void KRVNPlaybackTask::performFirstAction()
{
    KRVNLog(this, "Starting sequence");
    // Used by the prepared routes and by the fallback sequence, so both respect the delay set in
    // start() or useProxy().
    performNextActionAfterDelay(initialDelay());
}

// Takes the next step off the list now and sends it after the delay. currentAction_ keeps the step
// until the next call, which is what lets an error handler resend it. With no step left, the timer
// ends in allActionsSent() instead.
void KRVNPlaybackTask::performNextActionAfterDelay(double seconds)
{
    bool stepsLeft = false;
    {
        std::lock_guard lock(mutex_);
        if (!actionSequence_.empty()) {
            stepsLeft = true;
            currentAction_ = actionSequence_.front();
            // A stopped television needs a Play at the end. Stop, SetURI leaves SetURI, Play in
            // the list after this call.
            if (currentAction_ == ActionSequenceStep::Stop) actionSequence_.push_back(ActionSequenceStep::Play);
            actionSequence_.erase(actionSequence_.begin());
        }
    }
    if (stepsLeft) {
        performCurrentActionOnMainThreadAfterDelay(seconds);
        return;
    }
    stepTimer_.start(seconds, [weak = std::weak_ptr(self())] {
        if (const auto task = weak.lock()) task->allActionsSent();
    });
}

// Also sends a step again: it leaves the list alone, so the step in currentAction_ is repeated.
// The timer holds the task weakly and does not keep it alive.
void KRVNPlaybackTask::performCurrentActionOnMainThreadAfterDelay(double seconds)
{
    stepTimer_.start(seconds, [weak = std::weak_ptr(self())] {
        if (const auto task = weak.lock()) task->performCurrentAction();
    });
}

void KRVNPlaybackTask::performCurrentAction()
{
    // Replaced before its first step, the task has told the television nothing and ends
    // here; once under way, the answer to its next step ends it.
    if (!stepTaken_.exchange(true) && endIfReplaced("its first step was due")) return;
    performAction(currentAction());
}

// ended_ lets only the first caller through, so a Playing notification, a handover and a replaced
// task cannot each report an end.
void KRVNPlaybackTask::finishOnce()
{
    if (!ended_.exchange(true)) taskDidFinish();
}

// Returns true when the task is no longer valid, and the caller must then stop at once. It shares
// ended_ with finishOnce(), so handleTaskInvalid() runs only if no other path ended the task
// first.
bool KRVNPlaybackTask::endIfReplaced(const char* where)
{
    if (isValid()) return false;
    KRVNLog(this, "The task was replaced before {}; it ends without telling the television", where);
    if (!ended_.exchange(true)) handleTaskInvalid();
    return true;
}

// For televisions with their own driver, where no UPnP answer will come. The task ends without
// waiting for the Playing state.
void KRVNPlaybackTask::handOver(const std::string& driver)
{
    KRVNLog(this, "Playback handed to the {} driver; the task ends", driver);
    finishOnce();
}

// Sends one step. SetURI, Reset, Stop and the UPnP Play each end in a result hook that moves the
// task on; a driver's Play ends the task instead.
void KRVNPlaybackTask::performAction(const std::string& step)
{
    KRVNLog(this, "performAction {}", step);
    const auto mediaRenderer = renderer();
    const auto tv = device();
    const auto model = KRVNRendererMediaModel::current();
    if (!mediaRenderer || !tv || !model) {
        KRVNLog(this, "ERROR: the step {} has no renderer or media model; the task ends", step);
        finishOnce();
        return;
    }
    if (step == ActionSequenceStep::SetURI) {
        performSetURI(mediaRenderer, tv, model);
        return;
    }
    if (step == ActionSequenceStep::Stop) {
        countAction();
        mediaRenderer->stop(self());
        return;
    }
    if (step == ActionSequenceStep::Reset) {
        // Reset is a SetURI with an empty URI and no metadata. Its answer arrives in
        // onSetAVTransportURIResult(), which goes on to the next step.
        mediaRenderer->setAVTransportURI(self(), "", "");
        return;
    }
    if (step != ActionSequenceStep::Play) {
        // A step the program does not know (from a newer capabilities list): done at once.
        KRVNLog(this, "WARNING: unknown step \"{}\" in the action sequence; it is skipped", step);
        performNextActionAfterDelay(0);
        return;
    }
    performPlay(mediaRenderer, tv, model);
}

// Sends the prepared URI with metadata built from the model, or without any if the flags or a
// workaround say so. For the extra first step of InitWithMp4 it sends the logo film instead.
void KRVNPlaybackTask::performSetURI(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer,
                                     const std::shared_ptr<KRVNRendererDevice>& tv,
                                     const std::shared_ptr<KRVNRendererMediaModel>& model)
{
    const Item item = mediaItem();
    size_t remaining = 0;
    {
        std::lock_guard lock(mutex_);
        remaining = actionSequence_.size();
    }
    // The current step is already off the list. SetURI, SetURI, Play, Play leaves three steps at
    // the first SetURI, which sends the logo, and two at the second, which sends the item.
    if (isWorkaroundEnabled("InitWithMp4") &&
        mediaRenderer->state()->transportState() == KRVNRendererTransportStateNoMediaPresent && remaining == 3) {
        const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
        const auto logo = wrapper ? wrapper->movieLogoMediaItem() : nullptr;
        const std::string logoURI = logo ? model->uri(logo).value_or("") : "";
        const std::string logoMetadata = logo ? model->didlForURI(logo, logoURI, mediaRenderer.get()) : "";
        KRVNLog(this, "SETAV MP4 for ACRyan");
        mediaRenderer->setAVTransportURI(self(), logoURI, logoMetadata);
        return;
    }
    const std::string uri = URI().value_or("");
    // The renderer remembers the request, and _actionSequenceForCurrentState() of a later task
    // compares its current item with this one.
    mediaRenderer->setLastRequestedURI(uri);
    mediaRenderer->setLastRequestedMediaItem(item);
    const std::string contentType = model->mainResourceContentType(item).value_or(model->guessedContentType(item));
    std::optional<std::string> mappedType;
    std::optional<std::string> mappedFeatures;
    KRVNRendererCapabilitiesManager::defaultManager().getContentType(mappedType, mappedFeatures, contentType, *tv);
    // The capabilities list may replace the type and the profile for this television, but only as
    // a pair. Both must be stored before the metadata is built below.
    if (mappedType && mappedFeatures) {
        model->setMainResourceContentType(item, mappedType);
        model->setMainResourceDLNA_PN(item, mappedFeatures);
    }
    if (!(flags() & PlaybackTaskFlagNoMetadata) && !isWorkaroundEnabled("DontSendMetadata")) {
        // Set after the mapping above, so the wildcard wins for these families.
        if (rendererFamily().wildcardDLNAProfile) model->setMainResourceDLNA_PN(item, std::string("*"));
        const std::string rewritten = rewriteURI(uri);
        {
            std::lock_guard lock(mutex_);
            // Stored so that URI() returns what the television was really given. A resend rewrites
            // this text once more, and values already encoded are left alone then.
            URI_ = rewritten;
        }
        mediaRenderer->setAVTransportURI(self(), rewritten, model->didlForURI(item, rewritten, mediaRenderer.get()));
    } else {
        mediaRenderer->setAVTransportURI(self(), uri, "");
    }
}

// The first matching driver takes the playback and ends the task, even when the URI is missing or
// its feature is off. Only a television that matches none of them gets the UPnP Play action, whose
// answer arrives in onPlayResult().
void KRVNPlaybackTask::performPlay(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer,
                                   const std::shared_ptr<KRVNRendererDevice>& tv,
                                   const std::shared_ptr<KRVNRendererMediaModel>& model)
{
    // The television's own driver, or the UPnP Play action.
    const auto services = KRVNRendererServices::current();
    const auto features = services->features();
    const Text uri = URI();
    const std::string contentType = model->mainResourceContentType(mediaItem()).value_or("");
    const KRVNMediaRendererType type = tv->mrType();
    const auto app = deviceFamily().receiverApp;
    if (type == KRVNMediaRendererTypeChromecast) {
        if (features && features->CHROMECAST_SUPPORT() && uri) playOnCast(services, tv, *uri);
        handOver("Cast");
        return;
    }
    // The receiver app is tested before the relay, Roku and native app types, so a device that
    // matches both goes to its app's driver.
    if (app == KRVNReceiverFamily::ReceiverApp::LG) {
        if (uri) services->lgPlayMedia(*uri, contentType, tv);
        handOver("LG");
        return;
    }
    if (app == KRVNReceiverFamily::ReceiverApp::FireTV) {
        if (uri) services->fireTVPlayMedia(*uri, contentType, tv);
        handOver("Fire TV");
        return;
    }
    if (type == KRVNMediaRendererTypeRelay) {
        if (uri) services->oonPlayMedia(*uri, contentType, tv);
        handOver("relay");
        return;
    }
    if (type == KRVNMediaRendererTypeRoku) {
        if (features && features->ROKU_SUPPORT() && uri) playOnRoku(services, tv, *uri, contentType);
        handOver("Roku");
        return;
    }
    if (type == KRVNMediaRendererTypeNativeApp || app == KRVNReceiverFamily::ReceiverApp::Samsung) {
        if (features && features->SAMSUNGNATIVE_SUPPORT() && uri) playOnSamsung(services, tv, *uri, contentType);
        handOver("Samsung");
        return;
    }
    mediaRenderer->play(self());
}

void KRVNPlaybackTask::playOnCast(const std::shared_ptr<KRVNRendererServices>& services,
                                  const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri)
{
    std::string url = uri;
    if (url.find("mirror://") != std::string::npos)
        url = url.substr(0, url.find_first_of("?#")) + "?alias=" + rendererAlias().value_or("");
    services->chromecastPlayOnDevice(tv, url, "KorvaneTV", playbackOptions());
}

void KRVNPlaybackTask::playOnRoku(const std::shared_ptr<KRVNRendererServices>& services,
                                  const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                                  const std::string& contentType)
{
    if (schemeOf(uri) == "mirror") {
        // The callbacks in this method hold the services and the device, not the task, because
        // handOver() ends the task as soon as this method returns.
        openMirrorContextThen(services, tv, uri, {"mirror"}, [services, tv, contentType](const std::string& url) {
            KRVNLog(nullptr, "Roku hls context uri: {}", url);
            services->rokuPlayMedia(url, contentType, tv);
        });
        return;
    }
    KRVNLog(this, "Roku uri: {}", uri);
    const Options options = playbackOptions();
    if (options->disableRedirectFollower()) {
        // With no request made to the source, an unforced content type is passed as an empty text.
        services->rokuPlayMedia(uri, options->forcedContentType().value_or(""), tv);
        return;
    }
    auto redirects = KRVNRedirectFollower::initWithURL(uri);
    {
        std::lock_guard lock(mutex_);
        follower_ = redirects;
    }
    // Uses blocks instead of the task's delegate methods, which would start another round of URL
    // preparation. No failure block is given.
    redirects->resolveWithBlock(
        [services, tv](const std::shared_ptr<KRVNRedirectFollower>& found, const std::string& destination) {
            services->rokuPlayMedia(destination, found ? found->contentType().value_or("") : "", tv);
        },
        nullptr);
}

void KRVNPlaybackTask::playOnSamsung(const std::shared_ptr<KRVNRendererServices>& services,
                                     const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                                     const std::string& contentType)
{
    // Only a mirror source needs a context on the local server; any other URL goes to the driver
    // as it is.
    if (schemeOf(uri) != "mirror") {
        services->samsungPlayMedia(uri, contentType, tv);
        return;
    }
    openMirrorContextThen(services, tv, uri, {"mirror", "ws"}, [services, tv, contentType](const std::string& url) {
        KRVNLog(nullptr, "WS hls uri : {}", url);
        services->samsungPlayMedia(url, contentType, tv);
    });
}

// Opens a mirror context and passes its address on the local server to the given function. The
// address is the server URL, the route and the context id, so the route "mirror", "ws" gives
// "/mirror/ws/" and the id.
void KRVNPlaybackTask::openMirrorContextThen(const std::shared_ptr<KRVNRendererServices>& services,
                                             const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                                             const std::vector<std::string>& route,
                                             std::function<void(const std::string& url)> play)
{
    clearHLSContext();
    auto context = KRVNHLSClient::sharedClient().createContextWithPlaylistURL(uri, tv.get());
    // Also closes the earlier mirror contexts, so the session streams through this one alone.
    keepMirrorContext(context);
    // Captures the context and services directly, so the playback can still start after the task
    // has ended. Without a server URL nothing is played.
    context->openWithCompletionBlock([services, context, route, play = std::move(play)](auto&&...) {
        const auto serverURL = services->httpServerURL();
        if (!serverURL) return;
        std::vector<std::string> components = route;
        components.push_back(context->contextID());
        play(appendPathComponents(*serverURL, components));
    });
}

// Percent-encodes the query values of a URL before it goes into the metadata. Each value is
// decoded, and where its decoded form stands in the text it is replaced by the encoded one:
// "?u=a/b" becomes "?u=a%2Fb". An already encoded "?u=a%2Fb" does not contain "a/b" and so stays
// as it is.
std::string KRVNPlaybackTask::rewriteURI(const Text& uri)
{
    if (!uri) return "";
    const std::string& text = *uri;
    // A text that is no URL (spaces, no scheme) or has no query stays as it is.
    if (schemeOf(text).empty() || text.find_first_of(" \"<>\\^`{|}") != std::string::npos) return text;
    const size_t question = text.find('?');
    if (question == std::string::npos) return text;
    const size_t hash = text.find('#', question);
    // The fragment is no part of the query; without one the query runs to the end of the text.
    const std::string query = text.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
    std::string result = text;
    size_t start = 0;
    // Walks over a copy of the query, so the replacements in result do not shift the positions. A
    // trailing "&" gives one last empty pair, which has no "=" and is skipped.
    while (start <= query.size()) {
        const size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            const std::string value = percentDecode(pair.substr(equals + 1));
            // An empty value is skipped, as there is nothing to search for.
            if (!value.empty()) result = platform::AsciiText::replacingAll(result, value, percentEncodeQueryValue(value));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Results

void KRVNPlaybackTask::onSetAVTransportURIResult()
{
    stopActionResponseTimer();
    // Also reached after a Reset step, which is sent as a SetURI.
    performNextActionAfterDelay(kStepDelay);
}

void KRVNPlaybackTask::onStopResult()
{
    stopActionResponseTimer();
    performNextActionAfterDelay(kStepDelay);
}

void KRVNPlaybackTask::onPlayResult()
{
    // The UPnP Play has been accepted, but the task goes on until the television reports that it
    // is playing. Any steps still in the list are not sent.
    allActionsSent();
}

void KRVNPlaybackTask::allActionsSent()
{
    // The watch is in place before actionsSent() tells the manager, so a change to Playing in
    // between is not lost. The handler runs on the thread that posts the notification and holds
    // the task weakly.
    auto watch = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaRenderer::kDeviceStateChangedNotification,
        [weak = std::weak_ptr(self())](const platform::Notification& notification) {
            if (const auto task = weak.lock()) task->didReceiveNotification(notification);
        },
        platform::NotificationCenter::Delivery::PostingThread);
    // An earlier watch ends outside the lock: its end waits for a handler still running,
    // and that handler takes the lock.
    platform::NotificationCenter::Registration earlier;
    {
        std::lock_guard lock(mutex_);
        earlier = std::exchange(stateWatch_, std::move(watch));
    }
    earlier.reset();
    actionsSent();
}

// Ends the task once its television plays. The tests run in a fixed order: an ended task ignores
// everything, a replaced one ends at the first notification it sees, and only then does it matter
// whose state has changed.
void KRVNPlaybackTask::didReceiveNotification(const platform::Notification& notification)
{
    if (ended_.load()) return;
    if (!isValid()) {
        ended_.store(true);
        handleTaskInvalid();
        return;
    }
    if (notification.name != KRVNMediaRenderer::kDeviceStateChangedNotification) return;
    const auto mediaRenderer = renderer();
    // Every renderer posts under the same name, so the address tells this task's television from
    // the others.
    if (!mediaRenderer || notification.object.get() != static_cast<void*>(mediaRenderer.get())) return;
    const auto state = mediaRenderer->state();
    const auto transportState = state->transportState();
    // With this workaround a stopped transport also counts as success.
    if (transportState == KRVNRendererTransportStatePlaying ||
        (transportState == KRVNRendererTransportStateStopped && isWorkaroundEnabled("XBMCPictureDisplayBug"))) {
        finishOnce();
    }
    const auto status = state->transportStatus();
    // After an error or the end of the media nobody reads the stream any more, so its context is
    // closed.
    if (status == KRVNRendererTransportStatusErrorOccurred || status == KRVNRendererTransportStatusMediaEnd)
        clearHLSContext();
}

void KRVNPlaybackTask::clearHLSContext()
{
    std::string id;
    {
        std::lock_guard lock(mutex_);
        // Taking the id out under the lock means that two callers at the same time close the
        // context only once. The close itself runs without the lock.
        id = std::exchange(hlsContextId_, std::string());
    }
    if (!id.empty()) KRVNHLSClient::sharedClient().closeContextWithID(id);
}

std::string KRVNPlaybackTask::mirrorContextId() const
{
    std::lock_guard lock(mutex_);
    return mirrorContextId_;
}

// Records the context for a later close, unless closeStreamContexts() has already run; then it is
// closed here, since no one would come back for it.
void KRVNPlaybackTask::keepHLSContext(const std::shared_ptr<KRVNHLSClientContext>& context)
{
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        closed = hlsClosed_;
        if (!closed) hlsContextId_ = context->contextID();
    }
    if (closed) {
        KRVNLog(this, "The task was replaced or stopped; its new stream context {} is closed at once", context->contextID());
        KRVNHLSClient::sharedClient().closeContextWithID(context->contextID());
    }
}

void KRVNPlaybackTask::keepMirrorContext(const std::shared_ptr<KRVNHLSClientContext>& context)
{
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        closed = mirrorClosed_;
        // Kept for retryMirrorWithTelevisionsMIMEType(), which changes the content type this same
        // context serves.
        mirrorContext_ = context;
        if (!closed) mirrorContextId_ = context->contextID();
    }
    if (closed) {
        KRVNLog(this, "The task was replaced; its new mirror stream context {} is closed at once", context->contextID());
        KRVNHLSClient::sharedClient().closeContextWithID(context->contextID());
        return;
    }
    // The session streams through this context from now on: the ones opened for it before
    // (by this task, by a task it replaced, by the renderer of the television's old address)
    // close with their connections, so that no reader of an old one pulls beside it.
    if (const size_t closedEarlier = KRVNHLSClient::sharedClient().closeMirrorContexts(context->contextID())) {
        KRVNLog(this, "{} earlier mirror stream context(s) closed: the session streams through {}", closedEarlier,
                context->contextID());
    }
    KRVNRendererServices::current()->playbackStartsAfresh();
}

void KRVNPlaybackTask::closeStreamContexts(bool mirrorToo)
{
    std::string mirror;
    {
        // The closed flags and the ids change under one lock. A context made at the same moment is
        // therefore either recorded in time to be closed below, or its keep method sees the flag
        // and closes it.
        std::lock_guard lock(mutex_);
        hlsClosed_ = true;
        if (mirrorToo) {
            mirrorClosed_ = true;
            mirror = std::exchange(mirrorContextId_, std::string());
        }
    }
    clearHLSContext();
    if (!mirror.empty()) KRVNHLSClient::sharedClient().closeContextWithID(mirror);
}

// ---------------------------------------------------------------------------------------
// Errors

void KRVNPlaybackTask::handleError(int code, const std::string& description)
{
    stopActionResponseTimer();
    // A refused MIME type gets one try with a type from the television's own list before the
    // general handling below, since resending the same type would be refused again.
    if (code == kIllegalMIMETypeError && retryMirrorWithTelevisionsMIMEType()) return;
    bool stepsLeft = false;
    {
        std::lock_guard lock(mutex_);
        stepsLeft = !actionSequence_.empty();
    }
    // For these LG televisions an error does not stop the sequence: the failed step is passed over
    // and the next one follows shortly.
    if (rendererFamily().lgDLNASteps && stepsLeft) {
        performNextActionAfterDelay(kQuickStepDelay);
        return;
    }
    const auto mediaRenderer = renderer();
    // The renderer carries this mark once the resends are used up, see
    // retryActionAfterErrorCode(). The error then goes straight to the response handling, without
    // another resend.
    if (mediaRenderer && mediaRenderer->isStopRetry()) {
        mediaRenderer->setRetryFlag(false);
        handleActionResponseError(code, description);
        return;
    }
    if (!retryActionAfterErrorCode(code, description)) handleActionResponseError(code, description);
}

// Looks in the television's protocol list for an MPEG-TS type it accepts over HTTP. Entries that
// are not texts, have fewer than three colons or use another protocol are passed over.
KRVNPlaybackTask::Text KRVNPlaybackTask::mpegTSMIMETypeFromSinks(const nlohmann::json& sinks)
{
    if (!sinks.is_array()) return std::nullopt;
    // The wanted types form the outer loop, so their order decides and not that of the
    // television's list: with "video/mp2t" listed before "video/mpeg", the result is still
    // "video/mpeg".
    for (const char* wanted : {"video/mpeg", "video/mp2t", "video/MP2T"}) {
        for (const auto& sink : sinks) {
            if (!sink.is_string()) continue;
            // protocol:network:contentFormat:additionalInfo
            const std::string entry = sink.get<std::string>();
            const size_t first = entry.find(':');
            // A missing colon is carried along as npos, so testing the third one covers all three.
            // In "http-get:*:video/mpeg:*" they stand at 8, 10 and 21, and the type is the 10
            // characters from 11.
            const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
            const size_t third = second == std::string::npos ? second : entry.find(':', second + 1);
            if (third == std::string::npos || entry.compare(0, first, "http-get") != 0) continue;
            if (entry.compare(second + 1, third - second - 1, wanted) == 0) return std::string(wanted);
        }
    }
    return std::nullopt;
}

// Returns true when SetURI has been scheduled again with another MIME type, and false when the
// caller has to handle the error as usual.
bool KRVNPlaybackTask::retryMirrorWithTelevisionsMIMEType()
{
    std::shared_ptr<KRVNHLSClientContext> context;
    {
        std::lock_guard lock(mutex_);
        // Applies once per task, only to a mirror stream and only when SetURI was the refused
        // step. The mark is set before the list is searched, so a failed search is not repeated
        // either.
        if (mirrorMIMETypeRetried_ || !mirrorContext_ || currentAction_ != ActionSequenceStep::SetURI) return false;
        mirrorMIMETypeRetried_ = true;
        context = mirrorContext_;
    }
    const auto tv = device();
    const auto model = KRVNRendererMediaModel::current();
    const Text type = tv ? mpegTSMIMETypeFromSinks(tv->protocolInfo()) : std::nullopt;
    const std::string refused = model ? model->mainResourceContentType(mediaItem()).value_or("") : "";
    if (!type || !model) {
        KRVNLog(this, "The television refused the MIME type {} of the mirror stream (714) and lists no MPEG-TS type of its own",
                refused);
        return false;
    }
    KRVNLog(this, "The television refused the MIME type {} of the mirror stream (714); offering it as {}, from its own list",
            refused, *type);
    // No fixed DLNA profile: those of these types describe MPEG-2 video, not this H.264 stream.
    model->setMainResourceContentType(mediaItem(), type);
    model->setMainResourceDLNA_PN(mediaItem(), std::string("*"));
    // The served type has to match the one announced in the metadata, so the context is changed
    // along with the model.
    context->setHttpContentType(*type);
    // currentAction_ still holds SetURI, so performSetURI() runs again and builds new metadata
    // from the model.
    performCurrentActionOnMainThreadAfterDelay(0);
    return true;
}

// Schedules the current step again and returns true, or returns false once the limit is reached.
// The count covers all steps of the task together and starts anew only with the fallback sequence.
bool KRVNPlaybackTask::retryActionAfterErrorCode(int code, const std::string& description)
{
    int64_t raised = 0;
    {
        std::lock_guard lock(mutex_);
        raised = ++actionResendCounter_;
    }
    const auto mediaRenderer = renderer();
    // The limit counts resends, not errors: if it were 3, the first three errors would each lead
    // to a resend and the fourth would return false.
    if (raised - 1 >= kMaxResends) {
        if (mediaRenderer) {
            mediaRenderer->setRetryFlag(false);
            mediaRenderer->setStopRetry(true);
        }
        return false;
    }
    if (mediaRenderer) mediaRenderer->setRetryFlag(true);
    const auto tv = device();
    // A locked transport may be waiting for someone to allow the connection on the television. The
    // notification lets the app ask for that while the resends go on.
    if (code == 705 && mediaRenderer && tv && deviceFamily().asksToAllowConnection) {
        std::string name = tv->friendlyName().value_or("");
        if (name.empty()) name = "Transport is locked,Allow connection";
        platform::NotificationCenter::defaultCenter().post(platform::Notification{
            KRVNTaskManager::kUnauthorizedDeviceNotification, shared_from_this(),
            nlohmann::json{{"ErrorCode", 705}, {"DeviceFriendlyName", name}, {"DeviceProductCap", tv->productCap().value_or("")}}});
        KRVNLog(this, "Received 705 - Transport is locked!!!");
    }
    KRVNLog(this, "Error while sending action: {}; ({} - {}) retrying... ({})", currentAction(), code, description, raised);
    performCurrentActionOnMainThreadAfterDelay(kResendDelay);
    return true;
}

void KRVNPlaybackTask::handleActionResponseError(int code, const std::string& description)
{
    stopActionResponseTimer();
    // As in handleError(), the sequence simply goes on for these televisions; with no step left,
    // performNextActionAfterDelay() finishes the sending.
    if (rendererFamily().lgDLNASteps) {
        performNextActionAfterDelay(kQuickStepDelay);
        return;
    }
    switch (code) {
    case 701:
        // With steps left, the refused one is skipped; with none left, the fallback sequence
        // starts. The error is reported only if that fallback has already been used.
        if (!_continueOrStartFallbackSequence()) KRVNMediaRendererTask::handleActionResponseError(code, description);
        return;
    case 705:
        // Resends come first, then the reset sequence, and only when both are used up is the error
        // reported, with a text that names the lock.
        if (retryActionAfterErrorCode(code, description)) return;
        if (_startFallbackSequence()) return;
        KRVNMediaRendererTask::handleActionResponseError(code, kTransportLockedText);
        return;
    case 716:
        KRVNMediaRendererTask::handleActionResponseError(code, kResourceNotFoundText);
        return;
    case 718:
        if (isWorkaroundEnabled("CurrentlyInUse")) {
            // Asked once per task: the answer's logo SetURI may meet 718 again, which must
            // not start another round of questions and alerts.
            if (inUseChecked_.exchange(true)) {
                KRVNLog(this, "WARNING: the television is still in use (718); already reported");
                return;
            }
            // The answer arrives in onGetTransportInfoResult(), which loads the logo if the
            // television has stopped. The error is reported without waiting for it.
            if (const auto mediaRenderer = renderer()) mediaRenderer->getTransportInfo(self());
            KRVNMediaRendererTask::handleError(718, kCurrentlyInUseText);
            return;
        }
        break;
    default:
        break;
    }
    KRVNMediaRendererTask::handleActionResponseError(code, description);
}

void KRVNPlaybackTask::handleActionResponseError(int code, const std::string& description, bool sendLog)
{
    (void)sendLog;
    // Goes straight to the base class, past the resends and the fallback of the overload above.
    KRVNMediaRendererTask::handleActionResponseError(code, description);
}

// Replaces whatever steps remain with the reset sequence and starts it. This happens at most once
// per task, so a fallback that fails cannot start itself again; false tells the caller to report
// the error.
bool KRVNPlaybackTask::_startFallbackSequence()
{
    {
        std::lock_guard lock(mutex_);
        if (fallbackSequenceRunning_) return false;
        fallbackSequenceRunning_ = true;
        // The new sequence gets its full number of resends.
        actionResendCounter_ = 0;
    }
    const Steps steps = resetSequence();
    {
        std::lock_guard lock(mutex_);
        actionSequence_ = steps;
    }
    KRVNLog(this, "Starting the fallback sequence: ({})", fmt::join(steps, ", "));
    performFirstAction();
    return true;
}

// Goes on with the next step if there is one, otherwise starts the fallback sequence. Returns
// false only when the fallback has already run.
bool KRVNPlaybackTask::_continueOrStartFallbackSequence()
{
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = actionSequence_.empty();
    }
    if (empty && !rendererFamily().lgDLNASteps) return _startFallbackSequence();
    performNextActionAfterDelay(kQuickStepDelay);
    return true;
}

// Answers the question asked after error 718. A stopped television is given the logo item, or an
// empty URI if there is no logo; in any other state nothing is sent.
void KRVNPlaybackTask::onGetTransportInfoResult(const std::string& state, const std::string&, int64_t)
{
    KRVNLog(this, "onGetTransportInfoResult: {}", state);
    stopActionResponseTimer();
    if (state != "STOPPED") return;
    const auto mediaRenderer = renderer();
    const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
    const auto logo = wrapper ? wrapper->logoMediaItem() : nullptr;
    const auto model = KRVNRendererMediaModel::current();
    if (!mediaRenderer) return;
    const std::string logoURI = logo && model ? model->uri(logo).value_or("") : "";
    const std::string logoMetadata = logo && model ? model->didlForURI(logo, logoURI, mediaRenderer.get()) : "";
    mediaRenderer->setAVTransportURI(self(), logoURI, logoMetadata);
}

void KRVNPlaybackTask::handleTimeout()
{
    // The runtime's time-out is ignored for these televisions and the response timer keeps
    // running; its end moves the sequence on in actionResponseTimeout().
    if (rendererFamily().lgDLNASteps) return;
    KRVNMediaRendererTask::handleTimeout();
}

void KRVNPlaybackTask::actionResponseTimeout()
{
    if (rendererFamily().lgDLNASteps) {
        // Silence counts as an answer here, so the next step follows instead of an error.
        performNextActionAfterDelay(kQuickStepDelay);
        return;
    }
    KRVNMediaRendererTask::actionResponseTimeout();
}

void KRVNPlaybackTask::startActionResponseTimer(double seconds)
{
    // setNextAction() arrives here through the virtual call, so these televisions get one fixed
    // timeout for every action in place of the action's own.
    KRVNMediaRendererTask::startActionResponseTimer(rendererFamily().lgDLNASteps ? kLGDLNAResponseTimeout : seconds);
}
