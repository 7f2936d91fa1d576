#pragma once

#include "engine/AudioFormatDescription.h"
#include "engine/AudioSampleBuffer.h"
#include "platform/SerialQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class MPEG2TSEncoder;
class MirroringPipeline;

// The audio side of one mirroring session. Captured AAC frames (mode AMMODE_CAPTURED_AAC), or
// a generated track of silence (mode AMMODE_SILENCE: one pre-encoded silent frame repeated at
// the AAC frame rate), become AAC frames with a 7-byte ADTS header, stamped with their capture
// time and presentation time, and go to the session's muxer or, on the transport-stream road,
// to the packer's frame queue.
//
// When captured sound stops arriving for kCapturedAudioGapNanos, silence fills the gap, so that
// the packer (which holds video back until audio at least as new has arrived) never stalls.
// A manager owned by a shared_ptr stays alive until the task of its queue that is running
// returns: delivering a frame may drop the last reference to the session that owns it.
class AudioManager : public std::enable_shared_from_this<AudioManager> {
public:
    static constexpr int32_t AMMODE_CAPTURED_AAC = 1;
    static constexpr int32_t AMMODE_SILENCE = 4;
    // 1024 samples at 44,100 Hz, cut to whole nanoseconds.
    static constexpr uint64_t kAACFrameDurationNanos = 23'219'954;
    static constexpr uint64_t kCapturedAudioGapNanos = 500'000'000;
    static constexpr size_t kADTSHeaderSize = 7;
    static constexpr size_t kSilentFrameSize = 261;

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
    // before the session's start or when neither receiver exists.
    void deliverAudioAACData(const uint8_t* data, size_t length, uint64_t withCaptureTime, bool addADTSHeader,
                             const AudioFormatDescription& formatDescription);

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
    uint64_t fillCapturedAudioGap(uint64_t now);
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

    // Gap filling of captured sound.
    std::mutex gapMutex_;
    uint64_t lastCapturedArrival_ = 0; // host time the last captured frame arrived
    uint64_t coverageEnd_ = 0;         // end of the audio handed on so far
    uint64_t silenceEnd_ = 0;          // end of the silence filled in so far

    platform::SerialQueue audioManagerSerialQueue_{"KorvaneTVAudioManagerSerialQueue"};
};
