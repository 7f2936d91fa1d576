#pragma once

#include "engine/CaptureEngineSession.h"
#include "engine/FrameSize.h"
#include "engine/PixelBuffer.h"
#include "engine/PixelBufferPool.h"
#include "platform/DisplayConfiguration.h"
#include "platform/ImageViews.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class AudioDriverManager;
class SystemSoundCapture;

namespace platform {
class DisplayStream;
class ScreenCastStream;
class WindowCapture;
class PixelTransfer;
} // namespace platform

// The pictures and sound of one mirroring session: a display stream of the captured
// display (on a Wayland desktop, the screen its screen-cast portal shares through PipeWire,
// with the consent kept as the portal's restore token), whose pictures go, converted to NV12 at the stream's raw frame size, to the
// sample processor; or, for a window session, one picture of the window per frame on
// demand, fitted into the stream size on black. When system sound is enabled, the sound
// played to the virtual audio device is captured as AAC (SystemSoundCapture, which switches
// the default output to that device and back) and handed to the sample processor as well.
// One per session, made by the mirroring engine after the sample processor.
//
// Start and stop run on the main thread; the display stream's handler runs on the
// stream's own thread ("KorvaneTVDisplayStreamSerialQueue"), window pictures on the
// caller's (the pacing queue), sound on the sound capture's thread.
class CaptureEngine {
public:
    // How long stopping waits for the display stream's stop report.
    static constexpr std::chrono::seconds kDisplayStreamStopBound{2};
    // How long the start waits for the screen-cast portal (a dialog the user answers included).
    static constexpr std::chrono::seconds kScreenCastStartLimit{60};

    // The sound devices come from audioDriverManager (AudioDriverManager::sharedInstance()
    // when null, reached only when sound is asked about).
    explicit CaptureEngine(CaptureEngineSession& session, AudioDriverManager* audioDriverManager = nullptr);
    virtual ~CaptureEngine(); // stopCapture()
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // How a start ended. After a failed sound capture the display stream keeps running until
    // the session stops.
    enum class StartResult {
        Started,
        DisplayCaptureFailed,
        SoundCaptureFailed,
    };

    // Starts the display stream (a window session starts none), then the sound capture when
    // system sound is enabled.
    virtual StartResult startCapture();
    // Stops capture (pictures and sound, the sound output switched back); idempotent.
    virtual void stopCapture();
    bool startScreenCapture();
    void stopScreenCapture();
    // Sound alone (the user switching sound on or off during a session).
    bool startAudioCapture();
    void stopAudioCapture();
    bool isCapturing() const;
    // Asks the display stream for a picture of the screen as it is now, handed to the
    // sample processor as usual; false without a display stream. Any thread.
    bool requestDisplayPicture();

    // One picture of the captured window fitted into the stream size, NV12 when
    // convertToYUV (both encoders of this program take NV12), else BGRA. None when the
    // window cannot be pictured: the session is then stopped from the main loop and the
    // capture source returns to the whole display.
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool convertToYUV);
    // A BGRA picture of the stream size with the image centred on black: scaled down to
    // fit, never enlarged unless "fillTvScreen" is set. None after stop, without a sample
    // processor or stream size. Pictures are used again once nobody holds them.
    std::shared_ptr<PixelBuffer> createPixelBufferWithImage(const platform::BGRAImageView& image);
    // The NV12 form of a BGRA picture, its size rounded down to even numbers (pictures used
    // again as above).
    std::shared_ptr<PixelBuffer> createYUVPixelBufferFrom(const PixelBuffer& pixelBuffer);

    // --- Displays and the computer ---
    // The stream height a display can carry: 2160, 1080 or 720.
    static uint32_t maxCaptureResolutionForDisplay(uint32_t displayID);
    static uint32_t maxCaptureResolutionForScreen(uint32_t displayID, const std::optional<platform::DisplayInfo>& screen);
    // Whether this computer can carry a 1080p stream (decided once per process, from the
    // model the firmware names, the processors this program may use and whether a hardware
    // H.264 encoder opens here).
    static bool isHardwareSuitableFor1080pStream();
    // A hardware encoder carries 1080p wherever it opens. Without one the processors decide:
    // at least kProcessorsFor1080pStream logical ones that the program may use, on any
    // computer, named or not (the older, slower models listed inside are never suitable).
    static bool isSuitableFor1080pStream(const std::optional<std::string>& model, unsigned usableProcessors,
                                         bool hardwareEncoder);
    static constexpr unsigned kProcessorsFor1080pStream = 4;
    static FrameSize logicalScreenResolutionForDisplay(uint32_t displayID);
    static std::optional<platform::DisplayInfo> screenFromDisplayID(uint32_t displayID);
    static FrameSize nativeDeviceResolutionForDisplay(uint32_t displayID);
    // The size in which display pictures are captured, from "videoStreamHeight",
    // "fillTvScreen" and the display's aspect ratio.
    static FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder);
    static FrameSize rawFrameResolutionForScreenSize(FrameSize screen, bool usingX264Encoder, int64_t videoStreamHeight,
                                                     bool fillTvScreen);
    // Whether the display can be read: on a Wayland desktop with a screen-cast portal, a
    // consent of the portal is kept; else an X server that answers and lets us read it.
    static bool isScreenRecordingAllowed();
    // Whether screens are captured through the desktop's screen-cast portal (a Wayland
    // session whose portal answers) rather than from the X server.
    static bool usesScreenCastPortal();

private:
    AudioDriverManager& audioDriverManager() const;
    // The display stream of a Wayland desktop (under activityLock_).
    bool startScreenCastCapture();

    CaptureEngineSession& session_;
    AudioDriverManager* audioDriverManager_;
    std::unique_ptr<SystemSoundCapture> soundCapture_;
    // Replaced under both locks; requestDisplayPicture reads it under streamLock_ alone, so
    // that a picture request never waits for a start or stop in progress.
    std::shared_ptr<platform::DisplayStream> displayStream_;
    mutable std::mutex streamLock_;
    std::atomic<bool> isCapturing_{false};
    std::atomic<bool> terminateOperation_{false};
    // Shared with the display stream's handler, which may outlive a stuck stream.
    std::shared_ptr<std::atomic<bool>> isDisplayStreamSerialQueueRunning_ =
        std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex activityLock_; // serialises starting and stopping of the display stream
    std::shared_ptr<platform::ScreenCastStream> screenCast_; // under activityLock_

    std::mutex windowLock_; // guards the window capture and its transfer
    std::unique_ptr<platform::WindowCapture> windowCapture_;
    std::unique_ptr<platform::PixelTransfer> windowTransfer_;
    // The window's pictures, made anew at every tick otherwise.
    PixelBufferPool windowPictures_;
    PixelBufferPool windowYUVPictures_;
};
