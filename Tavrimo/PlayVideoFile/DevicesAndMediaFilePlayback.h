/*
 * Adapts the devices-and-media object to the FilePlaybackFacade interface, so it can be used
 * wherever that interface is expected. It keeps a reference and no state of its own.
 */
#pragma once

#include "Tavrimo/PlayVideoFile/FilePlaybackFacade.h"

class KorvaneTV_DevicesAndMedia;

// File playback's face of the device layer: the facade's devices-and-media singleton.
class DevicesAndMediaFilePlayback final : public FilePlaybackFacade {
public:
    explicit DevicesAndMediaFilePlayback(KorvaneTV_DevicesAndMedia& media) : media_(media) {}

    platform::Observable<KRVNDeviceTransportState>& transportState() override;
    platform::Observable<double>& trackPosition() override;
    platform::Observable<double>& duration() override;
    void playMediaFromLocation(const std::string& url, const Device& onDevice, const std::string& fromLocation,
                               double withDuration) override;
    void stopMediaOnDevice(const Device& device) override;
    void pauseMediaOnDevice(const Device& device) override;
    void seekMedia(const std::string& media, const Device& OnDevice, double atPosition) override;

private:
    // Not owned: the object must outlive this adapter, or the forwarded calls reach a destroyed
    // one.
    KorvaneTV_DevicesAndMedia& media_;
};
