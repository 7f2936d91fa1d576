/*
 * Reads a renderer's state as a chain of asynchronous requests in which each answer handler sends
 * the next request or ends the round. The device state's update bracket, opened by the transport
 * answer and closed by the position answer, ties the two answers together. Error, time-out and
 * invalid-task paths abort that bracket before the base class takes over. The media info strings
 * sit outside the bracket, under their own mutex.
 */
#include "KRVNDLNA/renderer/KRVNPollingTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "platform/MainLoop.h"

void KRVNPollingTask::start()
{
    KRVNMediaRendererTask::start();
    {
        // The object serves many rounds, so the last round's media info must go first. The lock
        // ends before the request is sent because the answer handlers may take this non-recursive
        // mutex.
        std::lock_guard lock(fieldsMutex_);
        mediaInfoURI_.clear();
        mediaInfoMetadata_.clear();
    }
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    countAction();
    mediaRenderer->getTransportInfo(shared_from_this());
}

void KRVNPollingTask::onGetTransportInfoResult(const std::string& state, const std::string& status,
                                               int64_t playbackSpeed)
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    const auto deviceState = mediaRenderer->state();
    // The bracket stays open until the position answer arrives, so every exit in between has to
    // abort it.
    deviceState->beginUpdates();
    deviceState->didReceiveTransportInfo(state, status, playbackSpeed);
    if (!isValid()) {
        abortRound();
        taskDidFinish();
        return;
    }
    countAction();
    mediaRenderer->getPositionInfo(shared_from_this());
}

void KRVNPollingTask::onGetPositionInfoResult(uint32_t track, const std::string& trackURI,
                                              const std::string& trackMetadata, double trackDuration,
                                              double trackPosition)
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    if (!isValid()) {
        abortRound();
        taskDidFinish();
        return;
    }
    countAction();
    const auto deviceState = mediaRenderer->state();
    // An abort may have closed the bracket since the transport answer; reopening it gives
    // endUpdates a matching begin.
    if (!deviceState->isUpdating()) deviceState->beginUpdates();
    deviceState->didReceivePositionInfo(track, trackURI, trackMetadata, trackDuration, trackPosition);
    deviceState->endUpdates();
    mediaRenderer->postRenderingControlUpdateNotification();
    // The captured shared pointer keeps the task alive until the loop runs it.
    auto end = [self = std::static_pointer_cast<KRVNPollingTask>(shared_from_this())] { self->notifyUpdateEnd(); };
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(end));
    } else {
        end();
    }
}

void KRVNPollingTask::onGetMediaInfoResultCurrentURI(const std::string& currentURI, const std::string& currentMetadata)
{
    std::lock_guard lock(fieldsMutex_);
    mediaInfoURI_ = currentURI;
    mediaInfoMetadata_ = currentMetadata;
}

void KRVNPollingTask::notifyUpdateEnd()
{
    // The task may have become invalid while the call was queued. The state is already committed
    // then, so only the renderer's reaction is skipped, and the task still finishes.
    if (isValid()) {
        if (const auto mediaRenderer = renderer()) mediaRenderer->didUpdateRendererState();
    }
    taskDidFinish();
}

void KRVNPollingTask::abortRound()
{
    if (const auto mediaRenderer = renderer()) {
        // Makes the abort harmless when a request failed before any bracket was opened.
        if (mediaRenderer->state()->isUpdating()) mediaRenderer->state()->abortUpdates();
    }
}

void KRVNPollingTask::handleError(int code, const std::string& description)
{
    abortRound();
    KRVNMediaRendererTask::handleError(code, description);
}

void KRVNPollingTask::handleActionResponseError(int code, const std::string& description)
{
    abortRound();
    KRVNMediaRendererTask::handleActionResponseError(code, description);
}

void KRVNPollingTask::handleTimeout()
{
    abortRound();
    KRVNMediaRendererTask::handleTimeout();
}

void KRVNPollingTask::handleTaskInvalid()
{
    abortRound();
    KRVNMediaRendererTask::handleTaskInvalid();
}

void KRVNPollingTask::actionResponseTimeout() {}

std::string KRVNPollingTask::mediaInfoURI() const
{
    std::lock_guard lock(fieldsMutex_);
    return mediaInfoURI_;
}

void KRVNPollingTask::setMediaInfoURI(std::string value)
{
    std::lock_guard lock(fieldsMutex_);
    mediaInfoURI_ = std::move(value);
}

std::string KRVNPollingTask::mediaInfoMetadata() const
{
    std::lock_guard lock(fieldsMutex_);
    return mediaInfoMetadata_;
}

void KRVNPollingTask::setMediaInfoMetadata(std::string value)
{
    std::lock_guard lock(fieldsMutex_);
    mediaInfoMetadata_ = std::move(value);
}
