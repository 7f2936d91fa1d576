/*
 * Turns screen pictures into an evenly timed video stream. A tick on the pacing queue takes a slot
 * on a time grid, fetches a picture, crops it if an earlier analysis said so and passes it to the
 * encoding queue, where encoder and CMAF muxer are made as needed. Two lag checks, one fed by the
 * TV's reported position and one by the packer's backlog, can open a window in which frames are
 * dropped; the first frame past it moves the time base on. setIsDeliveringMediaData(true) starts
 * the queues, stopOperation() ends them.
 */
#include "engine/SampleProcessor.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "engine/AudioDriverManager.h"
#include "engine/AudioManager.h"
#include "engine/CaptureEngine.h"
#include "engine/FFmpegMuxer.h"
#include "engine/MPEG2TSEncoder.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// A receiver-lag acceleration grows the tolerated lag by a quarter second.
constexpr int64_t kMarginGrowthNanos = 250'000'000;
// No receiver-lag acceleration within a second, no sender-lag one within two, of the last.
constexpr uint64_t kReceiverLagCoolDownNanos = 1'000'000'000;
constexpr uint64_t kSenderLagCoolDownNanos = 2'000'000'000;
constexpr double kSixteenByNine = 1.7777777777777777;
constexpr double kNineBySixteen = 0.5625;

uint64_t now()
{
    return platform::Clock::host().nowNanos();
}

// A rate of zero counts as 30, so the divisions by the rate never meet a zero.
uint32_t framesPerSecondOf(const VideoSettings& settings)
{
    return settings.framesPerSecond > 0 ? settings.framesPerSecond : 30;
}

// One frame interval in whole nanoseconds (truncated).
uint64_t frameNanos(const VideoSettings& settings)
{
    // 30 frames per second give 33,333,333 ns. Adding this value up would drift, so the pacing
    // grid multiplies by the slot number before it divides.
    return kNanosPerSecond / framesPerSecondOf(settings);
}

bool isQuarterTurn(uint32_t orientation)
{
    return orientation >= 5 && orientation <= 8;
}

// Red, green and blue of one pixel of a buffer (NV12 in video range, BT.601, as the
// capture makes it; or BGRA).
struct RGB {
    int r, g, b;
};

