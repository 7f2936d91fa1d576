/*
 * Turns receiver status texts into a single join of the chosen application, and media statuses
 * into a polling loop. An incoming RECEIVER_STATUS is merged into the stored status; once it
 * yields a transport, join() opens the connection to it, readdresses the media channel and asks
 * for the media status. From then on each PLAYING status can arm a timer whose request brings the
 * next status. The mutex guards the delegate, application id, status, transport and launch flag,
 * and is released before delegates or the connection are called. The application id has to be set
 * before a status can match.
 */
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverController.h"

#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverControllerDelegate.h"
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCJsonValues.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"

#include <random>

using Values = OCJsonValues;

namespace {

// Members that are absent leave their optional empty, and an element that is not an object yields
// nothing, so the caller skips it.
std::optional<OCMediaReceiverApplication> applicationFrom(const nlohmann::json& element)
{
    if (!element.is_object()) {
        return std::nullopt;
    }
    OCMediaReceiverApplication application;
    application.appId = Values::text(Values::member(element, "appId"));
    application.displayName = Values::text(Values::member(element, "displayName"));
    if (const auto* namespaces = Values::member(element, "namespaces")) {
        application.namespaces = *namespaces;
    }
    application.statusText = Values::text(Values::member(element, "statusText"));
    application.transportId = Values::text(Values::member(element, "transportId"));
    return application;
}

// The first application with that id, marked ready to cast.
OCMediaReceiverApplication* chooseApplication(OCMediaReceiverStatus& status, const std::string& appId)
{
    // Writes into the status passed in and returns a pointer into its application list, so the
    // caller must hold the mutex for as long as it uses the result and must not change the list
    // meanwhile. An entry without an appId never matches.
    for (auto& application : status.applications) {
        if (application.appId == appId) {
            application.statusText = OCDefaultMediaReceiverController::kReadyToCast;
            return &application;
        }
    }
    return nullptr;
}

} // namespace

std::shared_ptr<OCDefaultMediaReceiverController> OCDefaultMediaReceiverController::init()
{
    return initWithNamespace(OCNamespaces::kReceiver);
}

std::shared_ptr<OCDefaultMediaReceiverController>
OCDefaultMediaReceiverController::initWithNamespace(const std::string& protocolNamespace)
{
    // The constructor is private, which rules out make_shared. The weak self reference and the
    // media channel's delegate need an owning shared_ptr, so they are set here and not in the
    // constructor.
    std::shared_ptr<OCDefaultMediaReceiverController> controller(new OCDefaultMediaReceiverController(protocolNamespace));
    controller->self_ = controller;
    controller->mediaChannel_->setDelegate(std::static_pointer_cast<OCMediaControlChannelDelegate>(controller));
    return controller;
}

OCDefaultMediaReceiverController::OCDefaultMediaReceiverController(const std::string& protocolNamespace)
    : OCCastChannel(protocolNamespace)
    , senderId_(generateSenderId())
    , mediaChannel_(std::make_shared<OCMediaControlChannel>())
{
}

