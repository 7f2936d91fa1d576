#pragma once

#include "engine/AudioFormatDescription.h"
#include "engine/AudioSampleBuffer.h"
#include "platform/SerialQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class AACEncoder;
class MPEG2TSEncoder;
class MirroringPipeline;
class PCMDataBuffer;

// The audio side of one mirroring session. Captured AAC frames (mode AMMODE_CAPTURED_AAC), or
// a generated track of silence (mode AMMODE_SILENCE: one pre-encoded silent frame repeated at
// the AAC frame rate), become AAC frames with a 7-byte ADTS header, stamped with their capture
// time and presentation time, and go to the session's muxer or, on the transport-stream road,
// to the packer's frame queue.
//
// When captured sound stops arriving for kCapturedAudioGapNanos, silence fills the gap, so that
// the packer (which holds video back until audio at least as new has arrived) never stalls.
// Two further modes take linear PCM (16-bit, 44,100 Hz, stereo) instead; nothing in the
// program makes a manager in them. The samples are placed by their capture times into
// PCMDataBuffer blocks (what was not captured is silence) and encoded to AAC LC at
// 196,000 bit/s in packets of 1024 frames, which then go the way of every frame:
//  - AMMODE_CAPTURED_PCM: from the start, each packet goes out once its end is
//    kPCMDeliveryTimeoutNanos old, whether its samples arrived or not (the stretch before
//    the first captured sample is silence);
//  - AMMODE_PCM_DIRECT: each whole packet goes out as soon as its samples are placed; while
//    startPCMDirectSilentAudioGeneration runs, the packets up to the clock go out too,
//    silent where nothing was placed.
// Both are driven by the silence generator's runs.
//
// A manager owned by a shared_ptr stays alive until the task of its queue that is running
// returns: delivering a frame may drop the last reference to the session that owns it.
class AudioManager : public std::enable_shared_from_this<AudioManager> {
public:
    static constexpr int32_t AMMODE_CAPTURED_AAC = 1;
    static constexpr int32_t AMMODE_PCM_DIRECT = 2;
    static constexpr int32_t AMMODE_CAPTURED_PCM = 3;
    static constexpr int32_t AMMODE_SILENCE = 4;
    static constexpr uint32_t kPCMBitRate = 196'000;
    static constexpr uint32_t kPCMFramesPerPacket = 1024;
    static constexpr uint64_t kPCMDeliveryTimeoutNanos = 100'000'000;
    // The generator does not catch up with sound further behind the clock than this, and
    // direct PCM does not fill a pause longer than this with silence: the blocks start again
    // at the clock, or at the sound that resumes.
    static constexpr uint64_t kPCMMaxCatchUpNanos = 1'000'000'000;
    // 1024 samples at 44,100 Hz, cut to whole nanoseconds.
    static constexpr uint64_t kAACFrameDurationNanos = 23'219'954;
    static constexpr uint64_t kCapturedAudioGapNanos = 500'000'000;
    static constexpr size_t kADTSHeaderSize = 7;
    static constexpr size_t kSilentFrameSize = 261;
    // Sound captured after an acceleration's window waits, at most this many frames of it
    // (five seconds), until the first picture past the window moves the time base on.
    static constexpr size_t kMaxHeldFrames = 216;

    // One run of the silence generator: what it delivered and when it runs next.
    struct SilenceRun {
        uint64_t framesDelivered = 0;
        uint64_t nextCaptureTime = 0;
        uint64_t nextRunDelayNanos = 0;
        bool stopped = false;
    };

    // silentAudio: generate silence instead of passing captured AAC on. The pipeline must
    // outlive the manager.
    AudioManager(bool silentAudio, const MirroringPipeline& pipeline);
    // A manager in any of the four modes; std::invalid_argument for another number.
    AudioManager(const MirroringPipeline& pipeline, int32_t mode);
    ~AudioManager();
    AudioManager(const AudioManager&) = delete;
    AudioManager& operator=(const AudioManager&) = delete;

    int32_t mode() const { return mode_; }
    uint32_t numberChannels() const { return numberChannels_; }
    double sampleRate() const { return sampleRate_; }

    // Starts the session's sound at a host-clock time (the first delivered video frame's
    // capture time): the silence generator (or, with captured sound, its gap filler) runs
    // from then on its own queue.
    void startAudioAtTime(uint64_t hostTimeNanos);
    // Intake of captured sound, on the caller's thread.
    void deliverAudioSample(const AudioSampleBuffer& sampleBuffer);
    // Frames captured inside [startTime, tillTime] (both included) are dropped from now on.
    void skipAudioFromTime(uint64_t startTime, uint64_t tillTime);
    // Ends the manager for good: later samples and frames are dropped, the generator stops.
    void stopOperation();
    bool terminated() const { return terminateOperation_.load(std::memory_order_acquire); }