uint8_t clampByte(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Reads without checking bounds, so callers pass coordinates inside a rectangle that rectInside()
// accepted. Four luma pixels share one Cb/Cr pair, hence the halved row and column; the column is
// doubled again because a pair takes two bytes.
RGB pixelAt(const PixelBuffer& buffer, uint32_t x, uint32_t y)
{
    if (buffer.format() == PixelBuffer::Format::BGRA) {
        const uint8_t* p = buffer.baseAddressOfPlane(0) + y * buffer.bytesPerRowOfPlane(0) + size_t{x} * 4;
        return {p[2], p[1], p[0]};
    }
    const int luma = buffer.baseAddressOfPlane(0)[y * buffer.bytesPerRowOfPlane(0) + x];
    const uint8_t* chroma = buffer.baseAddressOfPlane(1) + (y / 2) * buffer.bytesPerRowOfPlane(1) + (x / 2) * 2;
    // Fixed-point conversion scaled by 256, with 128 added to round. With neutral chroma (128),
    // luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255. Strong colours can leave
    // the range and are clamped.
    const int c = luma - 16;
    const int d = chroma[0] - 128;
    const int e = chroma[1] - 128;
    return {clampByte((298 * c + 409 * e + 128) >> 8), clampByte((298 * c - 100 * d - 208 * e + 128) >> 8),
            clampByte((298 * c + 516 * d + 128) >> 8)};
}

bool rectInside(const platform::PixelRect& rect, const PixelBuffer& buffer)
{
    // The size is compared with what is left after x and y, since x + width could wrap in 32 bits;
    // testing x and y first keeps that subtraction from wrapping too.
    return rect.width > 0 && rect.height > 0 && rect.x < buffer.width() && rect.y < buffer.height() &&
           rect.width <= buffer.width() - rect.x && rect.height <= buffer.height() - rect.y;
}

// Where the pixel (x, y) of the upright picture comes from in a picture stored with that
// image orientation (the eight orientations of EXIF/TIFF). w and h are the upright size.
std::pair<uint32_t, uint32_t> sourceOfUprightPixel(uint32_t orientation, uint32_t x, uint32_t y, uint32_t w,
                                                   uint32_t h)
{
    // With orientation 6 a stored 1920 x 1080 picture has an upright size of 1080 x 1920, and its
    // top left pixel comes from (0, 1079), the stored bottom left. Values outside 2 to 8 map
    // straight across.
    switch (orientation) {
    case 2: return {w - 1 - x, y};             // mirrored
    case 3: return {w - 1 - x, h - 1 - y};     // turned half
    case 4: return {x, h - 1 - y};             // mirrored upside down
    case 5: return {y, x};                     // transposed
    case 6: return {y, w - 1 - x};             // to be turned a quarter clockwise
    case 7: return {h - 1 - y, w - 1 - x};     // transversed
    case 8: return {h - 1 - y, x};             // to be turned a quarter anticlockwise
    default: return {x, y};
    }
}

// Copies the rectangle of the source into a buffer of the pool of the same format (every
// pixel written), turned upright by the orientation (1 keeps it as it is). For NV12 the
// rectangle must start on even pixels.
std::shared_ptr<PixelBuffer> copyRect(const PixelBuffer& source, platform::PixelRect rect, uint32_t orientation,
                                      PixelBufferPool& pool)
{
    const bool turned = isQuarterTurn(orientation);
    const uint32_t outWidth = turned ? rect.height : rect.width;
    const uint32_t outHeight = turned ? rect.width : rect.height;
    // The pool may hand back a buffer with an older picture still in it, so the copying below
    // cannot count on zeroed bytes.
    auto result = pool.buffer(source.format(), outWidth, outHeight);
    if (!result) {
        return nullptr;
    }
    if (source.format() == PixelBuffer::Format::BGRA) {
        for (uint32_t y = 0; y < outHeight; ++y) {
            uint8_t* row = result->baseAddressOfPlane(0) + y * result->bytesPerRowOfPlane(0);
            if (orientation == 1) {
                std::memcpy(row,
                            source.baseAddressOfPlane(0) + (rect.y + y) * source.bytesPerRowOfPlane(0) +
                                size_t{rect.x} * 4,
                            size_t{outWidth} * 4);
                continue;
            }
            for (uint32_t x = 0; x < outWidth; ++x) {
                // The mapping works in coordinates of the rectangle; the rectangle's offset is
                // added to its result afterwards.
                const auto [sx, sy] = sourceOfUprightPixel(orientation, x, y, outWidth, outHeight);
                std::memcpy(row + size_t{x} * 4,
                            source.baseAddressOfPlane(0) + (rect.y + sy) * source.bytesPerRowOfPlane(0) +
                                size_t{rect.x + sx} * 4,
                            4);
            }
        }
        return result;
    }
    // NV12: the luma plane pixel by pixel, the chroma plane in 2 × 2 blocks.
    for (uint32_t y = 0; y < outHeight; ++y) {
        uint8_t* row = result->baseAddressOfPlane(0) + y * result->bytesPerRowOfPlane(0);
        if (orientation == 1) {
            std::memcpy(row, source.baseAddressOfPlane(0) + (rect.y + y) * source.bytesPerRowOfPlane(0) + rect.x,
                        outWidth);
            continue;
        }
        for (uint32_t x = 0; x < outWidth; ++x) {
            const auto [sx, sy] = sourceOfUprightPixel(orientation, x, y, outWidth, outHeight);
            row[x] = source.baseAddressOfPlane(0)[(rect.y + sy) * source.bytesPerRowOfPlane(0) + rect.x + sx];
        }
    }
    const uint32_t chromaWidth = outWidth / 2;
    const uint32_t chromaHeight = outHeight / 2;
    for (uint32_t y = 0; y < chromaHeight; ++y) {
        uint8_t* row = result->baseAddressOfPlane(1) + y * result->bytesPerRowOfPlane(1);
        if (orientation == 1) {
            std::memcpy(row,
                        source.baseAddressOfPlane(1) + (rect.y / 2 + y) * source.bytesPerRowOfPlane(1) +
                            size_t{rect.x / 2} * 2,
                        size_t{chromaWidth} * 2);
            continue;
        }
        for (uint32_t x = 0; x < chromaWidth; ++x) {
            // The same mapping runs on the half-size grid, and each step moves Cb and Cr together
            // as two bytes, so their order survives a turn.
            const auto [sx, sy] = sourceOfUprightPixel(orientation, x, y, chromaWidth, chromaHeight);
            std::memcpy(row + size_t{x} * 2,
                        source.baseAddressOfPlane(1) + (rect.y / 2 + sy) * source.bytesPerRowOfPlane(1) +
                            size_t{rect.x / 2 + sx} * 2,
                        2);
        }
    }
    return result;
}

std::string floatText(float value)
{
    char text[32];
    // to_chars ignores the locale and writes the shortest text that reads back as the same float,
    // so the decimal sign is a point everywhere. It adds no terminating zero, hence the string is
    // built up to result.ptr.
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

} // namespace

// Where the pacing and the analysis run: a serial queue of their own, or the test's loop.
class SampleProcessor::TaskRunner {
public:
    TaskRunner(const char* name, platform::MainLoop* loop) : loop_(loop)
    {
        if (!loop_) {
            queue_ = std::make_unique<platform::SerialQueue>(name);
        }
    }
    ~TaskRunner()
    {
        if (queue_ && queue_->isCurrent()) {
            // Released by one of its own tasks: the queue's thread is joined elsewhere once
            // that task has returned.
            std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
        }
    }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void async(std::function<void()> task)
    {
        if (queue_) {
            queue_->async(std::move(task));
        } else {
            loop_->post(std::move(task));
        }
    }
    void after(uint64_t nanos, std::function<void()> task)
    {
        if (queue_) {
            queue_->after(std::chrono::nanoseconds(nanos), std::move(task));
        } else {
            loop_->postAfter(std::chrono::nanoseconds(nanos), std::move(task));
        }
    }

private:
    platform::MainLoop* loop_;
    std::unique_ptr<platform::SerialQueue> queue_;
};

std::shared_ptr<SampleProcessor> SampleProcessor::create(SampleProcessorSession& session,
                                                         const MirroringPipeline& pipeline)
{
    return create(session, pipeline, Options());
}

// init() runs once a shared pointer owns the object: inside the constructor weak_from_this() would
// still be empty, and the tasks queued later depend on it.
std::shared_ptr<SampleProcessor> SampleProcessor::create(SampleProcessorSession& session,
                                                         const MirroringPipeline& pipeline, Options options)
{
    std::shared_ptr<SampleProcessor> processor(new SampleProcessor(session, pipeline, std::move(options)));
    processor->init();
    return processor;
}

// Members are initialised in declaration order, so options_ must stay declared before settings_,
// which reads its encoder factory. The analysis queue lives as long as the processor, while the
// pacing and encoding queues are made anew at a start.
SampleProcessor::SampleProcessor(SampleProcessorSession& session, const MirroringPipeline& pipeline, Options options)
    : session_(session), pipeline_(pipeline), options_(std::move(options)),
      settings_(session, options_.encoderFactory)
{
    analysisQueue_ = std::make_shared<TaskRunner>("KorvaneTVVideoAnalysisQueue", options_.taskLoop);
}

void SampleProcessor::init()
{
    // The target resolution is defined before the encoder is set up. The encoder made here is a
    // first one: deliverVideoFrameOnGrid() may replace it later, for example when the hardware
    // encoder fails.
    session_.defineTargetStreamResolution();
    const FrameSize size = CaptureEngine::rawFrameResolutionForDisplay(session_.capturedDisplayID(), false);
    settings_.initializeH264EncoderForFrameSize(size);
    createAudioManager();
}

SampleProcessor::~SampleProcessor()
{
    // Queued tasks hold a weak pointer and take a strong one while they run, so the last reference
    // can go away inside such a task, and this destructor then runs on that queue's own thread.
    isDeliveringMediaData_ = false;
    if (auto encoder = settings_.h264Encoder()) {
        encoder->stopOperation();
    }
    if (auto manager = audioManager()) {
        manager->stopOperation();
    }
}

// --- Video settings and encoder ---

VideoSettings SampleProcessor::videoSettings() const
{
    return settings_.videoSettings();
}

bool SampleProcessor::isUsingX264Encoder() const
{
    return settings_.isUsingX264Encoder();
}

std::shared_ptr<H264Encoder> SampleProcessor::h264Encoder() const
{
    return settings_.h264Encoder();
}

void SampleProcessor::initializeH264EncoderForFrameSize(FrameSize size)
{
    settings_.initializeH264EncoderForFrameSize(size);
}

void SampleProcessor::setSamsungNativeQualityTier(uint32_t tier, bool forceUpdate)
{
    settings_.setSamsungNativeQualityTier(tier, forceUpdate);
}

std::shared_ptr<MPEG2TSEncoder> SampleProcessor::mpeg2tsEncoder() const
{
    return session_.mpeg2tsEncoder();
}

// --- Sound ---

void SampleProcessor::createAudioManager()
{
    // A check given in the options takes the place of the driver's answer. The manager is built
    // before the lock is taken, so queueLock_ covers just the pointer swap.
    const bool systemAudio =
        options_.isSystemAudioEnabled ? options_.isSystemAudioEnabled()
                                      : AudioDriverManager::sharedInstance().isSystemAudioEnabled();
    auto manager = std::make_shared<AudioManager>(!systemAudio, pipeline_);
    std::lock_guard lock(queueLock_);
    audioManager_ = std::move(manager);
}

void SampleProcessor::restartAudio()
{
    // The old manager is stopped before its successor is made. The new one starts at the present
    // time, not at the stream's start.
    if (auto previous = audioManager()) {
        previous->stopOperation();
    }
    createAudioManager();
    if (auto manager = audioManager()) {
        manager->startAudioAtTime(now());
    }
}

void SampleProcessor::deliverAudioSample(const AudioSampleBuffer& sampleBuffer)
{
    if (!isDeliveringMediaData_) {
        return;
    }
    if (auto manager = audioManager()) {
        manager->deliverAudioSample(sampleBuffer);
    }
}

std::shared_ptr<AudioManager> SampleProcessor::audioManager() const
{
    // Callers get a reference of their own, so a manager that restartAudio() replaces meanwhile
    // stays alive until their call returns.
    std::lock_guard lock(queueLock_);
    return audioManager_;
}

void SampleProcessor::startSilentAudioGeneration()
{
    if (!isDeliveringMediaData_) {
        return;
    }
    if (auto manager = audioManager()) {
        manager->startPCMDirectSilentAudioGeneration();
    }
}

void SampleProcessor::stopSilentAudioGeneration()
{
    if (auto manager = audioManager()) {
        manager->stopPCMDirectSilentAudioGeneration();
    }
}

namespace {

// The value under the key, or null.
const nlohmann::json& dictionaryValue(const nlohmann::json& dict, const std::string& key)
{
    // A reference is returned, so a missing key needs an object that outlives the call. A found
    // value is valid only as long as the dictionary is.
    static const nlohmann::json none;
    if (!dict.is_object()) {
        return none;
    }
    const auto found = dict.find(key);
    return found != dict.end() ? *found : none;
}

// A text's leading whole number: blanks, a sign and digits, the value kept within 32 bits.
int32_t leadingInteger(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string::npos) {
        return 0;
    }
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') {
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping at 2^32 after each digit keeps long texts from overflowing 64 bits yet stays
        // beyond the 32-bit range, so the final clamp gives the limit: "99999999999" ends as
        // 2,147,483,647. "-12ab" gives -12.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 32);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A text as a flag: after blanks, a sign and leading zeros, "Y", "y", "T", "t" or a digit 1 to 9.
bool leadingFlag(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string::npos) {
        return false;
    }
    if (text[i] == '-' || text[i] == '+') {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    // Only the first character after the zeros counts: "007" and "yes" are true, "0", "000" and
    // "no" are false.
    return i < text.size() && std::string_view("YyTt123456789").find(text[i]) != std::string_view::npos;
}

} // namespace

bool SampleProcessor::getBoolFromDict(const nlohmann::json& dict, const std::string& withKey)
{
    const auto& value = dictionaryValue(dict, withKey);
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0;
    }
    return value.is_string() && leadingFlag(value.get<std::string>());
}

