/*
 * Answers the frames a fake receiver hands over as a scripted Cast application would. Launch and
 * stop requests switch it between running and not, and media requests, heeded while it runs, drive
 * the player state that status messages report. Frames are handled on the fake's thread while
 * tests call in from their own, so one mutex guards the changing state; messages are built under
 * it and sent after it is released.
 */
#include "tests/fakes/FakeCastReceiverApp.h"

namespace tavtest {

namespace {

const char* kReceiver = "urn:x-cast:com.google.cast.receiver";
const char* kMedia = "urn:x-cast:com.google.cast.media";

} // namespace

FakeCastReceiverApp::FakeCastReceiverApp(FakeCastReceiver& receiver, Options options)
    : receiver_(receiver)
    , options_(std::move(options))
{
    receiver_.setResponder([this](FakeCastReceiver& fake, const FakeCastReceiver::Frame& frame) { handle(fake, frame); });
}

FakeCastReceiverApp::~FakeCastReceiverApp()
{
    // The responder captured this, so it must be gone before the members are. The receiver
    // therefore has to outlive this object.
    receiver_.setResponder(nullptr);
}

bool FakeCastReceiverApp::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

std::string FakeCastReceiverApp::playerState() const
{
    std::lock_guard lock(mutex_);
    return playerState_;
}

std::string FakeCastReceiverApp::loadedContentId() const
{
    std::lock_guard lock(mutex_);
    return contentId_;
}

// Reads running_ without locking, so the caller must hold mutex_, which is not recursive. A
// stopped application is reported by an empty applications list.
nlohmann::json FakeCastReceiverApp::receiverStatus(const nlohmann::json& requestId) const
{
    nlohmann::json applications = nlohmann::json::array();
    if (running_) {
        applications.push_back({{"appId", options_.appId},
                                {"displayName", "Receiver"},
                                {"namespaces", {{{"name", kMedia}}}},
                                {"sessionId", "session-1"},
                                {"statusText", "Ready"},
                                {"transportId", options_.transportId}});
    }
    return {{"type", "RECEIVER_STATUS"},
            {"requestId", requestId},
            {"status",
             {{"applications", applications},
              {"isActiveInput", true},
              {"isStandBy", false},
              {"volume", {{"level", 1.0}, {"muted", false}}}}}};
}

// Needs mutex_ held, like receiverStatus. The media part is left out until a LOAD has named some
// content, and the duration unless it is above 0.
nlohmann::json FakeCastReceiverApp::mediaStatus(const nlohmann::json& requestId, const std::string& idleReason) const
{
    nlohmann::json entry = {{"mediaSessionId", session_},
                            {"playbackRate", 1},
                            {"playerState", playerState_},
                            {"currentTime", 0},
                            {"supportedMediaCommands", 15},
                            {"volume", {{"level", 1.0}, {"muted", false}}}};
    if (!contentId_.empty()) {
        entry["media"] = {{"contentId", contentId_}, {"streamType", "BUFFERED"}, {"contentType", "video/mp4"}};
        if (options_.duration > 0) {
            entry["media"]["duration"] = options_.duration;
        }
    }
    if (!idleReason.empty()) {
        entry["idleReason"] = idleReason;
    }
    return {{"type", "MEDIA_STATUS"}, {"requestId", requestId}, {"status", {entry}}};
}

// The state stays for later answers: after broadcast("IDLE", "FINISHED") a GET_STATUS reports
// IDLE, but without the reason. The destination is "*" until a sender has spoken on the media
// namespace of the running application.
void FakeCastReceiverApp::broadcast(const std::string& playerState, const std::string& idleReason)
{
    nlohmann::json message;
    std::string sender;
    {
        std::lock_guard lock(mutex_);
        playerState_ = playerState;
        message = mediaStatus(0, idleReason);
        sender = senderId_.empty() ? "*" : senderId_;
    }
    receiver_.send(kMedia, message, options_.transportId, sender);
}

void FakeCastReceiverApp::handle(FakeCastReceiver& fake, const FakeCastReceiver::Frame& frame)
{
    const auto message = frame.json();
    const std::string type = frame.type();
    const nlohmann::json requestId = message.is_object() && message.contains("requestId") ? message["requestId"] : nlohmann::json(0);
    std::optional<nlohmann::json> answer;
    std::string answerNamespace = kMedia;
    // Called before the mutex is taken, so the callback may use running() or broadcast() without
    // deadlock; the answer waits until it returns.
    if (frame.ns == kMedia && type == "LOAD" && options_.onLoad && running()) {
        options_.onLoad(message["media"].value("contentId", ""));
    }
    {
        std::lock_guard lock(mutex_);
        if (frame.ns == kReceiver) {
            answerNamespace = kReceiver;
            // A LAUNCH for another appId matches no branch and so gets no answer.
            if (type == "LAUNCH" && message.value("appId", "") == options_.appId) {
                running_ = true;
                answer = receiverStatus(requestId);
            } else if (type == "STOP") {
                // contentId_ and session_ are kept, so loadedContentId() still names the last
                // content after the application has stopped.
                running_ = false;
                playerState_ = "IDLE";
                answer = receiverStatus(requestId);
            } else if (type == "GET_STATUS") {
                answer = receiverStatus(requestId);
            }
        } else if (frame.ns == kMedia && running_) {
            senderId_ = frame.sourceId;
            if (type == "GET_STATUS") {
                answer = mediaStatus(requestId, "");
            } else if (type == "LOAD") {
                contentId_ = message["media"].value("contentId", "");
                // Counts a LOAD even when loadAnswer is empty and nothing is sent. The first LOAD
                // makes mediaSessionId 1; a status before it carries 0.
                ++session_;
                if (options_.loadAnswer) {
                    playerState_ = *options_.loadAnswer;
                    answer = mediaStatus(requestId, "");
                }
            } else if (type == "PLAY" || type == "PAUSE") {
                playerState_ = type == "PLAY" ? "PLAYING" : "PAUSED";
                answer = mediaStatus(requestId, "");
            } else if (type == "STOP") {
                playerState_ = "IDLE";
                answer = mediaStatus(requestId, "CANCELLED");
            }
        }
    }
    if (answer) {
        const bool media = answerNamespace == kMedia;
        fake.send(answerNamespace, *answer, media ? options_.transportId : "receiver-0", frame.sourceId);
    }
}

} // namespace tavtest
