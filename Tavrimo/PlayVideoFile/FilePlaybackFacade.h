#pragma once

#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "platform/Observable.h"

#include <cstdint>
#include <memory>
#include <string>

// What file playback uses of the device layer's facade: its observable playback state and
// the play, stop, pause and seek requests for a device. The facade's values change, and
// their observers run, on the main thread; get() may be called from any thread. The
// requests return at once; their outcome arrives as changes of the playback state.
class FilePlaybackFacade {
public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    virtual ~FilePlaybackFacade() = default;

    // Undefined, Playing, Paused, Stopped, Transitioning, NoMediaPresent or Buffering.
    virtual platform::Observable<KRVNDeviceTransportState>& transportState() = 0;
    virtual platform::Observable<double>& trackPosition() = 0; // seconds
    virtual platform::Observable<double>& duration() = 0;      // seconds

    // Makes the device current and has it fetch the file (a file URL) from the local HTTP
    // server; `fromLocation` is the file's folder.
    virtual void playMediaFromLocation(const std::string& url, const Device& onDevice, const std::string& fromLocation,
                                       double withDuration) = 0;
    virtual void stopMediaOnDevice(const Device& device) = 0;
    // Toggles the device between paused and playing.
    virtual void pauseMediaOnDevice(const Device& device) = 0;
    virtual void seekMedia(const std::string& media, const Device& OnDevice, double atPosition) = 0;
};