int32_t SampleProcessor::getIntFromDict(const nlohmann::json& dict, const std::string& withKey)
{
    const auto& value = dictionaryValue(dict, withKey);
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        // Unsigned values are read as unsigned first; one above the signed 64-bit range would
        // otherwise turn negative and clamp to the wrong end.
        return value.is_number_unsigned()
                   ? static_cast<int32_t>(std::min<uint64_t>(value.get<uint64_t>(), INT32_MAX))
                   : static_cast<int32_t>(std::clamp<int64_t>(value.get<int64_t>(), INT32_MIN, INT32_MAX));
    }
    if (value.is_number()) {
        const double number = value.get<double>();
        // The fraction is cut towards zero, 2.9 to 2 and -2.9 to -2. NaN is caught first because
        // clamp lets it through and converting it to an integer is undefined.
        return std::isnan(number) ? 0 : static_cast<int32_t>(std::clamp<double>(number, INT32_MIN, INT32_MAX));
    }
    return value.is_string() ? leadingInteger(value.get<std::string>()) : 0;
}

void SampleProcessor::stopOperation()
{
    // The flag goes first: ticks, frames on the encoding queue and the wait for a picture all look
    // at it, and a tick that finds it false schedules no successor.
    setIsDeliveringMediaData(false);
    {
        // A tick waiting for its picture ends at once.
        std::lock_guard lock(latestVideoFrameUpdateLock_);
    }
    // Taking the lock between clearing the flag and notifying closes the gap in which a waiter has
    // checked the flag but is not asleep yet; the wake-up would be lost there.
    pictureArrived_.notify_all();
    settings_.stop();
    std::shared_ptr<TaskRunner> pacing;
    std::shared_ptr<TaskRunner> encoding;
    {
        // The queues are taken out under the lock but released outside it. A running tick or
        // delivery may itself need queueLock_ for pacingQueue(), encodingQueue() or
        // audioManager(), so waiting for it with the lock held would deadlock.
        std::lock_guard lock(queueLock_);
        pacing = std::move(pacingQueue_);
        encoding = std::move(encodingQueue_);
    }
    // Each waits for a task in progress (a tick, one frame's encoding), unless this is one.
    pacing.reset();
    encoding.reset();
    if (auto manager = audioManager()) {
        manager->stopOperation();
    }
}

// --- Pictures and pacing ---

void SampleProcessor::updateCurrentVideoFrame(std::shared_ptr<PixelBuffer> frame, uint32_t orientation)
{
    previousScreenUpdateTime_ = now();
    {
        std::lock_guard lock(latestVideoFrameUpdateLock_);
        latestVideoFrame_ = std::move(frame);
        latestVideoFrameOrientation_ = orientation;
        // The serial, not the pointer, tells the waiting tick that something new came, since a
        // recycled buffer can arrive at the same address.
        ++pictureSerial_;
    }
    pictureArrived_.notify_all();
}

uint64_t SampleProcessor::timeSinceLastFrameUpdateNSec() const
{
    const uint64_t previous = previousScreenUpdateTime_;
    const uint64_t current = now();
    return previous == 0 || current < previous ? 0 : current - previous;
}

std::shared_ptr<SampleProcessor::TaskRunner> SampleProcessor::pacingQueue() const
{
    std::lock_guard lock(queueLock_);
    return pacingQueue_;
}

std::shared_ptr<SampleProcessor::TaskRunner> SampleProcessor::encodingQueue() const
{
    std::lock_guard lock(queueLock_);
    return encodingQueue_;
}

void SampleProcessor::enqueueDelivery(const std::shared_ptr<PixelBuffer>& frame, uint64_t captureTime,
                                      uint64_t followingGridTime)
{
    auto queue = encodingQueue();
    if (!queue) {
        return;
    }
    // The limit bounds how many pictures the queued tasks keep alive when encoding is slower than
    // pacing. A frame lost here leaves a hole on the grid, but the capture times of later frames
    // do not shift.
    if (pendingDeliveries_ >= kMaxPendingDeliveries) {
        KRVNLog(this, "WARNING: The encoder is {} frames behind, dropping the frame captured at {}",
                pendingDeliveries_.load(), captureTime);
        return;
    }
    ++pendingDeliveries_;
    // Frames made to fill a stall (no following grid time) are all encoded; a grid frame is
    // skipped when a newer grid frame waits behind it.
    const uint64_t sequence = followingGridTime != 0 ? ++newestGridDelivery_ : 0;
    queue->async([weak = weak_from_this(), frame, captureTime, followingGridTime, sequence] {
        if (auto self = weak.lock()) {
            // With grid frames 7, 8 and 9 waiting, the newest is 9: 7 and 8 are skipped and 9 is
            // encoded, so a slow encoder catches up instead of working through old pictures. Fill
            // frames carry 0 and pass this test.
            if (sequence != 0 && sequence < self->newestGridDelivery_.load()) {
                ++self->staleFramesSkipped_;
                ++self->staleRun_;
            } else {
                if (self->staleRun_ > 0) {
                    KRVNLog(self.get(), "WARNING: The encoder fell behind; {} stale frames were skipped",
                            self->staleRun_);
                    self->staleRun_ = 0;
                }
                self->deliverVideoFrameOnGrid(frame, captureTime, followingGridTime);
            }
            // Counted down after the encoding, so the frame being encoded still counts as pending.
            --self->pendingDeliveries_;
        }
    });
}

void SampleProcessor::setIsDeliveringMediaData(bool value)
{
    // exchange() lets one caller win when two set the flag at once, and just the change from false
    // to true goes on to build queues. Setting false leaves the queues in place; releasing them is
    // the part of stopOperation().
    if (isDeliveringMediaData_.exchange(value) == value || !value) {
        return;
    }
    std::shared_ptr<TaskRunner> queue;
    std::shared_ptr<TaskRunner> encoding;
    {
        std::lock_guard lock(queueLock_);
        if (pacingQueue_) {
            KRVNLog(this, "WARNING: FPS manager was already running when isDeliveringMediaData is being set!");
            return;
        }
        KRVNLog(this, "Start FPS manager");
        pacingQueue_ = std::make_shared<TaskRunner>("KorvaneTVVideoCaptureSerialQueue", options_.taskLoop);
        encodingQueue_ = std::make_shared<TaskRunner>("KorvaneTVVideoEncodingQueue", options_.taskLoop);
        pendingDeliveries_ = 0;
        // A pacing started again after a stop begins a new grid at its first tick instead of
        // filling the whole pause with repeated frames.
        previousVideoFrameGenerationTime_ = 0;
        queue = pacingQueue_;
        encoding = encodingQueue_;
    }
    const bool ownThread = options_.taskLoop == nullptr;
    if (ownThread) {
        // The encoder has to keep up with the pacing as well.
        encoding->async([] { platform::ThreadPriority::raiseCurrentThread(platform::ThreadPriority::kMediaThreadSteps); });
    }
    // This first task starts the chain of ticks; each later tick is scheduled by the one before
    // it.
    queue->async([weak = weak_from_this(), ownThread] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The pacing sleeps between ticks; a higher priority wakes it on time on a busy machine.
        if (ownThread && !platform::ThreadPriority::raiseCurrentThread(platform::ThreadPriority::kMediaThreadSteps)) {
            KRVNLog(self.get(), "The frame pacing runs at normal priority (no permission to raise it)");
        }
        self->grabVideoFrame();
    });
}

