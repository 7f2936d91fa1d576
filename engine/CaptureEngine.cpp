/*
 * Captures a display, a single window or a screen shared through the desktop portal, along with
 * the system sound, and passes the results to the session's sample processor. Display and portal
 * pictures are pushed: a stream handler converts each to NV12 and hands it on. Window pictures are
 * pulled through currentWindowScreenshotInYUV. startCapture clears terminateOperation_ before it
 * starts the screen and then the sound; stopCapture sets it first, so that handlers still running
 * drop their pictures. activityLock_ serialises the starting and stopping of the screen,
 * streamLock_ guards the display stream's pointer and windowLock_ the window capture. The static
 * functions towards the end choose frame sizes and judge displays and the computer.
 */
#include "engine/CaptureEngine.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/ThreadName.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/AudioDriverManager.h"
#include "engine/H264EncoderVT.h"
#include "engine/SystemSoundCapture.h"
#include "platform/DisplayStream.h"
#include "platform/HardwareModel.h"
#include "platform/MainLoop.h"
#include "platform/PixelTransfer.h"
#include "platform/ScreenCastConsent.h"
#include "platform/ScreenCastStream.h"
#include "platform/UserDefaults.h"
#include "platform/WindowCapture.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string upper(std::string text)
{
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace

CaptureEngine::CaptureEngine(CaptureEngineSession& session, AudioDriverManager* audioDriverManager)
    : session_(session), audioDriverManager_(audioDriverManager)
{
}

AudioDriverManager& CaptureEngine::audioDriverManager() const
{
    // Without a manager given to the constructor, the shared instance serves.
    return audioDriverManager_ ? *audioDriverManager_ : AudioDriverManager::sharedInstance();
}

CaptureEngine::~CaptureEngine()
{
    // The stream and sound handlers hold a plain pointer to this engine, so capture is stopped
    // before its members go away.
    stopCapture();
}

CaptureEngine::StartResult CaptureEngine::startCapture()
{
    AudioDriverManager& audio = audioDriverManager();
    const auto yesNo = [](bool value) { return value ? "YES" : "NO"; };
    // The pair 0, 0 in the call below fills the message's place for the latest driver; the other
    // pairs name their versions.
    const auto installed = [&](int32_t major, int32_t minor) {
        return audio.isInstalledAudioDriverVersion(major, minor) ? "installed" : "NOT installed";
    };
    KRVNLog(this,
            "CaptureEngine starts capturing with the following settings: {{ displayID = {}, windowNumber = {}, "
            "enableAudio = {}, generateSilentAudio = {} }}. The latest audio driver \"{}\" (ID \"{}\") is {}. All audio "
            "driver versions: 2.3 is {}, 2.2 is {}, 2.1 is {}, 2.0 is {}, 1.0 is {}.",
            session_.capturedDisplayID(), session_.capturedWindowNumber(), yesNo(audio.isAudioEnabledByUser()),
            yesNo(audio.isGeneratingSilentAudioStream()), AudioDriverManager::kAudioDeviceName,
            AudioDriverManager::kLatestDriverBundleIdentifier, installed(0, 0), installed(2, 3), installed(2, 2),
            installed(2, 1), installed(2, 0), installed(1, 0));
    // Cleared before anything starts, since the handlers test it on their own threads and would
    // drop the first pictures after an earlier stop.
    terminateOperation_ = false;
    // A window number of -1 means that a display is captured. For a window no stream is started;
    // its pictures are fetched one by one through currentWindowScreenshotInYUV.
    if (session_.capturedWindowNumber() == -1 && !startScreenCapture()) {
        return StartResult::DisplayCaptureFailed;
    }
    if (audioDriverManager().isSystemAudioEnabled() && !startAudioCapture()) {
        return StartResult::SoundCaptureFailed;
    }
    std::lock_guard lock(activityLock_);
    // Set after both parts have started; until then the sound handler drops what it receives.
    isCapturing_ = true;
    return StartResult::Started;
}

void CaptureEngine::stopCapture()
{
    KRVNLog(this, "{} called on thread {}", "-[CaptureEngine stopCapture]", platform::ThreadName::current());
    // Set before the streams are stopped, so that pictures and sound arriving during the stop are
    // dropped, and a lost portal stream is not reported as an unexpected end.
    terminateOperation_ = true;
    stopScreenCapture();
    stopAudioCapture();
    {
        std::lock_guard lock(activityLock_);
        isCapturing_ = false;
    }
    KRVNLog(this, "{} finished on thread {}", "-[CaptureEngine stopCapture]", platform::ThreadName::current());
}

bool CaptureEngine::isCapturing() const
{
    std::lock_guard lock(activityLock_);
    return isCapturing_;
}

bool CaptureEngine::requestDisplayPicture()
{
    std::shared_ptr<platform::DisplayStream> stream;
    {
        std::lock_guard lock(streamLock_);
        // The copy keeps the stream alive during the request even if stopScreenCapture lets go of
        // it meanwhile, and the lock need not be held while the stream works. False comes back
        // when there is no display stream, as with the portal or a window.
        stream = displayStream_;
    }
    if (!stream) {
        return false;
    }
    stream->requestPicture();
    return true;
}

bool CaptureEngine::startScreenCapture()
{
    // Held for the whole start, so a stop from another thread waits until the stream is either
    // stored or given up.
    std::lock_guard lock(activityLock_);
    KRVNLog(this, "Start screen capture configuration");
    if (usesScreenCastPortal()) {
        return startScreenCastCapture();
    }
    if (displayStream_) {
        // A stream that is still there (one that did not start) goes first.
        displayStream_->stop(kDisplayStreamStopBound);
        std::lock_guard streamLock(streamLock_);
        displayStream_.reset();
    }
    const std::shared_ptr<CaptureEngineDelegate> processor = session_.sampleProcessor();
    const VideoSettings settings = processor ? processor->videoSettings() : VideoSettings{};
    const uint32_t displayID = session_.capturedDisplayID();
    const FrameSize raw = rawFrameResolutionForDisplay(displayID, processor && processor->isUsingX264Encoder());
    // 4:2:0 pictures need even sizes.
    const uint32_t width = static_cast<uint32_t>(std::max(0.0, raw.width)) & ~1u;
    // Clearing the lowest bit rounds down to an even number. A 1366 x 768 screen with a 1080
    // target gives a height of about 1079.47, which is cut to 1079 and becomes 1078.
    const uint32_t height = static_cast<uint32_t>(std::max(0.0, raw.height)) & ~1u;
    const bool preserveAspectRatio = !platform::UserDefaults::standardUserDefaults().boolForKey(KRVNSettingsKeys::kFillTvScreen);
    // The fallback of 30 also keeps the division for the minimum frame time from dividing by zero.
    const uint32_t fps = settings.framesPerSecond > 0 ? settings.framesPerSecond : 30;

    bool started = false;
    if (width > 0 && height > 0) {
        // Shared pointers, so that the handler owns the converter and the picture pool and can
        // reuse them from picture to picture.
        auto transfer = std::make_shared<platform::PixelTransfer>();
        auto pool = std::make_shared<PixelBufferPool>();
        // The handler holds its own reference to the flag, so a late stop report can clear it
        // without touching the engine.
        auto running = isDisplayStreamSerialQueueRunning_;
        auto handler = [this, processor, transfer, pool, running, width, height, preserveAspectRatio](
                           platform::DisplayStream::Status status, const platform::BGRAImageView* frame, uint64_t) {
            if (status == platform::DisplayStream::Status::Stopped) {
                running->store(false);
                return;
            }
            // A report may come without a picture, and pictures that arrive once a stop has begun
            // are not wanted.
            if (!frame || terminateOperation_) {
                return;
            }
            auto buffer = pool->buffer(PixelBuffer::Format::NV12, width, height);
            // Keeping the aspect ratio fits the picture inside the buffer; otherwise the ratio of
            // the display is given up to fill it.
            const platform::PixelRect rect =
                platform::PixelTransfer::fittedRect(frame->width, frame->height, width, height, preserveAspectRatio);
            if (!buffer || !transfer->transfer(*frame, buffer->nv12View(), rect)) {
                KRVNLog(this, "ERROR: failed to convert a display picture to NV12");
                return;
            }
            if (processor) {
                processor->updateCurrentVideoFrame(std::move(buffer), 1);
            }
        };
        platform::DisplayStream::Properties properties;
        properties.showCursor = true;
        // At 30 pictures a second this is 33,333,333 ns, the fraction being cut off.
        properties.minimumFrameTime = std::chrono::nanoseconds(1'000'000'000 / fps);
        std::shared_ptr<platform::DisplayStream> stream = platform::DisplayStream::create(
            displayID, "KorvaneTVDisplayStreamSerialQueue", properties, std::move(handler));
        {
            std::lock_guard streamLock(streamLock_);
            // Stored before the start under streamLock_, which requestDisplayPicture takes to read
            // the pointer.
            displayStream_ = stream;
        }
        if (displayStream_) {
            // Set before start, because the stream may report Stopped from its own thread before
            // start returns; set afterwards, it would cover up that report.
            running->store(true);
            started = displayStream_->start();
            if (!started) {
                running->store(false);
            }
        }
    }
    if (started) {
        KRVNLog(this, "Screen capture configured successfully for display ID {}, resolution {} x {}", displayID, width,
                height);
    } else {
        KRVNLog(this, "WARNING: failed to start display grabbing! Maybe Screen Recording permission is required.");
    }
    return started;
}

// Runs under the activityLock_ that startScreenCapture holds. The portal takes no display ID from
// here; consent comes from the portal, and a kept token is offered to it at the start.
bool CaptureEngine::startScreenCastCapture()
{
    if (screenCast_) {
        screenCast_->stop();
        screenCast_.reset();
    }
    const std::shared_ptr<CaptureEngineDelegate> processor = session_.sampleProcessor();
    const VideoSettings settings = processor ? processor->videoSettings() : VideoSettings{};
    const bool x264 = processor && processor->isUsingX264Encoder();
    const bool preserveAspectRatio = !platform::UserDefaults::standardUserDefaults().boolForKey(KRVNSettingsKeys::kFillTvScreen);
    const uint32_t fps = settings.framesPerSecond > 0 ? settings.framesPerSecond : 30;

    // The raw frame size follows from the shared screen's size, which the first picture tells.
    struct Conversion {
        platform::PixelTransfer transfer;
        PixelBufferPool pool;
        // Zero until the first picture has come; the handler takes a zero width as the sign that
        // the size is still to be worked out.
        uint32_t width = 0;
        uint32_t height = 0;
    };
    auto conversion = std::make_shared<Conversion>();
    auto running = isDisplayStreamSerialQueueRunning_;
    CaptureEngineSession* session = &session_;
    auto handler = [this, session, processor, conversion, running, x264, preserveAspectRatio](
                       platform::ScreenCastStream::Status status, const platform::BGRAImageView* frame, uint64_t) {
        if (status == platform::ScreenCastStream::Status::Stopped) {
            running->store(false);
            return;
        }
        if (status == platform::ScreenCastStream::Status::Lost) {
            if (terminateOperation_) {
                return;
            }
            KRVNLog(this, "ERROR: The desktop stopped sharing the screen");
            // Posted to the main loop, so that the session does not act on the thread that
            // reported the loss. Without a main loop the call is made in place.
            auto ended = [session, engine = this] { session->screenCaptureEnded(engine); };
            if (platform::MainLoop* loop = platform::MainLoop::main()) {
                loop->post(std::move(ended));
            } else {
                ended();
            }
            return;
        }
        if (!frame || terminateOperation_) {
            return;
        }
        // The settings and the screen's size are read for the first picture. Later pictures keep
        // the frame size found then, and a screen that changes its shape is fitted into it.
        if (conversion->width == 0) {
            platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
            const FrameSize raw = rawFrameResolutionForScreenSize(
                FrameSize{static_cast<double>(frame->width), static_cast<double>(frame->height)}, x264,
                defaults.integerForKey(KRVNSettingsKeys::kVideoStreamHeight), defaults.boolForKey(KRVNSettingsKeys::kFillTvScreen));
            conversion->width = static_cast<uint32_t>(std::max(0.0, raw.width)) & ~1u;
            conversion->height = static_cast<uint32_t>(std::max(0.0, raw.height)) & ~1u;
            if (conversion->width == 0 || conversion->height == 0) {
                return;
            }
        }
        auto buffer = conversion->pool.buffer(PixelBuffer::Format::NV12, conversion->width, conversion->height);
        const platform::PixelRect rect = platform::PixelTransfer::fittedRect(
            frame->width, frame->height, conversion->width, conversion->height, preserveAspectRatio);
        if (!buffer || !conversion->transfer.transfer(*frame, buffer->nv12View(), rect)) {
            KRVNLog(this, "ERROR: failed to convert a display picture to NV12");
            return;
        }
        if (processor) {
            processor->updateCurrentVideoFrame(std::move(buffer), 1);
        }
    };
    auto stream = std::make_shared<platform::ScreenCastStream>(
        "KorvaneTVDisplayStreamSerialQueue", std::chrono::nanoseconds(1'000'000'000 / fps), std::move(handler));
    platform::ScreenCastConsent consent;
    // Raised before start for the same reason as with the display stream: a stop report may come
    // while start is still running.
    running->store(true);
    const auto outcome = stream->start(consent.restoreToken(), kScreenCastStartLimit);
    if (outcome == platform::ScreenCastPortal::Outcome::Granted) {
        // Each consent's token serves once: the new one replaces it.
        if (!stream->restoreToken().empty()) {
            consent.setRestoreToken(stream->restoreToken());
        }
        // The stream is kept after a grant alone; with another outcome the local pointer releases
        // it on return.
        screenCast_ = std::move(stream);
        KRVNLog(this, "Screen capture configured successfully through the screen-cast portal, screen {} x {}",
                screenCast_->width(), screenCast_->height());
        return true;
    }
    running->store(false);
    if (outcome == platform::ScreenCastPortal::Outcome::Cancelled) {
        // A refusal: the consent that was kept no longer holds.
        consent.setRestoreToken("");
        KRVNLog(this, "WARNING: The screen-cast portal's dialog was cancelled; screen recording is not allowed");
    }
    KRVNLog(this, "WARNING: failed to start display grabbing! Maybe Screen Recording permission is required.");
    return false;
}

// Does nothing when no stream is there, so a second stop, or the one from the destructor, does no
// harm.
void CaptureEngine::stopScreenCapture()
{
    std::lock_guard lock(activityLock_);
    if (screenCast_) {
        KRVNLog(this, "Stop screen capture");
        screenCast_->stop();
        screenCast_.reset();
        // No stop report is awaited on this road, so the flag is cleared here.
        isDisplayStreamSerialQueueRunning_->store(false);
        KRVNLog(this, "Screen capture stopped");
    }
    if (!displayStream_) {
        return;
    }
    KRVNLog(this, "Stop screen capture");
    // The stop report is awaited for a bounded time: a display server that stopped
    // answering must not hold the session's stop (and the main thread) forever.
    if (!displayStream_->stop(kDisplayStreamStopBound) || isDisplayStreamSerialQueueRunning_->load()) {
        KRVNLog(this, "WARNING: The display stream did not report its stop within {} s; it is released anyway",
                kDisplayStreamStopBound.count());
        // Cleared by hand, so that the flag does not claim a running stream after this one has
        // been released.
        isDisplayStreamSerialQueueRunning_->store(false);
    }
    // Taken after the bounded wait, so that requestDisplayPicture is not held up while the stream
    // stops.
    std::lock_guard streamLock(streamLock_);
    displayStream_.reset();
    KRVNLog(this, "Screen capture stopped");
}

bool CaptureEngine::startAudioCapture()
{
    std::lock_guard lock(activityLock_);
    if (!soundCapture_) {
        soundCapture_ = std::make_unique<SystemSoundCapture>(
            audioDriverManager(), [this](const AudioSampleBuffer& buffer) {
                // Sound that arrives before the start has completed, or after the stop, is dropped.
                if (terminateOperation_ || !isCapturing_) {
                    return;
                }
                // Asked for with each buffer, unlike the picture handlers, which keep the
                // processor that was there when they started.
                if (auto processor = session_.sampleProcessor()) {
                    processor->deliverAudioSample(buffer);
                }
            });
    }
    return soundCapture_->startAudioCapture();
}

void CaptureEngine::stopAudioCapture()
{
    std::unique_ptr<SystemSoundCapture> capture;
    {
        std::lock_guard lock(activityLock_);
        // The move leaves soundCapture_ null, so a second stop finds nothing and the next start
        // makes a new capture.
        capture = std::move(soundCapture_);
    }
    // Stopped outside the lock: the sound thread's last delivery may read isCapturing.
    if (capture) {
        capture->stopAudioCapture();
    }
}

// Gives the window's current picture, in BGRA or converted to NV12. A window that yields no image
// also ends the mirroring, whereas a picture that could not be converted just returns null.
std::shared_ptr<PixelBuffer> CaptureEngine::currentWindowScreenshotInYUV(bool convertToYUV)
{
    const int64_t windowNumber = session_.capturedWindowNumber();
    std::shared_ptr<PixelBuffer> picture;
    // Tells the two failures apart: picture can be null although the window was there, for
    // instance while capture is stopping.
    bool pictured = false;
    {
        std::lock_guard lock(windowLock_);
        if (!windowCapture_) {
            windowCapture_ = platform::WindowCapture::create();
        }
        // The range is checked before the cast, since -1 or a number beyond 32 bits would
        // otherwise turn into the number of some other window.
        if (windowCapture_ && windowNumber >= 0 && windowNumber <= UINT32_MAX) {
            if (auto image = windowCapture_->imageOfWindow(static_cast<uint32_t>(windowNumber))) {
                pictured = true;
                picture = createPixelBufferWithImage(*image);
            }
        }
    }
    if (!pictured) {
        KRVNLog(this, "Cannot capture the application window {}. Probably the window was closed.", windowNumber);
        CaptureEngineSession* session = &session_;
        // Captures the session and not the engine, so the task does not depend on the engine when
        // the main loop gets to it. The window number is reset in the completion block.
        auto stop = [session] {
            session->stopMirroringWithCompletionBlock([session] { session->setCapturedWindowNumber(-1); });
        };
        if (platform::MainLoop* loop = platform::MainLoop::main()) {
            loop->post(std::move(stop));
        } else {
            stop();
        }
        return nullptr;
    }
    if (picture && convertToYUV) {
        return createYUVPixelBufferFrom(*picture);
    }
    return picture;
}

std::shared_ptr<PixelBuffer> CaptureEngine::createPixelBufferWithImage(const platform::BGRAImageView& image)
{
    const std::shared_ptr<CaptureEngineDelegate> processor = session_.sampleProcessor();
    if (terminateOperation_ || !processor || image.width == 0 || image.height == 0) {
        return nullptr;
    }
    const VideoSettings settings = processor->videoSettings();
    const uint32_t W = settings.width;
    const uint32_t H = settings.height;
    if (W == 0 || H == 0) {
        return nullptr;
    }
    // The smaller ratio lets the whole window fit. For 1920 x 1080, a window of 2400 x 1200 gives
    // 0.8 and 0.9, so it is drawn at 0.8 as 1920 x 960 with bars of 60 rows above and below.
    const float s = std::min(static_cast<float>(W) / static_cast<float>(image.width),
                             static_cast<float>(H) / static_cast<float>(image.height));
    uint32_t drawnWidth = image.width;
    uint32_t drawnHeight = image.height;
    // A window smaller than the frame keeps its size unless the TV screen is to be filled: 800 x
    // 600 in 1920 x 1080 has a scale of 1.8 and is drawn unscaled at 560, 240.
    if (s <= 1.0f || platform::UserDefaults::standardUserDefaults().boolForKey(KRVNSettingsKeys::kFillTvScreen)) {
        drawnWidth = std::min(W, static_cast<uint32_t>(std::floor(s * static_cast<float>(image.width))));
        drawnHeight = std::min(H, static_cast<uint32_t>(std::floor(s * static_cast<float>(image.height))));
    }
    auto buffer = windowPictures_.buffer(PixelBuffer::Format::BGRA, W, H);
    // A very thin window can shrink to nothing: 1 x 4000 in a frame 1080 high gives a width of
    // 0.27, which is floored to 0.
    if (!buffer || drawnWidth == 0 || drawnHeight == 0) {
        return nullptr;
    }
    // A picture of the pool holds an earlier window's: cleared, so that the bars around a
    // window that changed its size are black.
    std::memset(buffer->baseAddressOfPlane(0), 0, buffer->bytesPerRowOfPlane(0) * buffer->heightOfPlane(0));
    if (!windowTransfer_) {
        windowTransfer_ = std::make_unique<platform::PixelTransfer>();
    }
    // The halves are whole numbers, so an odd remainder leaves the extra row or column at the
    // bottom or right.
    const platform::PixelRect rect{(W - drawnWidth) / 2, (H - drawnHeight) / 2, drawnWidth, drawnHeight};
    if (!windowTransfer_->transfer(image, buffer->bgraView(), rect)) {
        return nullptr;
    }
    return buffer;
}

std::shared_ptr<PixelBuffer> CaptureEngine::createYUVPixelBufferFrom(const PixelBuffer& pixelBuffer)
{
    if (pixelBuffer.format() != PixelBuffer::Format::BGRA) {
        return nullptr;
    }
    // NV12 keeps one colour sample for each block of 2 x 2 pixels, hence the even size.
    const uint32_t width = pixelBuffer.width() & ~1u;
    const uint32_t height = pixelBuffer.height() & ~1u;
    auto buffer = windowYUVPictures_.buffer(PixelBuffer::Format::NV12, width, height);
    if (!buffer) {
        return nullptr;
    }
    platform::BGRAImageView source = pixelBuffer.bgraView();
    // The source view is cut to the same even size, so an odd last row or column is left out and
    // nothing is scaled.
    source.width = width;
    source.height = height;
    // A transfer of its own: currentWindowScreenshotInYUV calls this after releasing windowLock_,
    // under which windowTransfer_ is used.
    platform::PixelTransfer transfer;
    if (!transfer.transfer(source, buffer->nv12View(), platform::PixelRect{0, 0, width, height})) {
        return nullptr;
    }
    return buffer;
}

// --- Displays and the computer ---

uint32_t CaptureEngine::maxCaptureResolutionForDisplay(uint32_t displayID)
{
    return maxCaptureResolutionForScreen(displayID, screenFromDisplayID(displayID));
}

// Returns the height of the largest suitable stream: 2160, 1080 or 720. An unknown screen falls
// through both size checks and ends at 1080.
uint32_t CaptureEngine::maxCaptureResolutionForScreen(uint32_t displayID,
                                                      const std::optional<platform::DisplayInfo>& screen)
{
    const auto sender = KRVNLogClass<CaptureEngine>();
    if (!screen) {
        KRVNLog(sender, "WARNING: cannot find NSScreen for display {}! Assuming it is NOT Retina.", displayID);
    } else if (screen->backingScaleFactor > 1.0) {
        KRVNLog(sender, "Retina display {} with scale factor {:.2f}, suitable for 4K", displayID,
                screen->backingScaleFactor);
        return 2160;
    }
    const double width = screen ? screen->width : 0;
    const double height = screen ? screen->height : 0;
    if (width > 0 && height > 0) {
        // Both sides must exceed their limit: 1440 x 900 gives 1080, while 1280 x 800 and 1920 x
        // 800 give 720.
        const bool sufficient = width > 1280 && height > 800;
        KRVNLog(sender, "Non-Retina display {} with resolution {:.1f} x {:.1f}, {} for 1080p stream", displayID, width,
                height, sufficient ? "sufficient" : "NOT sufficient");
        return sufficient ? 1080 : 720;
    }
    KRVNLog(sender, "WARNING: Failed to detect the display {} resolution. Assuming it is sufficient for 1080p stream.",
            displayID);
    return 1080;
}

bool CaptureEngine::isHardwareSuitableFor1080pStream()
{
    // Worked out at the first call and kept for the life of the process; C++ lets one thread do
    // this while others wait.
    static const bool suitable =
        isSuitableFor1080pStream(platform::HardwareModel::modelIdentifier(),
                                 platform::HardwareModel::usableProcessorCount(),
                                 H264EncoderVT::isHWAcceleratedEncoderAvailable());
    return suitable;
}

bool CaptureEngine::isSuitableFor1080pStream(const std::optional<std::string>& model, unsigned usableProcessors,
                                             bool hardwareEncoder)
{
    const auto sender = KRVNLogClass<CaptureEngine>();
    if (!model) {
        KRVNLog(sender, "ERROR: cannot retrieve the computer model");
    }
    // The two-core models of their time.
    static const std::array<const char*, 32> unsuitable = {
        "MacBookAir1,", "MacBookAir2,", "MacBookAir3,", "MacBook1,",    "MacBook2,",    "MacBook3,",
        "MacBook4,",    "MacBook5,",    "MacBook6,",    "MacBook7,",    "MacBook8,1",   "MacBookPro1,",
        "MacBookPro2,", "MacBookPro3,", "MacBookPro4,", "MacBookPro5,", "MacBookPro6,", "MacBookPro7,",
        "Macmini1,",    "Macmini2,",    "Macmini3,",    "Macmini4,",    "iMac1,",       "iMac2,",
        "iMac3,",       "iMac4,",       "iMac5,",       "iMac6,",       "iMac7,",       "iMac8,",
        "iMac9,",       "iMac10,"};
    const std::string name = upper(model.value_or(""));
    // The comma closes the model number: "MacBookPro1," matches MacBookPro1,1 but not
    // MacBookPro11,1. Both sides are compared in upper case.
    const bool listed = model && std::any_of(unsuitable.begin(), unsuitable.end(),
                                             [&](const char* prefix) { return name.starts_with(upper(prefix)); });
    // A hardware encoder outweighs both the list and the processor count. An unknown model counts
    // as not listed, so the number of processors decides.
    const bool suitable = hardwareEncoder || (!listed && usableProcessors >= kProcessorsFor1080pStream);
    KRVNLog(sender, "Computer model: \"{}\" with {} usable logical processors and {} hardware H264 encoder - {}suitable "
            "for 1080p",
            model.value_or("unknown"), usableProcessors, hardwareEncoder ? "a" : "no", suitable ? "" : "NOT ");
    return suitable;
}

std::optional<platform::DisplayInfo> CaptureEngine::screenFromDisplayID(uint32_t displayID)
{
    return platform::DisplayConfiguration::display(displayID);
}

FrameSize CaptureEngine::logicalScreenResolutionForDisplay(uint32_t displayID)
{
    const auto screen = screenFromDisplayID(displayID);
    // An unknown display gives a default FrameSize, for which rawFrameResolutionForScreenSize
    // keeps the target size.
    return screen ? FrameSize{static_cast<double>(screen->width), static_cast<double>(screen->height)} : FrameSize{};
}

FrameSize CaptureEngine::nativeDeviceResolutionForDisplay(uint32_t displayID)
{
    const auto screen = screenFromDisplayID(displayID);
    if (!screen) {
        KRVNLog(KRVNLogClass<CaptureEngine>(), "WARNING: Failed to detect the device pixel resolution for the display {} !",
                displayID);
        return {};
    }
    // X screens are laid out in device pixels already.
    return FrameSize{static_cast<double>(screen->width), static_cast<double>(screen->height)};
}

FrameSize CaptureEngine::rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder)
{
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
    const int64_t streamHeight = defaults.integerForKey(KRVNSettingsKeys::kVideoStreamHeight);
    const bool fill = defaults.boolForKey(KRVNSettingsKeys::kFillTvScreen);
    // The display is only asked when its aspect ratio matters.
    const bool needsScreen = !usingX264Encoder && !fill;
    // The empty size stands in where the screen was not asked; the x264 and fill cases return
    // before they look at it.
    return rawFrameResolutionForScreenSize(needsScreen ? logicalScreenResolutionForDisplay(displayID) : FrameSize{},
                                           usingX264Encoder, streamHeight, fill);
}

// Depends on its arguments alone, so it serves both a display looked up by ID and the portal,
// where the size is known from the first picture.
FrameSize CaptureEngine::rawFrameResolutionForScreenSize(FrameSize screen, bool usingX264Encoder,
                                                         int64_t videoStreamHeight, bool fillTvScreen)
{
    const auto sender = KRVNLogClass<CaptureEngine>();
    // Any height other than 720 or 2160, an unset 0 included, means 1080.
    FrameSize target{1920, 1080};
    if (videoStreamHeight == 720) {
        target = {1280, 720};
    } else if (videoStreamHeight == 2160) {
        target = {3840, 2160};
    }
    KRVNLog(sender, "Target video stream resolution: {:.1f} x {:.1f}", target.width, target.height);
    if (usingX264Encoder) {
        if (target.width > 1920 || target.height > 1080) {
            KRVNLog(sender, "WARNING: 4K stream with the x264 encoder! Forcing 1080p.");
            return FrameSize{1920, 1080};
        }
        return target;
    }
    if (fillTvScreen) {
        return target;
    }
    // A display whose size is unknown keeps the target (its ratio would be no number).
    if (!(screen.width > 0 && screen.height > 0)) {
        // The negated test also sends sizes that are not a number this way, because comparisons
        // with NaN are false.
        return target;
    }
    const double a = screen.width / screen.height;
    const double t = target.width / target.height;
    // An exact comparison is enough for true 16:9 screens, as 2560 / 1440 and 1920 / 1080 round to
    // the same double. A nearly equal ratio such as that of 1366 x 768 is adapted below.
    if (a == t) {
        return target;
    }
    FrameSize result;
    // The side that would need bars is shortened. A 1920 x 1200 screen has a ratio of 1.6 and
    // gives 1728 x 1080; a 2560 x 1080 screen is wider than the target and gives 1920 x 810.
    if (t > a) {
        result = {target.height * a, target.height};
    } else {
        result = {target.width, target.width / a};
    }
    KRVNLog(sender, "Raw frame resolution adapted to preserve the screen aspect ratio {:.2f}: {:.1f} x {:.1f}", a,
            result.width, result.height);
    return result;
}

bool CaptureEngine::usesScreenCastPortal()
{
    return platform::ScreenCastConsent::isPortalSession();
}

bool CaptureEngine::isScreenRecordingAllowed()
{
    if (usesScreenCastPortal()) {
        // In a portal session the kept consent is asked and no stream is opened.
        return platform::ScreenCastConsent().preflight();
    }
    const uint32_t mainDisplay = platform::DisplayConfiguration::mainDisplayID();
    platform::DisplayStream::Properties properties;
    properties.minimumFrameTime = std::chrono::nanoseconds(1'000'000'000 / 30);
    // The permission is tested by really starting a stream on the main display. The handler is
    // empty because the result of start is the answer and no picture is needed.
    auto stream = platform::DisplayStream::create(mainDisplay, "KorvaneTVTestDisplayStreamSerialQueue", properties,
                                                  [](platform::DisplayStream::Status, const platform::BGRAImageView*,
                                                     uint64_t) {});
    if (!stream) {
        return false;
    }
    const bool allowed = stream->start();
    // A stream that started is stopped again within the usual bound, so the test leaves no capture
    // running beside the real one.
    if (allowed) {
        stream->stop(kDisplayStreamStopBound);
    }
    return allowed;
}
