#pragma once

#include "KRVNModel/MediaItems/KRVNMediaRendererInfo.h"

#include <memory>
#include <string>

class KRVNMediaItem;
class KRVNMediaPlayList;
class KRVNPlaybackOptions;
class KRVNRendererDevice;

// The face of a media renderer (the object that drives one selected television) as the
// controller wrapper and the action layer use it. The renderer control implements it;
// the controller wrapper makes renderers through the factory installed on it.
class KRVNControlledRenderer : public KRVNMediaRendererInfo {
public:
    virtual ~KRVNControlledRenderer() = default;

    std::shared_ptr<KRVNRendererDevice> rendererDevice() const override = 0;
    // True from finish() on.
    virtual bool isFinishing() const = 0;
    // Ends the renderer's work; it reports back through removeMediaRendererWithUUID when done.
    virtual void finish() = 0;
    // Ends the renderer's work as finish() does, for a renderer that takes its television over
    // at another address: no stop is reported, for the session goes on there. Returns the
    // playlist in play (null when none plays), which the new renderer plays on.
    virtual std::shared_ptr<KRVNMediaPlayList> handOver() = 0;
    // Prepares the renderer for its (re)selected device; `silent` skips the audible/visible start.
    virtual void initRenderer(bool silent) = 0;
    bool isWorkaroundEnabled(const std::string& name) const override = 0;

    virtual std::shared_ptr<KRVNMediaPlayList> playlist() const = 0;
    virtual void setPlaylist(std::shared_ptr<KRVNMediaPlayList> playlist) = 0;
    virtual void haltPlayback() = 0;

    // Playback requests (flags: 1 with metadata, 2 without, 4 forced).
    virtual void addPlaybackTask(std::shared_ptr<KRVNMediaItem> item, int withFlags,
                                 std::shared_ptr<KRVNPlaybackOptions> andOptions) = 0;
    virtual void addPauseTask() = 0;
    virtual void addSeekTask(double seconds) = 0;
    virtual void stopRenderer() = 0;
    // True when the television was stopped to show the logo; false when it was left alone.
    virtual bool stopWithLogo() = 0;
    virtual void resetRenderer() = 0;
};