void SampleProcessor::grabVideoFrame()
{
    if (!isDeliveringMediaData_) {
        return;
    }
    // The slot is fixed before a picture is fetched, so time spent waiting for the display does
    // not move this tick's capture time.
    const FrameTick tick = placeTickOnGrid();
    // A tick inside an acceleration window sends no picture, yet it still pumps the packer and
    // schedules its successor, so the chain carries on past the window.
    if (!isAcceleratingAtTime(tick.captureTime)) {
        if (session_.hasCaptureEngine() && session_.capturedWindowNumber() >= 0) {
            deliverWindowPicture(tick);
        } else {
            deliverDisplayPicture(tick);
        }
    }
    // Each tick also pumps the transport stream: while the encoder is late (and the sound
    // waits for its pictures) the packer still sends the clock on time from here, a thread
    // that keeps its beat on a busy machine. The pacing never waits for the stream's first
    // frame: that frame comes from the pictures this thread hands on.
    if (auto packer = mpeg2tsEncoder()) {
        packer->generatePacketsWithoutWaiting();
    }
    scheduleNextGrabVideoFrameFromCaptureTime(tick.captureTime);
}

SampleProcessor::FrameTick SampleProcessor::placeTickOnGrid()
{
    const uint32_t fps = framesPerSecondOf(videoSettings());
    const double intervalNanos = static_cast<double>(kNanosPerSecond) / fps;
    const uint64_t current = now();
    const uint64_t previous = previousVideoFrameGenerationTime_;

    // The capture time stays on the grid of the previous one; a late tick skips whole slots.
    // The grid is counted in slots from its origin, so that its times never drift from the
    // exact multiples of 1 / fps (a new frame rate starts a new grid at the previous tick).
    FrameTick tick;
    tick.captureTime = current;
    // previous is 0 on the first tick after a start: there is no expected time to be late against,
    // and the tick's own time becomes slot 0.
    if (previous > 0) {
        // Slot 0 of a new grid is the previous tick, so capture times keep rising across a change
        // of frame rate.
        if (gridFramesPerSecond_ != fps || gridTime(gridSlot_) != previous) {
            gridOrigin_ = previous;
            gridSlot_ = 0;
            gridFramesPerSecond_ = fps;
        }
        const double elapsed = static_cast<double>(current) - static_cast<double>(previous);
        // At 30 frames per second an elapsed 120 ms is 3.6 intervals and rounds to 4: the tick
        // moves on four slots, three of them skipped. The minimum of one slot keeps two ticks from
        // sharing a capture time when one comes early.
        const auto slots = static_cast<uint64_t>(std::max(1LL, std::llround(elapsed / intervalNanos)));
        // The slot this tick would have had on time; fillStallBefore() measures the stall from
        // here.
        tick.expected = gridTime(gridSlot_ + 1);
        if (slots > 1) {
            skippedFrameSlots_ += slots - 1;
            KRVNLog(this, "WARNING: The frame tick came {:.1f} ms late, skipping {} frame slots",
                    (elapsed - intervalNanos) / 1e6, slots - 1);
        }
        gridSlot_ += slots;
        tick.captureTime = gridTime(gridSlot_);
    } else {
        gridOrigin_ = current;
        gridSlot_ = 0;
        gridFramesPerSecond_ = fps;
    }
    // Travels with the frame as the time its successor is due; being other than 0, it also marks
    // the frame as one on the grid.
    tick.following = gridTime(gridSlot_ + 1);
    return tick;
}

void SampleProcessor::deliverWindowPicture(const FrameTick& tick)
{
    // Both encoders of this program take NV12 pictures.
    if (auto picture = session_.currentWindowScreenshotInYUV(true)) {
        enqueueDelivery(picture, tick.captureTime, tick.following);
    }
}

void SampleProcessor::deliverDisplayPicture(const FrameTick& tick)
{
    uint32_t orientation = kOrientationUp;
    std::shared_ptr<PixelBuffer> picture = readDisplayPicture(orientation);
    // Before the first picture there is nothing to repeat; this tick sends none and the next one
    // asks again.
    if (!picture) {
        KRVNLog(this, "WARNING: {} called when a video frame is not available, skipping a frame", "grabVideoFrame");
        return;
    }

    // Height over width of the uncropped buffer as stored: 1080 / 1920 is written as "0.5625".
    platform::UserDefaults::standardUserDefaults().setObject(
        KRVNSettingsKeys::kAspectRatio, floatText(static_cast<float>(picture->height()) / static_cast<float>(picture->width())));

    // The first tick after a start and late ones begin no analysis, so no scan of border pixels is
    // added while the pacing is behind.
    const bool onTime = tick.expected != 0 && tick.expected + kGridToleranceNanos > tick.captureTime;
    if (onTime) {
        triggerAnalysis(picture, orientation);
    }

    if (shouldCropFrameTo16x9_) {
        // The flag holds the verdict of an earlier picture, since an analysis just triggered runs
        // on its own queue. When no cropped copy can be made, the whole picture goes out.
        if (auto cropped = createProcessedVideoFrameFrom(picture, orientation, false)) {
            picture = std::move(cropped);
        }
    }

    // The fill frames are queued ahead of this one, so that capture times reach the encoder in
    // rising order.
    fillStallBefore(tick, picture);
    enqueueDelivery(picture, tick.captureTime, tick.following);
}

std::shared_ptr<PixelBuffer> SampleProcessor::readDisplayPicture(uint32_t& orientation)
{
    // The display is read for this tick: a picture read ahead of time would show the screen
    // up to a frame interval older. A display that does not answer in time leaves the tick
    // the newest picture there is.
    std::unique_lock lock(latestVideoFrameUpdateLock_);
    // Noting the serial before asking means that a picture arriving during the request already
    // satisfies the wait below.
    const uint64_t before = pictureSerial_;
    // updateCurrentVideoFrame() needs this lock to store the answer, so it is not held across the
    // request.
    lock.unlock();
    const bool asked = session_.requestDisplayPicture();
    lock.lock();
    if (asked) {
        // The flag is part of the condition so that stopOperation() ends the wait early. The
        // result is ignored, as a timeout just leaves the older picture, or null before the first.
        pictureArrived_.wait_for(lock, std::chrono::nanoseconds(kDisplayPictureWaitNanos),
                                 [&] { return pictureSerial_ != before || !isDeliveringMediaData_; });
    }
    orientation = latestVideoFrameOrientation_;
    return latestVideoFrame_;
}

