#pragma once

#include "engine/AudioDataChunkReceiver.h"
#include "engine/AudioFormatDescription.h"
#include "engine/CMAFFragmentQueue.h"
#include "engine/CMAFVideoFrameSink.h"
#include "engine/FragmentedMP4Splitter.h"
#include "engine/VideoSettings.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVBSFContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

// The fragmented-MP4 (CMAF) muxer of a mirroring session. The encoders push H.264 frames
// and the audio manager ADTS-framed AAC; libavformat's "mp4" muxer, in fragmented mode
// (empty moov, a new fragment at each key frame, fragment times relative to their moof),
// writes into memory, and the output is cut into an initialisation segment and fragments
// that the TV's requests pull as records (returnFragmentsWithBlock()). Every key frame
// begins a fragment, so that a reader can start there.
//
// Nothing is written before both streams are described (the video's parameter sets and
// the audio's AudioSpecificConfig); after the header, everything waits for a video key
// frame. With a delayed stream (the software encoder's), video and sound are held back
// and muxed half a second after capture.
//
// A session keeps one muxer however often it makes a new encoder. Pictures with the
// parameter sets of the header go on in the same run of fragments, whichever encoder made
// them; pictures with other parameter sets (another size, another encoder's stream, as after
// a failed hardware encoder) end the run and begin a new one: the fragment in progress and
// what the interleaving holds are written out, then a new header (initialisation segment)
// goes out and the fragments go on from it, their decode times and sequence numbers
// continuing those before. Every reader gets the new header before the first fragment it
// describes (CMAFFragmentQueue). The end of the muxer (finilizeFile) writes out what it
// holds in the same way.
//
// Pushes are safe from any thread; they only queue work on "FFMpegMuxerInDataQueue",
// where all muxing runs one step at a time.
class FFmpegMuxer final : public CMAFVideoFrameSink, public AudioDataChunkReceiver {
public:
    using CompletionBlock = CMAFFragmentQueue::Completion;

    static constexpr uint64_t kStreamMuxingDelayNSec = 500'000'000;
    static constexpr int kOutputBufferSize = 1'048'576;
    // A session's muxer appears with its first encoded frame; a request waits this long.
    static constexpr std::chrono::nanoseconds kMuxerWaitLimit = std::chrono::seconds(10);

    struct FragmentDurations {
        int32_t maximumMiliSec = 0;
        int32_t minimumMiliSec = 0;
    };
    // What a session asks of the muxer for the current TV: LG receivers take 1 s fragments
    // of a whole display and 2 s of a window, Samsung receivers 2 s, every other TV 150 to 200 ms.
    static FragmentDurations fragmentDurationsForDeviceAlias(const std::string& alias, bool capturesWholeDisplay);

    // A held-back frame of the software encoder (delayed stream only).
    struct VideoFrame {
        std::vector<uint8_t> data; // one Annex B access unit
        uint64_t captureTimeNSec = 0;
        uint64_t ptsNSec = 0;
        std::vector<uint8_t> extradata;
        bool isKeyframe = false;
    };
    // A held-back chunk of ADTS-framed AAC (delayed stream only).
    struct AudioDataChunk {
        std::vector<uint8_t> aacData;
        uint64_t captureTimeNSec = 0;
        uint64_t ptsNSec = 0;
        AudioFormatDescription formatDescription;
    };

    // nullptr, with the reason in the log, when libavformat cannot set up the muxer.
    static std::shared_ptr<FFmpegMuxer> initWithVideoSettings(const VideoSettings& videoSettings, bool delayMuxedStream,
                                                              int32_t maxFragmentDurationInMiliSec,
                                                              int32_t minFragmentDurationInMiliSec);
    ~FFmpegMuxer() override;
    FFmpegMuxer(const FFmpegMuxer&) = delete;
    FFmpegMuxer& operator=(const FFmpegMuxer&) = delete;

