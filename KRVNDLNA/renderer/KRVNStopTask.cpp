/*
 * Stops playback by picking one route to the device: a driver call where the type or alias has
 * one, otherwise the renderer's own stop. The driver routes call the result handler themselves
 * right after the request, while the last route passes the task to the renderer along with the
 * stop.
 */
#include "KRVNDLNA/renderer/KRVNStopTask.h"

#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

void KRVNStopTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    countAction();
    const auto device = mediaRenderer->rendererDevice();
    const auto registries = KRVNDriverRegistries::current();
    const auto services = KRVNRendererServices::current();
    const KRVNMediaRendererType type = device->mrType();
    if (type == KRVNMediaRendererTypeChromecast) {
        // Without Cast support nothing is sent, and the task ends with playback URL and transport
        // state left as they were.
        if (!registries->chromecastSupport()) {
            taskDidFinish();
            return;
        }
        services->chromecastStop();
        onStopResult();
    } else if (type == KRVNMediaRendererTypeRoku) {
        if (!registries->rokuSupport()) {
            taskDidFinish();
            return;
        }
        services->rokuStopMediaOnDevice(device);
        onStopResult();
    } else if (KRVNReceiverFamily::traitsOf(device->alias()).receiverApp ==
               KRVNReceiverFamily::ReceiverApp::LG) {
        // Chosen by alias, not by type, so an LG device of native app or relay type ends up here
        // and not in the branches below.
        services->lgStopMediaOnDevice(device);
        onStopResultLGNative();
    } else if (type == KRVNMediaRendererTypeNativeApp && registries->samsungNativeSupport()) {
        // A native app device without Samsung support goes on to the renderer's stop in the last
        // branch.
        services->samsungStopMediaOnDevice(device);
        onStopResult();
    } else if (type == KRVNMediaRendererTypeRelay) {
        services->oonStopMediaOnDevice(device);
        onStopResult();
    } else {
        mediaRenderer->stop(shared_from_this());
    }
}

void KRVNStopTask::onStopResult()
{
    stopActionResponseTimer();
    if (const auto mediaRenderer = renderer()) {
        KRVNRendererServices::current()->clearPlaybackURL(mediaRenderer->rendererDevice());
    }
    KRVNRendererServices::current()->copyState(KRVNRendererTransportStateStopped);
    taskDidFinish();
}

void KRVNStopTask::onStopResultLGNative()
{
    // Unlike onStopResult(), this leaves the playback URL and the transport state alone.
    stopActionResponseTimer();
    taskDidFinish();
}
