#pragma once

#include "engine/MirroringEngineState.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoSettingsSession.h"

#include <memory>

class FFmpegMuxer;
class KRVNPlayerPresentation;
class MPEG2TSEncoder;

// What the session's sample processor needs of the mirroring engine beyond the video
// settings: the engine's state, the current TV, the picture of a captured window, the
// transport-stream packer and the fragmented-MP4 muxer. The mirroring engine implements it
// and outlives the sample processors it makes. Every method may be called from the pacing
// queue and from the main thread.
class SampleProcessorSession : public VideoSettingsSession {
public:
    // The engine's session state (MirroringEngineStateMirroring once the TV plays).
    virtual MirroringEngineState currentState() const = 0;
    // The current TV; nullptr when there is none.
    virtual std::shared_ptr<KRVNPlayerPresentation> currentDevice() const = 0;
    // Chooses the stream height for the session (writes the user default "videoStreamHeight").
    virtual void defineTargetStreamResolution() = 0;

    // Whether the session has a capture engine.
    virtual bool hasCaptureEngine() const = 0;
    // Asks the capture engine for a picture of the display as it is now; it arrives through
    // the usual hand-over. False when none will come (no capture engine or display stream).
    virtual bool requestDisplayPicture() { return false; }
    // One NV12 (convertToYUV) picture of the captured window fitted into the stream size;
    // nullptr when there is no window picture (or no capture engine).
    virtual std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool convertToYUV) = 0;

    // The transport-stream packer of the session; nullptr on the fragmented-MP4 road, before
    // the provider exists and after it stopped.
    virtual std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const = 0;
    // The session's fragmented-MP4 muxer: whether there is one, the one there is (nullptr:
    // none), and the hand-over of the one the sample processor makes with the first frame of
    // a fragmented-MP4 session (it stays for every encoder the session makes).
    virtual bool hasFfmpegMuxer() const = 0;
    virtual std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const = 0;
    virtual void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer) = 0;
};