    // The hardware encoder's frame (length-prefixed NAL units, parameter sets apart); never delayed.
    void pushVideoFrame(CompressedVideoSample sample) override;
    // The software encoder's frame (Annex B, parameter sets with start codes in extradata).
    void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                        std::vector<uint8_t> extradata, bool isKeyframe) override;
    bool takeForceKeyFrameOnce() override;
    // From now on the stream is delayed (a session whose hardware encoder gave way to the
    // software encoder): media pushed later is held back kStreamMuxingDelayNSec.
    void delayMuxedStream();
    void pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts,
                            const AudioFormatDescription& formatDescription) override;

    bool forceKeyFrameOnce() const { return forceKeyFrameOnce_.load(std::memory_order_acquire); }
    void setForceKeyFrameOnce(bool value) { forceKeyFrameOnce_.store(value, std::memory_order_release); }

    // One record for one reader: the completion gets it at once when one waits, else the
    // next one published; nothing when none comes within the wait limit, when the muxer
    // ends, or when a newer read of the same reader takes its place (see CMAFFragmentQueue).
    CMAFFragmentQueue::ReadResult returnFragmentsWithBlock(CompletionBlock block, uint64_t readerID = 0);

    // The CMAF data request as the engine serves it once it has noted the request: waits
    // (looking every millisecond) for the session's muxer, at most muxerWaitLimit and not
    // after sessionEnded() answers true, then reads one record from it. The completion is
    // called exactly once, with nothing when no muxer came. maxLength is only logged:
    // every record is handed out whole.
    static CMAFFragmentQueue::ReadResult readCMAFFragmentsOfMaxLength(
        uint64_t maxLength, CompletionBlock completionBlock,
        const std::function<std::shared_ptr<FFmpegMuxer>()>& sessionMuxer, const std::function<bool()>& sessionEnded,
        uint64_t readerID = 0, std::chrono::nanoseconds muxerWaitLimit = kMuxerWaitLimit);

    // A copy of every byte the muxer writes, kept while switched on (off at creation: nothing
    // in a session asks for it), up to kMaxOutputCopyBytes.
    static constexpr size_t kMaxOutputCopyBytes = 256u << 20;
    void setKeepsOutputCopy(bool keep);
    // Writes the copy to the file atomically and answers 1; 0 when the copy holds nothing or
    // the file cannot be written (logged). The copy is taken as it stands and written while
    // the muxer goes on; `writeFile` (platform::FileWriter::writeFileAtomically when none is
    // given) writes it.
    using OutputFileWriter = std::function<bool(const std::string& path, const void* data, size_t size)>;
    int saveMuxOutBufferToFile(const std::string& path, const OutputFileWriter& writeFile = nullptr);

    // Ends muxing: media still queued or held back is muxed first, the fragment in progress
    // and what the interleaving holds are written out (readers get every picture muxed; no
    // trailer follows), later media is dropped, the library's contexts are freed and waiting
    // readers are let go once they have read what was written.
    void finilizeFile();

    // Waits until every push made so far was handled (held-back media stays held back).
    void waitForPushedMedia();

    // Whether the header went out, or failed (then nothing more is muxed).
    bool isHeaderWritten() const { return headerWritten_.load(std::memory_order_acquire); }
    // Headers written so far: 1 for a stream whose pictures never changed.
    uint64_t headerCount() const { return headerCount_.load(std::memory_order_acquire); }
    bool didHeaderFail() const { return headerFailed_.load(std::memory_order_acquire); }
    // Frames and chunks held back by the delay.
    size_t pendingFrameCount() const;
    CMAFFragmentQueue& fragmentQueue() { return recordQueue_; }

    // The hardware road's key-frame watchdog: `delay` after each key frame, a key frame is
    // asked for when none came for more than `threshold` (1.6 s and 1.5 s).
    void setKeyFrameWatchdog(std::chrono::nanoseconds delay, uint64_t thresholdNanos);

    // The AudioSpecificConfig inside an MPEG-4 elementary stream descriptor (ES_Descriptor →
    // DecoderConfigDescriptor → DecoderSpecificInfo); empty when the layout differs.
    static std::vector<uint8_t> audioSpecificConfigFromMagicCookie(const std::vector<uint8_t>& cookie);
    // The AudioSpecificConfig that an ADTS header describes; empty when it is no ADTS header.
    static std::vector<uint8_t> audioSpecificConfigFromADTSHeader(const uint8_t* data, size_t size);