void SampleProcessor::fillStallBefore(const FrameTick& tick, const std::shared_ptr<PixelBuffer>& picture)
{
    // A stall longer than 200 ms is filled with the same picture, at least 200 ms apart.
    if (tick.expected == 0 || tick.expected + kGridToleranceNanos >= tick.captureTime) {
        return;
    }
    const uint64_t stall = tick.captureTime - tick.expected;
    if (stall <= kStallFillIntervalNanos) {
        return;
    }
    // A stall of 1 s gives 5 extra frames, at 0, 200, 400, 600 and 800 ms after the expected time;
    // 500 ms gives 2, at 0 and 250 ms. The last one stays before the tick's own capture time.
    const uint64_t extra = stall / kStallFillIntervalNanos;
    KRVNLog(this,
            "The delay since the last frame generation is {:.2f} sec, greater than {:.2f} sec. Inject {} "
            "extra frames.",
            static_cast<double>(stall) / 1e9, 0.2, extra);
    injectedFrames_ += extra;
    for (uint64_t i = 0; i < extra && isDeliveringMediaData_; ++i) {
        // The 0 marks a frame off the grid, which the encoding queue does not skip as stale; the
        // limit on pending frames still applies to it.
        enqueueDelivery(picture, tick.expected + i * stall / extra, 0);
    }
}

void SampleProcessor::scheduleNextGrabVideoFrameFromCaptureTime(uint64_t captureTime)
{
    if (!isDeliveringMediaData_) {
        return;
    }
    auto queue = pacingQueue();
    if (!queue) {
        return;
    }
    previousVideoFrameGenerationTime_ = captureTime;
    const uint32_t fps = framesPerSecondOf(videoSettings());
    // On an unchanged grid the next slot is exact. After a change of rate one new interval is
    // added to this tick, and the next tick begins the new grid.
    const uint64_t next = gridFramesPerSecond_ == fps && gridTime(gridSlot_) == captureTime
                              ? gridTime(gridSlot_ + 1)
                              : captureTime + static_cast<uint64_t>(std::llround(static_cast<double>(kNanosPerSecond) / fps));
    const uint64_t current = now();
    auto tick = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->grabVideoFrame();
        }
    };
    // A slot closer than the tolerance counts as due now; the test also keeps the delay's unsigned
    // subtraction from wrapping.
    if (current + kGridToleranceNanos < next) {
        // The tick may come up to the grid's tolerance before its slot (it still takes the
        // slot's capture time); waking that early leaves it the most room to be late.
        queue->after(next - kGridToleranceNanos - current, std::move(tick));
    } else {
        KRVNLog(this,
                "WARNING: currentTime >= nextFrameCaptureTime in {}. We probably have HPC issues. Schedule the next "
                "frame immediately.",
                __func__);
        queue->async(std::move(tick));
    }
}

uint64_t SampleProcessor::gridTime(uint64_t slot) const
{
    const uint64_t fps = gridFramesPerSecond_ > 0 ? gridFramesPerSecond_ : 30;
    // Counted from the origin and rounded up each time, so errors do not add up: at 30 frames per
    // second slots 1, 2 and 3 lie 33,333,334, 66,666,667 and 100,000,000 ns after it.
    return gridOrigin_ + (slot * kNanosPerSecond + fps - 1) / fps;
}

void SampleProcessor::deliverVideoFrame(const std::shared_ptr<PixelBuffer>& frame, uint64_t withCaptureTime)
{
    // The 0 says that no following grid time is known; one frame interval after the capture time
    // is assumed instead.
    deliverVideoFrameOnGrid(frame, withCaptureTime, 0);
}

// Takes one frame the whole way: fix the stream's start, get a fitting encoder and muxer, close a
// finished acceleration window, then encode. The encoder is settled before the muxer, which is set
// up to match it, and the time base moves before the encoding, so this frame is already timed on
// the new base.
void SampleProcessor::deliverVideoFrameOnGrid(const std::shared_ptr<PixelBuffer>& frame, uint64_t withCaptureTime,
                                              uint64_t followingGridTime)
{
    if (!isDeliveringMediaData_ || !frame) {
        return;
    }
    const uint64_t captureTime = withCaptureTime;
    // Checked before anything is set up, so a frame dropped by a window neither starts the stream
    // nor touches the encoder.
    if (isAcceleratingAtTime(captureTime)) {
        return;
    }
    // The first frame that gets this far defines the stream's zero, and the sound is started at
    // the same capture time so that both share it.
    if (startPlaybackTime_ == 0) {
        setStartPlaybackTime(captureTime);
        if (auto manager = audioManager()) {
            manager->startAudioAtTime(captureTime);
        }
    }

    const std::string alias = session_.currentDeviceAlias();
    VideoSettings settings = videoSettings();
    FrameSize size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
    // For these receivers the stream size comes from the settings, not from the picture, and a new
    // size or key-frame interval needs a new encoder. Clearing the old one makes the creation
    // further down run.
    if (KRVNReceiverFamily::traitsOf(alias).samsungNative) {
        size = {static_cast<double>(settings.width), static_cast<double>(settings.height)};
        auto encoder = settings_.h264Encoder();
        if (encoder && (encoder->streamWidth() != settings.width || encoder->streamHeight() != settings.height ||
                        encoder->maxKeyFrameInterval() != settings.maxKeyFrameInterval)) {
            encoder->stopOperation();
            settings_.setH264Encoder(nullptr);
            KRVNLog(this, "Change the stream resolution/keyframeInterval to {} x {}, {}", settings.width,
                    settings.height, settings.maxKeyFrameInterval);
        }
    }
    // A hardware encoder that stopped taking pictures gives way to the software encoder,
    // which takes this frame.
    if (settings_.replaceFailedHardwareEncoder()) {
        // Read again after a replacement, as the copy taken above may no longer match the encoder
        // in use.
        settings = videoSettings();
    }
    if (!settings_.h264Encoder()) {
        settings_.initializeH264EncoderForFrameSize(size);
        settings = videoSettings();
    }
    auto encoder = settings_.h264Encoder();

    const bool cmaf = session_.isCurrentDeviceCMAF();
    // One muxer for the session. The pictures of a new encoder go on in it: it begins a new
    // header by itself when they differ from those before (another size, or other parameter
    // sets, as after a failed hardware encoder), and goes on in the same run otherwise.
    const bool otherEncoder = encoder && hasMuxedEncoder_ &&
                              (muxedEncoder_.owner_before(encoder) || encoder.owner_before(muxedEncoder_));
    // The muxer is made with a frame in hand, once its encoder is known. owner_before() above
    // compares ownership rather than addresses, so a new encoder placed where a freed one lay
    // still counts as another.
    if (cmaf && !session_.hasFfmpegMuxer() && isDeliveringMediaData_) {
        muxedEncoder_ = encoder;
        hasMuxedEncoder_ = encoder != nullptr;
        const auto durations =
            FFmpegMuxer::fragmentDurationsForDeviceAlias(alias, session_.capturedWindowNumber() < 0);
        VideoSettings muxerSettings = settings;
        if (KRVNReceiverFamily::traitsOf(alias).samsungNative) {
            // Changed in the muxer's copy only; the processor's own margins, which steer the lag
            // checks here, keep their values.
            muxerSettings.playbackAccelerationMargin = -1;
            muxerSettings.bufferDurationAccelerationMargin = -1;
            KRVNLog(this, "Samsung CMAF Settings maxKeyFrameInterval[{}] dataRate[{}] maxFragmentSize[{}]",
                    settings.maxKeyFrameInterval, settings.dataRateVT.maxBytesPerSecond, durations.maximumMiliSec);
        }
        const bool delayed = !(encoder && encoder->isHWAccelerated());
        session_.setFfmpegMuxer(FFmpegMuxer::initWithVideoSettings(muxerSettings, delayed, durations.maximumMiliSec,
                                                                   durations.minimumMiliSec));
    } else if (cmaf && otherEncoder) {
        KRVNLog(this, "The CMAF stream goes on with another H264 encoder");
        // Remembered so that the next frame from this encoder does not count as another change.
        muxedEncoder_ = encoder;
        // The software encoder's stream is delayed, also where it follows the hardware encoder's.
        if (auto muxer = session_.ffmpegMuxer(); muxer && !encoder->isHWAccelerated()) {
            muxer->delayMuxedStream();
        }
    }

    // The first frame past the window ends the acceleration in progress.
    {
        // Looked at again under the lock, as a window may have opened on another thread since the
        // check at the top.
        std::lock_guard lock(accelerationLock_);
        const uint64_t start = currentPlaybackAccelerationStartTime_;
        if (start != 0) {
            if (isAcceleratingAtTime(captureTime)) {
                return;
            }
            // A frame captured before the window opened is encoded as usual and leaves the window
            // open.
            if (captureTime >= start) {
                // The window opened at some moment between two frames. The time base moves on
                // by the time skipped after the frame that would have followed the last one
                // before the window, so this frame's presentation time comes exactly one frame
                // interval after it (two frames never share a presentation time).
                const uint64_t following = lastDeliveredFollowingTime_;
                // Say frames come every 33 ms, the last went out at 1,000 ms, the window opened at
                // 1,010 and this frame is from 1,500. Counting from the following time 1,033 skips
                // 467 ms and puts this frame 33 ms after the last; counting from 1,010 would put
                // it only 10 ms after.
                const uint64_t skippedFrom = following > start && following <= captureTime ? following : start;
                setPlaybackAccelerationAccumulatedTime(playbackAccelerationAccumulatedTime_ +
                                                       (captureTime - skippedFrom));
                // The new time base and where it begins before the end: the sound held
                // meanwhile goes on from this picture on that base as soon as it sees the end.
                lastPlaybackAccelerationEndTime_ = captureTime;
                currentPlaybackAccelerationStartTime_ = 0;
                currentPlaybackAccelerationEndTime_ = 0;
                KRVNLog(this, "Finished acceleration");
            }
        }
    }

    // Coming after the window is closed, this lets the time base move on even when there is no
    // encoder.
    if (!encoder) {
        return;
    }
    const uint64_t following = followingGridTime != 0 ? followingGridTime : captureTime + frameNanos(settings);
    // The sender-lag check and the adaptation to buffered bytes both read the packer, so they
    // apply to the transport stream alone.
    if (cmaf) {
        lastDeliveredFollowingTime_ = following;
        encoder->encodeFrameWithPixelBuffer(*frame, captureTime, false);
        return;
    }
    auto packer = mpeg2tsEncoder();
    if (!packer) {
        return;
    }
    // A true answer drops this frame, and lastDeliveredFollowingTime_ keeps the slot after the
    // last encoded one, from which the skipped span is counted.
    if (accelerateForSenderLag(*packer)) {
        return;
    }
    settings_.adaptStreamSettingsForTSBufferSize(packer->totalBufferedBytes());
    lastDeliveredFollowingTime_ = following;
    encoder->encodeFrameWithPixelBuffer(*frame, captureTime, false);
}