std::shared_ptr<OCDefaultMediaReceiverControllerDelegate> OCDefaultMediaReceiverController::delegate() const
{
    // This mutex is the class's own, separate from the private one in the base channel. Callers
    // get a strong reference and use it after the lock is gone, so a delegate may call back into
    // the accessors.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OCDefaultMediaReceiverController::setDelegate(std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::string OCDefaultMediaReceiverController::chromecastAppID() const
{
    std::lock_guard lock(mutex_);
    return chromecastAppID_;
}

void OCDefaultMediaReceiverController::setChromecastAppID(std::string value)
{
    // Does not search the stored applications again or join; the new id counts from the next
    // RECEIVER_STATUS or the next call of mediaReceiverApplication().
    std::lock_guard lock(mutex_);
    chromecastAppID_ = std::move(value);
}

std::optional<std::string> OCDefaultMediaReceiverController::transportId() const
{
    std::lock_guard lock(mutex_);
    return transportId_;
}

bool OCDefaultMediaReceiverController::applicationHasLaunched() const
{
    std::lock_guard lock(mutex_);
    return applicationHasLaunched_;
}

OCMediaReceiverStatus OCDefaultMediaReceiverController::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<OCMediaReceiverApplication> OCDefaultMediaReceiverController::mediaReceiverApplication()
{
    std::lock_guard lock(mutex_);
    // The search also sets the status text in the stored entry, which is why this getter is not
    // const. The caller receives a copy, since the pointer is valid only under the lock.
    const auto* chosen = chooseApplication(status_, chromecastAppID_);
    return chosen ? std::optional(*chosen) : std::nullopt;
}

std::string OCDefaultMediaReceiverController::generateSenderId()
{
    // One engine per thread, seeded once, so concurrent calls need no lock. The remainder bounds
    // the number: a draw of 100000 gives "sender-1".
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> draw;
    return "sender-" + std::to_string(draw(engine) % 99999);
}

void OCDefaultMediaReceiverController::didReceiveTextMessage(const std::string& text)
{
    const auto message = Values::parseObject(text);
    if (!message) {
        return;
    }
    const std::string type = Values::text(Values::member(*message, "type")).value_or("");
    bool ready = false;
    if (type == "RECEIVER_STATUS") {
        ready = readReceiverStatus(*message);
    } else if (type == "LAUNCH_ERROR") {
        const auto* reason = Values::member(*message, "reason");
        if (const auto delegate = this->delegate()) {
            delegate->applicationFailedToLaunchWithError(reason ? *reason : nlohmann::json());
        }
    }
    bool joining = false;
    // The flag is tested and set under one lock, so later statuses do not join again. Without a
    // connection or a transport it stays false, and a later status can still join. join() runs
    // after the lock is released because it takes the same mutex through transportId().
    if (ready && deviceManager()) {
        std::lock_guard lock(mutex_);
        joining = !applicationHasLaunched_ && transportId_.has_value();
        applicationHasLaunched_ = applicationHasLaunched_ || joining;
    }
    if (joining) {
        join();
    }
}

bool OCDefaultMediaReceiverController::readReceiverStatus(const nlohmann::json& message)
{
    const auto* status = Values::member(message, "status");
    OCMediaReceiverStatus reported;
    {
        // Flags and volume missing from the message keep their former values, while an
        // applications array replaces the whole list, even when it is empty.
        std::lock_guard lock(mutex_);
        if (const auto value = Values::boolean(Values::member(status, "isActiveInput"))) {
            status_.isActiveInput = *value;
        }
        if (const auto value = Values::boolean(Values::member(status, "isStandBy"))) {
            status_.isStandBy = *value;
        }
        const auto* volume = Values::member(status, "volume");
        if (const auto level = Values::number(Values::member(volume, "level"))) {
            status_.volumeLevel = Values::toFloat(*level);
        }
        if (const auto muted = Values::boolean(Values::member(volume, "muted"))) {
            status_.volumeMuted = *muted;
        }
        if (const auto* applications = Values::member(status, "applications"); applications && applications->is_array()) {
            status_.applications.clear();
            for (const auto& element : *applications) {
                if (auto application = applicationFrom(element)) {
                    status_.applications.push_back(std::move(*application));
                }
            }
        }
        const auto* chosen = chooseApplication(status_, chromecastAppID_);
        // The merged values stay stored, but the delegate is not told and the former transport id
        // is kept.
        if (!chosen) {
            return false;
        }
        // While the receiver stands by, the application's transport is not taken.
        if (!status_.isStandBy) {
            // An application listed without a transport id empties the stored one, which holds
            // back joining until a later status brings one.
            transportId_ = chosen->transportId;
        }
        // Copied under the lock so that the delegate can be called without it.
        reported = status_;
    }
    if (const auto delegate = this->delegate()) {
        delegate->mediaReceiverControllerStatusDidUpdate(*this, reported);
    }
    return true;
}

void OCDefaultMediaReceiverController::join()
{
    const auto manager = deviceManager();
    const auto transport = transportId();
    if (!manager || !transport) {
        return;
    }
    // The order matters: a Cast application takes messages from a sender only after CONNECT has
    // opened the connection under that sender id. The media channel gets the same pair of ids
    // before it is added, and the status request comes last because it travels over that channel.
    manager->sendTextMessage(R"({"type":"CONNECT"})", OCNamespaces::kConnection, senderId_, *transport);
    mediaChannel_->setSourceId(senderId_);
    mediaChannel_->setDestinationId(*transport);
    manager->addChannel(mediaChannel_);
    if (const auto delegate = this->delegate()) {
        delegate->applicationDidLaunchSuccessfully();
    }
    requestMediaStatus();
}

void OCDefaultMediaReceiverController::mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel& channel,
                                                                                      int64_t sessionID)
{
    (void)channel;
    if (const auto delegate = this->delegate()) {
        delegate->mediaDidLoadSuccessfully(sessionID);
    }
}

