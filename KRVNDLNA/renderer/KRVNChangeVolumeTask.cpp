#include "KRVNDLNA/renderer/KRVNChangeVolumeTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/KRVNRendererDevice.h"

void KRVNChangeVolumeTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    if (mediaRenderer->rendererDevice()->canControlVolume()) {
        countAction();
        mediaRenderer->setVolume(shared_from_this(), targetVolume());
    } else {
        onSetVolumeResult();
    }
}

void KRVNChangeVolumeTask::onSetVolumeResult()
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    countAction();
    mediaRenderer->getMute(shared_from_this());
}

void KRVNChangeVolumeTask::onGetMuteResult(bool mute)
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    // The stored state follows what the television reported. A family whose televisions
    // unmute on a volume change but keep reporting mute asks for it to be forced off.
    const bool forceOff = mediaRenderer->isWorkaroundEnabled(kForceMuteOffWorkaround) &&
                          !mediaRenderer->isWorkaroundEnabled("MuteNotOffSonyTV");
    mediaRenderer->updateMuteState(forceOff ? false : mute);
    actionsSent();
    taskDidFinish();
}