    // The single exit of every frame: frames it (adding the ADTS header when asked), stamps it
    // and hands it to the muxer or else the packer. Dropped when stopped, inside the skip window,
    // before the session's start or when neither receiver exists. Sound captured after the
    // window of an acceleration still in progress is held until the first picture past the
    // window has moved the time base on, then stamped on the new base and handed on ahead of
    // the frame that finds it so (sound captured before that picture went with the dropped time).
    void deliverAudioAACData(const uint8_t* data, size_t length, uint64_t withCaptureTime, bool addADTSHeader,
                             const AudioFormatDescription& formatDescription);

    // AMMODE_PCM_DIRECT only (elsewhere they log a warning): silent PCM fills the packets up
    // to the clock from now on, until stopped.
    void startPCMDirectSilentAudioGeneration();
    void stopPCMDirectSilentAudioGeneration();
    // Places linear PCM (AMMODE_PCM_DIRECT, AMMODE_CAPTURED_PCM; interleaved frames of
    // numberChannels() samples) by its capture time.
    void deliverPCMData(const int16_t* samples, size_t frames, uint64_t captureTime);

    // One generator run from `sinceCaptureTime`, then the next run is scheduled on the queue.
    void generateSilentAudioSinceCaptureTime(uint64_t sinceCaptureTime);
    // One generator run without scheduling the next: delivers every silent frame that has come due.
    SilenceRun runSilenceGenerator(uint64_t sinceCaptureTime);

    // The session's packer, or null (no provider, or the provider stopped).
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const;

    // The 7-byte ADTS header of an AAC LC frame at 44,100 Hz of `frameLength` bytes in total.
    static std::array<uint8_t, kADTSHeaderSize> adtsHeader(uint32_t numberChannels, uint32_t frameLength);
    // A complete ADTS frame that decodes to 1024 samples of stereo digital silence.
    static const std::array<uint8_t, kSilentFrameSize>& silentAACFrame();
    static const AudioFormatDescription& silentFormatDescription();

private:
    struct HeldFrame {
        std::vector<uint8_t> block;
        uint64_t captureTime = 0;
        AudioFormatDescription formatDescription;
    };
    // The frame's bytes, behind an ADTS header when asked.
    std::vector<uint8_t> framed(const uint8_t* data, size_t length, bool addADTSHeader) const;
    uint64_t fillCapturedAudioGap(uint64_t now);
    bool isPCMMode() const { return mode_ == AMMODE_PCM_DIRECT || mode_ == AMMODE_CAPTURED_PCM; }
    // The block that holds the capture time, made (after the last) when none does (pcmMutex_).
    PCMDataBuffer& pcmBufferFor(uint64_t captureTime);
    // Encodes and hands on every whole packet that ends at or before `time`; answers how
    // many (pcmMutex_).
    uint64_t deliverPCMPacketsUpTo(uint64_t time);
    // Drops the blocks not yet delivered; the next begins at `time` (pcmMutex_).
    void restartPCMBlocksAt(uint64_t time);
    void encodePCMPacket(const int16_t* samples, size_t frames, uint64_t captureTime);
    // The task for the manager's queue: keeps the manager alive while it runs, or does nothing
    // if the manager is gone. A manager not owned by a shared_ptr (one on a caller's stack) is
    // kept alive by its owner, whose destruction stops the queue first.
    template <typename Task>
    platform::SerialQueue::Task keptAlive(Task task);

    const int32_t mode_;
    const uint32_t numberChannels_ = 2;
    const double sampleRate_ = 44100.0;
    const MirroringPipeline& pipeline_;
    std::atomic<uint64_t> startSkipTime_{0};
    std::atomic<uint64_t> endSkipTime_{0};
    std::atomic<bool> terminateOperation_{false};

    // Sound held while an acceleration ends; the lock also keeps the hand-overs in order
    // behind it.
    std::mutex heldMutex_;
    std::deque<HeldFrame> heldFrames_;

    // Gap filling of captured sound.
    std::mutex gapMutex_;
    uint64_t lastCapturedArrival_ = 0; // host time the last captured frame arrived
    uint64_t coverageEnd_ = 0;         // end of the audio handed on so far
    uint64_t silenceEnd_ = 0;          // end of the silence filled in so far

    // The PCM modes: the blocks not yet delivered, oldest first, and the next packet's frame
    // in the first of them.
    std::mutex pcmMutex_;
    std::deque<std::unique_ptr<PCMDataBuffer>> pcmBuffers_;
    size_t pcmNextFrame_ = 0;
    uint64_t pcmOrigin_ = 0; // where the first block begins; 0 until known
    std::unique_ptr<AACEncoder> pcmEncoder_;
    bool pcmEncoderFailed_ = false;
    bool pcmSilentGeneration_ = false; // AMMODE_PCM_DIRECT
    bool pcmRunsScheduled_ = false;

    platform::SerialQueue audioManagerSerialQueue_{"KorvaneTVAudioManagerSerialQueue"};
};
