/*
 * Sends a single play or pause command, chosen from the last polled transport state, and ends the
 * task when the renderer reports that command's result. Without a renderer, start() returns before
 * it counts or sends an action.
 */
#include "KRVNDLNA/renderer/KRVNTogglePauseTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

void KRVNTogglePauseTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    // The state of the last polling round.
    const bool playing = mediaRenderer->state()->transportState() == KRVNRendererTransportStatePlaying;
    countAction();
    if (playing) {
        mediaRenderer->pause(shared_from_this());
    } else {
        mediaRenderer->play(shared_from_this());
    }
}

void KRVNTogglePauseTask::onPlayResult()
{
    actionsSent();
    taskDidFinish();
}

void KRVNTogglePauseTask::onPauseResult()
{
    actionsSent();
    taskDidFinish();
}