// --- Frame analysis ---

void SampleProcessor::triggerAnalysis(const std::shared_ptr<PixelBuffer>& frame, uint32_t orientation)
{
    // A still screen hands on the same buffer again, and that is not analysed twice in a row.
    if (isAnalysingFrame_ || lastAnalyzedFrame_.load() == frame.get()) {
        return;
    }
    const uint64_t current = now();
    const uint64_t lastEnd = previousFrameAnalysisEndTime_;
    if (current < lastEnd || current - lastEnd <= kAnalysisIntervalNanos) {
        return;
    }
    // A picture that is not landscape, or has the wanted shape already, has no bars to look for,
    // so cropping is switched off without scanning pixels.
    if (cropAspectRatioForFrame(*frame, orientation) <= 0) {
        shouldCropFrameTo16x9_ = false;
        return;
    }
    // Set before the task is queued, so at most one analysis waits or runs at a time.
    isAnalysingFrame_ = true;
    lastAnalyzedFrame_ = frame.get();
    analysisQueue_->async([weak = weak_from_this(), frame, orientation] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->analyzeFrame(*frame, orientation);
        // The end time is stored before the flag is cleared, so a tick that sees the flag down
        // measures its interval from this run.
        self->previousFrameAnalysisEndTime_ = now();
        self->isAnalysingFrame_ = false;
    });
}

void SampleProcessor::analyzeFrame(const PixelBuffer& frame, uint32_t orientation)
{
    // NoVerdict leaves the last decision standing, so one picture that cannot be judged does not
    // switch the crop on or off.
    switch (shouldCropFrameTo16x9(frame, orientation)) {
    case CropVerdict::Crop:
        shouldCropFrameTo16x9_ = true;
        break;
    case CropVerdict::Keep:
        shouldCropFrameTo16x9_ = false;
        break;
    case CropVerdict::NoVerdict:
        break;
    }
}

// Answers the width over height, in the stored layout, that a crop would aim for, or -1 for none.
// 1920 x 1200 (1.6) gives 16:9; 1920 x 1080 gives -1. A picture stored sideways is landscape when
// its stored height is the greater side, and its target is 9:16.
double SampleProcessor::cropAspectRatioForFrame(const PixelBuffer& frame, uint32_t orientation) const
{
    const double width = frame.width();
    const double height = frame.height();
    if (width <= 0 || height <= 0) {
        return -1;
    }
    double target = 0;
    if (isQuarterTurn(orientation)) {
        if (!(height > width)) {
            return -1;
        }
        target = kNineBySixteen;
    } else {
        if (!(width > height)) {
            return -1;
        }
        target = kSixteenByNine;
    }
    return std::fabs(width / height - target) < 0.01 ? -1 : target;
}

// Looks for bars where a centred picture of the target shape would leave them: left and right if
// the frame is too wide, top and bottom if it is too tall. Both bars must be solid for a crop.
SampleProcessor::CropVerdict SampleProcessor::shouldCropFrameTo16x9(const PixelBuffer& frame,
                                                                    uint32_t orientation) const
{
    const double target = cropAspectRatioForFrame(frame, orientation);
    if (target < 0) {
        return CropVerdict::NoVerdict;
    }
    const double width = frame.width();
    const double height = frame.height();
    platform::PixelRect first;
    platform::PixelRect second;
    double strip = 0;
    if (width / height > target) {
        strip = std::floor((width - target * height) / 2) - 6;
        if (strip > 2) {
            const auto s = static_cast<uint32_t>(strip);
            first = {0, 0, s, frame.height()};
            second = {frame.width() - s, 0, s, frame.height()};
        }
    } else {
        // For 1920 x 1200 each bar would be (1200 - 1080) / 2 = 60 rows; taking off 6 leaves
        // strips of 54 that stay clear of the picture's edge.
        strip = std::floor((height - width / target) / 2) - 6;
        if (strip > 2) {
            const auto s = static_cast<uint32_t>(strip);
            first = {0, 0, frame.width(), s};
            second = {0, frame.height() - s, frame.width(), s};
        }
    }
    if (!(strip > 2)) {
        return CropVerdict::NoVerdict;
    }
    auto shrink = [](platform::PixelRect r) {
        // Another 4 pixels go from each side, leaving 1912 x 46 in that example. A strip of 8
        // pixels or fewer shrinks to nothing, for which isRectSolid() has no answer, and so no
        // verdict follows.
        return platform::PixelRect{r.x + 4, r.y + 4, r.width > 8 ? r.width - 8 : 0, r.height > 8 ? r.height - 8 : 0};
    };
    const std::optional<bool> firstSolid = isRectSolid(shrink(first), frame);
    const std::optional<bool> secondSolid = isRectSolid(shrink(second), frame);
    if (!firstSolid || !secondSolid) {
        KRVNLog(this, "WARNING: Failed to analyze whether a ({} x {}) frame has dark borders. Will skip analysis.",
                frame.width(), frame.height());
        return CropVerdict::NoVerdict;
    }
    // Solid in any colour is enough: neither the brightness of the strips is tested here nor
    // whether their colours match.
    return *firstSolid && *secondSolid ? CropVerdict::Crop : CropVerdict::Keep;
}

