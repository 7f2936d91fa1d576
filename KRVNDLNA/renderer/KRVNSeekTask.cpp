/*
 * Starts a seek through the renderer; its answer first reports the actions sent, then ends the
 * task.
 */
#include "KRVNDLNA/renderer/KRVNSeekTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"

void KRVNSeekTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    countAction();
    mediaRenderer->seek(shared_from_this(), seekPosition());
}

void KRVNSeekTask::onSeekResult()
{
    actionsSent();
    taskDidFinish();
}