private:
    FFmpegMuxer(const VideoSettings& videoSettings, bool delayMuxedStream);
    bool setUp(int32_t maxFragmentDurationInMiliSec, int32_t minFragmentDurationInMiliSec);
    // The format context of one run: the memory output and both streams, the video at the size given.
    bool setUpOutput(int width, int height);
    void freeOutput();
    void freeContexts();

    // All of these run on inDataQueue_.
    // askForKeyFrame: the encoder is asked for one (the frame at hand is none).
    int write_header(bool askForKeyFrame = true);
    // The parameter sets of a video frame (Annex B, start codes included) and the frame: the
    // header's go on; before the header they describe the video; after it, other ones begin a
    // new run. False when the frame is not to be muxed.
    bool takeParameterSets(const std::vector<uint8_t>& parameterSets, const std::vector<uint8_t>& annexB,
                           uint64_t ptsNanos, bool isKeyframe);
    // Writes out the fragment in progress and what the interleaving holds.
    void endRun();
    void muxPendingMediaCapturedBefore(uint64_t limit);
    void muxVideoFrame(CompressedVideoSample sample);
    void muxVideoFrame(std::vector<uint8_t> bytes, uint64_t pts, const std::vector<uint8_t>& extradata, bool isKeyframe);
    void muxAudioDataChunk(std::vector<uint8_t> data, uint64_t pts, const AudioFormatDescription& formatDescription);
    bool writeVideoPacket(const std::vector<uint8_t>& annexB, uint64_t ptsNanos, bool isKeyframe);
    int processOutputDataStream(const uint8_t* data, int size);
    static int writeOutput(void* opaque, uint8_t* data, int size);

    const VideoSettings videoSettings_;
    uint64_t streamMuxingDelayNSec_; // on inDataQueue_
    int64_t maxFragmentDurationMicros_ = 0;

    // libavformat's side; only touched on inDataQueue_ (and at creation and destruction).
    AVFormatContext* ofmt_ctx_ = nullptr;
    AVIOContext* avio_ = nullptr;
    AVBSFContext* avbsctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;

    bool isVideoExtraDataSet_ = false;
    bool isAudioExtraDataSet_ = false;
    bool waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
    bool firstVideoFrameProcessed_ = false;
    bool firstAudioChunkProcessed_ = false;
    bool finalized_ = false;
    bool reportedMissingParameterSets_ = false;
    bool reportedMissingAudioConfiguration_ = false;
    int64_t lastPts_ = 0;      // microseconds, the last video pts written
    int64_t lastAudioDts_ = 0; // 1/44,100 s, the last audio dts written
    std::vector<uint8_t> videoParameterSets_; // of the current header (Annex B)
    std::vector<uint8_t> audioSpecificConfig_;
    // The stream's time 0: the pts of the first video frame written (microseconds and
    // 1/44,100 s). Every run's decode times count from it.
    bool hasOrigin_ = false;
    int64_t originMicros_ = 0;
    int64_t originAudio_ = 0;
    int64_t lastSequenceNumber_ = 0; // of the last fragment published
    uint64_t lastKeyFramePushedTime_ = 0;
    std::chrono::nanoseconds keyFrameWatchdogDelay_ = std::chrono::milliseconds(1600);
    uint64_t keyFrameWatchdogThreshold_ = 1'500'000'000;
    std::deque<VideoFrame> pendingVideoFrames_;     // oldest first
    std::deque<AudioDataChunk> pendingAudioFrames_; // oldest first
    std::atomic<size_t> pendingCount_{0};

    std::atomic<bool> headerWritten_{false};
    std::atomic<uint64_t> headerCount_{0};
    std::atomic<bool> headerFailed_{false};
    std::atomic<bool> forceKeyFrameOnce_{false};

    std::mutex outputCopyMutex_;
    bool keepsOutputCopy_ = false;
    bool outputCopyFull_ = false;
    std::vector<uint8_t> muxOutBuffer_;

    FragmentedMP4Splitter splitter_;
    CMAFFragmentQueue recordQueue_;
    platform::SerialQueue inDataQueue_{"FFMpegMuxerInDataQueue"};
};