// Two passes: the first finds the mean of each channel, the second counts the pixels more than 30
// away from it. nullopt, unlike false, means that the rectangle is empty or reaches outside the
// picture.
std::optional<bool> SampleProcessor::isRectSolid(const platform::PixelRect& rect, const PixelBuffer& buffer) const
{
    if (!rectInside(rect, buffer)) {
        return std::nullopt;
    }
    const uint64_t count = uint64_t{rect.width} * rect.height;
    uint64_t sum[3] = {0, 0, 0};
    for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
        for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
            const RGB p = pixelAt(buffer, x, y);
            sum[0] += static_cast<uint64_t>(p.r);
            sum[1] += static_cast<uint64_t>(p.g);
            sum[2] += static_cast<uint64_t>(p.b);
        }
    }
    int low[3];
    int high[3];
    for (int c = 0; c < 3; ++c) {
        const int mean = static_cast<int>(sum[c] / count);
        // A mean of 20 accepts 0 to 50. The upper bound may pass 255, which no channel value does,
        // so it needs no clamp.
        low[c] = std::max(mean - 30, 0);
        high[c] = mean + 30;
    }
    uint64_t outside[3] = {0, 0, 0};
    for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
        for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
            const RGB p = pixelAt(buffer, x, y);
            const int values[3] = {p.r, p.g, p.b};
            for (int c = 0; c < 3; ++c) {
                outside[c] += (values[c] < low[c] || values[c] > high[c]) ? 1 : 0;
            }
        }
    }
    // Stray pixels, such as compression noise or a pointer, are tolerated below 15 per cent in
    // each channel: of 1912 x 46 = 87,952 pixels the limit is 13,192, and 13,191 is the most that
    // passes.
    const auto limit = static_cast<uint64_t>(static_cast<double>(count) * 0.15);
    return outside[0] < limit && outside[1] < limit && outside[2] < limit;
}

std::optional<bool> SampleProcessor::isRectDark(const platform::PixelRect& rect, const PixelBuffer& buffer) const
{
    if (!rectInside(rect, buffer)) {
        return std::nullopt;
    }
    const uint64_t count = uint64_t{rect.width} * rect.height;
    uint64_t sum[3] = {0, 0, 0};
    for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
        for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
            const RGB p = pixelAt(buffer, x, y);
            sum[0] += static_cast<uint64_t>(p.r);
            sum[1] += static_cast<uint64_t>(p.g);
            sum[2] += static_cast<uint64_t>(p.b);
        }
    }
    // The averages decide, so a few bright pixels in a dark area do not change the answer, but one
    // bright channel is enough to fail.
    return sum[0] / count < 40 && sum[1] / count < 40 && sum[2] / count < 40;
}

// Answers the frame itself, not a copy, when nothing has to change. The result may therefore be
// shared with others who hold that picture and must not be written to.
std::shared_ptr<PixelBuffer> SampleProcessor::createProcessedVideoFrameFrom(const std::shared_ptr<PixelBuffer>& frame,
                                                                          uint32_t withOrientation,
                                                                          bool shouldRotate) const
{
    if (!frame) {
        return nullptr;
    }
    // Without shouldRotate the picture is taken as it lies, and the width and height below are the
    // stored ones.
    const uint32_t orientation = (shouldRotate && withOrientation >= 2 && withOrientation <= 8) ? withOrientation : 1;
    // The upright size.
    uint32_t width = isQuarterTurn(orientation) ? frame->height() : frame->width();
    uint32_t height = isQuarterTurn(orientation) ? frame->width() : frame->height();
    // The crop, in upright pixels; NV12 keeps even edges (its chroma covers 2 × 2 pixels).
    platform::PixelRect crop{0, 0, width, height};
    const bool nv12 = frame->format() == PixelBuffer::Format::NV12;
    auto even = [nv12](double value) {
        const auto pixels = static_cast<uint32_t>(value);
        return nv12 ? pixels & ~1u : pixels;
    };
    if (shouldCropFrameTo16x9_ && height > 0 &&
        std::fabs(static_cast<double>(width) / height - 16.0 / 9.0) > 0.01) {
        if (static_cast<double>(width) / height > 16.0 / 9.0) {
            crop.width = even(height * 16.0 / 9.0);
            crop.x = even((width - crop.width) / 2.0);
        } else {
            // A 1440 x 900 picture keeps 1440 * 9 / 16 = 810 rows. The offset (900 - 810) / 2 = 45
            // becomes 44 for NV12, where chroma row 22 begins; BGRA keeps 45.
            crop.height = even(width * 9.0 / 16.0);
            crop.y = even((height - crop.height) / 2.0);
        }
    }
    if (orientation == 1 && crop.width == width && crop.height == height) {
        return frame;
    }
    if (crop.width == 0 || crop.height == 0) {
        return nullptr;
    }
    if (orientation == 1) {
        return copyRect(*frame, crop, 1, croppedPictures_);
    }
    // Turn upright first, then crop the upright picture.
    auto upright =
        copyRect(*frame, platform::PixelRect{0, 0, frame->width(), frame->height()}, orientation, uprightPictures_);
    if (!upright || (crop.width == width && crop.height == height)) {
        return upright;
    }
    // Upright and cropped copies come from separate pools. A pool drops its free buffers of
    // another size at each request, so the two sizes would keep pushing each other out of a shared
    // one.
    return copyRect(*upright, crop, 1, croppedPictures_);
}

// --- Time base ---

void SampleProcessor::setStartPlaybackTime(uint64_t nanos)
{
    // The packer is told of each change besides the value kept here; without a packer only this
    // one is set.
    startPlaybackTime_ = nanos;
    if (auto packer = mpeg2tsEncoder()) {
        packer->setStartPlaybackTime(nanos);
    }
}

void SampleProcessor::setPlaybackAccelerationAccumulatedTime(uint64_t nanos)
{
    playbackAccelerationAccumulatedTime_ = nanos;
    if (auto packer = mpeg2tsEncoder()) {
        packer->setPlaybackAccelerationAccumulatedTime(nanos);
    }
}

// --- Playback acceleration ---

bool SampleProcessor::isAcceleratingAtTime(uint64_t captureTime) const
{
    // The start is read before the end, the reverse of the order in which startAcceleration()
    // writes them, so a start seen here comes with its end.
    const uint64_t start = currentPlaybackAccelerationStartTime_;
    if (start == 0) {
        return false;
    }
    const uint64_t end = currentPlaybackAccelerationEndTime_;
    const uint64_t frame = frameNanos(videoSettings());
    // The window closes one frame early: at 30 frames per second, 1,000 to 1,500 ms drops frames
    // after 1,000 and before about 1,467. Testing end against one frame first keeps the
    // subtraction from wrapping, also while end is 0.
    return captureTime > start && end > frame && captureTime < end - frame;
}

int64_t SampleProcessor::currentPlaybackAccelerationMargin() const
{
    return settings_.currentPlaybackAccelerationMargin();
}

void SampleProcessor::increaseAccelerationMarginBy(double seconds)
{
    settings_.increaseAccelerationMarginBy(seconds);
}

