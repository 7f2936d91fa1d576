/*
 * Forwards each playback call unchanged to the devices-and-media object given at construction. The
 * three observables are that object's own, returned by reference, so an observer added here
 * watches the same value as code using the object directly. No argument is checked and no result
 * is kept on the way through.
 */
#include "Tavrimo/PlayVideoFile/DevicesAndMediaFilePlayback.h"

#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"

platform::Observable<KRVNDeviceTransportState>& DevicesAndMediaFilePlayback::transportState()
{
    return media_.transportState();
}

platform::Observable<double>& DevicesAndMediaFilePlayback::trackPosition()
{
    return media_.trackPosition();
}

platform::Observable<double>& DevicesAndMediaFilePlayback::duration()
{
    return media_.duration();
}

void DevicesAndMediaFilePlayback::playMediaFromLocation(const std::string& url, const Device& onDevice,
                                                        const std::string& fromLocation, double withDuration)
{
    media_.playMediaFromLocation(url, onDevice, fromLocation, withDuration);
}

void DevicesAndMediaFilePlayback::stopMediaOnDevice(const Device& device)
{
    media_.stopMediaOnDevice(device);
}

void DevicesAndMediaFilePlayback::pauseMediaOnDevice(const Device& device)
{
    media_.pauseMediaOnDevice(device);
}

void DevicesAndMediaFilePlayback::seekMedia(const std::string& media, const Device& OnDevice, double atPosition)
{
    media_.seekMedia(media, OnDevice, atPosition);
}
