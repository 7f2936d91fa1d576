#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNModel/KorvaneTVDelegate.h"

void KRVNFacadeRendererServices::copyState(int32_t transportState)
{
    KorvaneTV_DevicesAndMedia::sharedInstance().copyState(transportState);
}

bool KRVNFacadeRendererServices::updateTransportStatus(int32_t transportStatus)
{
    KorvaneTVDelegate* host = KorvaneTVPrivate::sharedInstance().delegate();
    return host && host->updateTransportStatus(transportStatus);
}

bool KRVNFacadeRendererServices::playbackFailedWithError(int32_t code)
{
    KorvaneTVDelegate* host = KorvaneTVPrivate::sharedInstance().delegate();
    return host && host->playbackFailedWithError(code);
}

void KRVNFacadeRendererServices::closeAllConnectionsFromHost(const std::string& host)
{
    KRVNFacadeDrivers::current()->proxyCloseAllConnectionsFromHost(host);
}

void KRVNFacadeRendererServices::chromecastStop()
{
    KRVNFacadeDrivers::current()->chromecastStop();
}

void KRVNFacadeRendererServices::rokuStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->rokuStopMediaOnDevice(device);
}

void KRVNFacadeRendererServices::lgStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->lgStopMediaOnDevice(device);
}

void KRVNFacadeRendererServices::samsungStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->samsungStopMediaOnDevice(device);
}

void KRVNFacadeRendererServices::oonStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->oonStopMediaOnDevice(device);
}

void KRVNFacadeRendererServices::lgInitStarted(const Device& device)
{
    KRVNFacadeDrivers::current()->lgInitStarted(device);
}