void SampleProcessor::updateCurrentTrackPosition(double position)
{
    if (!isDeliveringMediaData_ || currentPlaybackAccelerationMargin() < 0 || isAccelerationInProgress()) {
        return;
    }
    const uint64_t start = startPlaybackTime_;
    if (start == 0) {
        return; // no frame delivered yet: the stream has no time to compare with
    }
    // The stream time since the TV's playback began: the stream's start for a first play,
    // the place it started afresh at otherwise.
    const uint64_t base = start + playbackAccelerationAccumulatedTime_ + playbackOrigin_;
    const uint64_t current = now();
    const uint64_t streamTime = current > base ? current - base : 0;
    const uint64_t reported = position > 0 ? static_cast<uint64_t>(position * 1e9) : 0;
    if (streamTime < reported) {
        KRVNLog(this, "TV playback reported to be {:f} sec ahead!", static_cast<double>(reported - streamTime) / 1e9);
        return;
    }
    acceleratePlaybackForDelay(streamTime - reported);
}

// Stores the present stream time as the origin that updateCurrentTrackPosition() subtracts, so a
// TV starting again from position 0 does not look late by all that was streamed before. The last
// delay is cleared because it was measured from the old origin.
void SampleProcessor::measurePlaybackFromNow()
{
    const uint64_t start = startPlaybackTime_;
    if (start == 0) {
        return; // no frame delivered yet: the TV's positions count from the stream's start
    }
    const uint64_t base = start + playbackAccelerationAccumulatedTime_;
    const uint64_t current = now();
    playbackOrigin_ = current > base ? current - base : 0;
    lastPlaybackDelay_ = 0;
    KRVNLog(this, "The TV starts the stream afresh at {:.2f} sec of stream time: its position is measured from there",
            static_cast<double>(playbackOrigin_.load()) / 1e9);
}

// Skips ahead when the delay passes the margin and has grown by over a second since the last
// report, or passes the margin by over a second. With a margin of 2 s, 2.5 s after a last delay of
// 2.2 s does nothing, while 3.3 s skips 1.3 s, if the settings' maximum allows it.
void SampleProcessor::acceleratePlaybackForDelay(uint64_t delay)
{
    const int64_t margin = currentPlaybackAccelerationMargin();
    if (!isDeliveringMediaData_ || margin < 0 || isAccelerationInProgress()) {
        return;
    }
    const uint64_t current = now();
    const uint64_t lastEnd = lastPlaybackAccelerationEndTime_;
    // The end may lie past the clock reading taken above; the first test keeps the unsigned
    // difference from wrapping.
    if (current > lastEnd && current - lastEnd < kReceiverLagCoolDownNanos) {
        return;
    }
    const VideoSettings settings = videoSettings();
    const bool lg = KRVNReceiverFamily::traitsOf(session_.currentDeviceAlias()).acceleratesCMAFAlways &&
                    session_.isCurrentDeviceCMAF();
    const auto G = static_cast<uint64_t>(margin);
    const uint64_t L = lastPlaybackDelay_;
    const bool accelerate = (delay > G && delay > L + kNanosPerSecond) || delay > G + kNanosPerSecond || lg;
    if (accelerate) {
        uint64_t skip = 0;
        if (lg) {
            // On this road the device chooses the length from the time base, the frame rate and
            // the key-frame interval, whatever the delay is. No device or no answer leaves 0, and
            // nothing is skipped.
            if (auto device = session_.currentDevice()) {
                skip = device
                           ->durationToSkipFrameInNanoSec(startPlaybackTime_, playbackAccelerationAccumulatedTime_,
                                                          settings.framesPerSecond, settings.maxKeyFrameInterval)
                           .value_or(0);
            }
        } else {
            const uint64_t largest = settings.maxPlaybackAccelerationSec * kNanosPerSecond;
            skip = std::min(delay > G ? delay - G : 0, largest);
        }
        // A window of one frame or less would drop nothing, as isAcceleratingAtTime() ends it a
        // frame early.
        if (skip > frameNanos(settings)) {
            bool started = false;
            {
                std::lock_guard lock(accelerationLock_);
                // Asked again under the lock: the sender-lag check on the encoding queue may have
                // opened a window since the test at the top.
                if (!isAccelerationInProgress()) {
                    startAcceleration(current, current + skip);
                    started = true;
                }
            }
            if (started) {
                // Each skip raises the margin, 2 s to 2.25 s, so a receiver that keeps falling
                // behind is made to jump less readily.
                const int64_t grown = margin + kMarginGrowthNanos;
                settings_.setCurrentPlaybackAccelerationMargin(grown);
                KRVNLog(this, "TV playback is {:.4f} sec late, accelerating by {:.4f} sec. Increasing acceleration margin to {:.2f}",
                        static_cast<double>(delay) / 1e9, static_cast<double>(skip) / 1e9,
                        static_cast<double>(grown) / 1e9);
            }
        }
    }
    // Kept also when nothing was skipped, as the growth since this report is what the next one is
    // judged by.
    lastPlaybackDelay_ = delay;
}

void SampleProcessor::acceleratePlaybackBy(double seconds)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative lengths.
    if (!isDeliveringMediaData_ || !(seconds > 0)) {
        return;
    }
    const uint64_t current = now();
    {
        std::lock_guard lock(accelerationLock_);
        if (isAccelerationInProgress()) {
            return;
        }
        startAcceleration(current, current + static_cast<uint64_t>(seconds * 1e9));
    }
    KRVNLog(this, "Accelerating by {:.2f} sec", seconds);
}

// Both callers hold accelerationLock_ and have checked that no window is open; a second start
// would overwrite the first and lose the place the skipped time is counted from.
void SampleProcessor::startAcceleration(uint64_t start, uint64_t end)
{
    // The end first: a reader that sees the start sees its end too.
    currentPlaybackAccelerationEndTime_ = end;
    currentPlaybackAccelerationStartTime_ = start;
    // The transport stream's clock holds from the start on, until the time base moves on by
    // what was dropped: no clock counts the dropped time, so none goes back after it.
    if (auto packer = mpeg2tsEncoder()) {
        packer->setCurrentPlaybackAccelerationStartTime(start);
    }
    if (auto manager = audioManager()) {
        manager->skipAudioFromTime(start, end);
    }
}

// Judges the lag by the age of the oldest capture still waiting in the packer. True tells the
// caller to drop its frame, as a skip has been asked for; a packer with nothing waiting counts as
// 0 s and gives false.
bool SampleProcessor::accelerateForSenderLag(const MPEG2TSEncoder& packer)
{
    const uint64_t current = now();
    const uint64_t oldest = packer.earliestPendingCaptureTime();
    const double waiting = oldest != 0 && oldest < current ? static_cast<double>(current - oldest) / 1e9 : 0;
    const VideoSettings settings = videoSettings();
    const uint64_t lastEnd = lastPlaybackAccelerationEndTime_;
    const double margin = settings.bufferDurationAccelerationMargin;
    // lastEnd < current comes first so that the unsigned difference later in the condition cannot
    // wrap. A margin of 0 or less switches this check off, and so does the software encoder.
    if (!(lastEnd < current && margin > 0 && margin < waiting && current - lastEnd > kSenderLagCoolDownNanos &&
          !isUsingX264Encoder() && !isAccelerationInProgress() &&
          session_.currentState() == MirroringEngineStateMirroring)) {
        return false;
    }
    // Aims to leave a tenth of a second of backlog: with 3 s waiting it skips 2.9 s, or the
    // settings' maximum if that is less.
    const double skip = std::min(static_cast<double>(settings.maxPlaybackAccelerationSec), waiting - 0.1);
    const uint64_t buffered = packer.totalBufferedBytes();
    KRVNLog(this,
            "{:.2f} sec of stream data is buffered on the sender, will try accelerating by {:.2f} sec. TS buffer size: {} "
            "bytes ({:.2f} MB)",
            waiting, skip, buffered, static_cast<double>(buffered) / 1e6);
    acceleratePlaybackBy(skip);
    return true;
}