void OCDefaultMediaReceiverController::mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel)
{
    const auto status = channel.mediaStatus();
    if (!status) {
        return;
    }
    if (const auto delegate = this->delegate()) {
        delegate->mediaReceiverControllerMediaStatusDidUpdate(*this, status);
    }
    // The state is stored before the armed check so that a pending timer sees it. If PLAYING arms
    // the timer at 0 s and a pause is reported at 0.4 s, the timer fires at 1 s and asks for
    // nothing.
    lastPlayerState_ = status->playerState();
    if (lastPlayerState_ != OCMediaStatus::kPlayerStatePlaying || statusTimerArmed_) {
        return;
    }
    if (const auto manager = deviceManager()) {
        statusTimerArmed_ = true;
        // The weak capture lets the controller be destroyed while the timer is pending; the work
        // then does nothing.
        manager->executeWorkAfter(kStatusInterval, [weak = self_] {
            if (const auto controller = weak.lock()) {
                controller->statusTimerFired();
            }
        });
    }
}

void OCDefaultMediaReceiverController::statusTimerFired()
{
    // Cleared before the request, so that the PLAYING status answering it can arm the next timer.
    statusTimerArmed_ = false;
    if (lastPlayerState_ == OCMediaStatus::kPlayerStatePlaying) {
        requestMediaStatus();
    }
}

void OCDefaultMediaReceiverController::play()
{
    // Like the other forwards, this does not check that the application has been joined; the
    // channel pointer itself is set at construction and never changes.
    mediaChannel_->play();
}

void OCDefaultMediaReceiverController::pause()
{
    mediaChannel_->pause();
}

void OCDefaultMediaReceiverController::stop()
{
    mediaChannel_->sendStop();
    mediaChannel_->stop();
}

void OCDefaultMediaReceiverController::seekToPosition(double seconds)
{
    mediaChannel_->seekToTimeInterval(seconds);
}

void OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url, const std::string& contentType,
                                                        bool autoplay)
{
    mediaChannel_->loadMedia(OCMediaInformation(url, 2, contentType, nullptr, 0, nullptr), autoplay);
}

void OCDefaultMediaReceiverController::setVolume(float level)
{
    // The stored receiver volume is not touched here; it changes only when a RECEIVER_STATUS
    // reports a level.
    mediaChannel_->setStreamVolume(level);
}

void OCDefaultMediaReceiverController::mute(bool muted)
{
    mediaChannel_->setStreamMuted(muted);
}

void OCDefaultMediaReceiverController::sendAppDetails(const nlohmann::json& details)
{
    mediaChannel_->sendAppDetails(details);
}

void OCDefaultMediaReceiverController::requestMediaStatus()
{
    mediaChannel_->requestStatus();
}

void OCDefaultMediaReceiverController::requestMediaStatus(std::shared_ptr<const OCMediaStatus> status)
{
    mediaChannel_->requestStatusForID(std::move(status));
}
