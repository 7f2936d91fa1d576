/*
 * Chains up to two requests, each step started by the answer to the one before. Volume leads
 * through onGetVolumeResult() to muteStep(), and mute through onGetMuteResult() to finishTask(). A
 * step the device does not support is passed over, so with neither supported start() runs straight
 * through to finishTask().
 */
#include "KRVNDLNA/renderer/KRVNInitializationTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/KRVNRendererDevice.h"

void KRVNInitializationTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    if (mediaRenderer->rendererDevice()->canControlVolume()) {
        countAction();
        mediaRenderer->getVolume(shared_from_this());
    } else {
        muteStep();
    }
}

void KRVNInitializationTask::onGetVolumeResult(float volume)
{
    if (const auto mediaRenderer = renderer()) mediaRenderer->updateVolumeState(volume);
    muteStep();
}

void KRVNInitializationTask::muteStep()
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    if (mediaRenderer->rendererDevice()->canMute()) {
        countAction();
        mediaRenderer->getMute(shared_from_this());
    } else {
        finishTask();
    }
}

void KRVNInitializationTask::onGetMuteResult(bool mute)
{
    if (const auto mediaRenderer = renderer()) mediaRenderer->updateMuteState(mute);
    finishTask();
}

void KRVNInitializationTask::finishTask()
{
    actionsSent();
    // Comes after both state updates, so listeners are told once, not after each answer.
    if (const auto mediaRenderer = renderer()) mediaRenderer->postRenderingControlUpdateNotification();
    taskDidFinish();
}
