/*
 * Toggles mute in two steps: start() asks for the present state and onGetMuteResult() sends its
 * opposite, so true leads to setMute(false).
 */
#include "KRVNDLNA/renderer/KRVNToggleMuteTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/KRVNRendererDevice.h"

void KRVNToggleMuteTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    if (mediaRenderer->rendererDevice()->canMute()) {
        countAction();
        mediaRenderer->getMute(shared_from_this());
    } else {
        // Nothing is sent to a device that cannot mute, but the task must still end, or it would
        // hold up the queue.
        onSetMuteResult();
    }
}

void KRVNToggleMuteTask::onGetMuteResult(bool mute)
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    // A device that stopped answering mute questions meanwhile gets nothing more.
    if (!mediaRenderer->rendererDevice()->canMute()) {
        onSetMuteResult();
        return;
    }
    countAction();
    mediaRenderer->setMute(shared_from_this(), !mute);
}

void KRVNToggleMuteTask::onSetMuteResult()
{
    actionsSent();
    taskDidFinish();
}
