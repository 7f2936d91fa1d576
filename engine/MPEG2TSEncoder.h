#pragma once

#include "engine/FrameManager.h"
#include "engine/TSOutputBuffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

// The transport stream packer of one mirroring session: turns the encoded H.264 frames and
// ADTS-framed AAC chunks waiting in its FrameManager into a live MPEG-2 transport stream of
// 188-byte packets (PAT, PMT on 0x1000, H.264 on 0x100 carrying the PCR, AAC on 0x101, SDT),
// collected in output buffers of 2,000 packets that the data provider hands out.
//
// Times are host-clock nanoseconds (platform::Clock::host()). The PCR counts
// now − startPlaybackTime − playbackAccelerationAccumulatedTime; PTS values are the chunks'
// presentation times on that same base plus kPTSOffsetTicks. While an acceleration drops
// stream time, the clock the packets carry holds where the dropped time began, until the
// accumulated time moves on by what was dropped: the first PCR after the window continues
// from the last one, and the PCR never goes back.
//
// Timing that strict televisions check, each with a margin: no packet goes out more than
// kPCRIntervalNanos after the last PCR (the bound is 100 ms), and no PES presents more than
// kMaxPTSLeadTicks after the last PCR before it (the bound is 400 ms). Video packets carry
// the PCR themselves; an audio PES that is due one gets a packet of its own in front of it
// on the PCR's PID (an adaptation field with the PCR, no payload), and so does a pump of the
// stream that finds no media ready when one is due (the encoder running late), so that the
// clock keeps coming while a television pulls; not during an acceleration, whose dropped
// time no clock counts. While an acceleration holds the clock and nothing else goes out, a
// pull gets null packets every kAccelerationFillerIntervalNanos instead, so that the
// television's read never waits for the whole skip (a player gives up after a few seconds
// without data).
//
// Producers push into frameManager() and call generatePackets(); the provider drives the
// delivery handshake (requestDelivery, then deliverAvailableMPEG2TSData).
class MPEG2TSEncoder {
public:
    static constexpr uint64_t MAX_TS_OUTPUT_BUFFER_BYTES = 376'000;
    static constexpr uint64_t NSEC_IN_SEC = 1'000'000'000;
    static constexpr size_t kPacketSize = 188;
    // A PCR goes out with the first packet written this long or longer after the last.
    static constexpr uint64_t kPCRIntervalNanos = 40'000'000;
    // Presentation runs 350 ms (90 kHz ticks) ahead of the clock the PCR carries, less the
    // time a chunk spent in the pipeline. Chunks can be stamped a little ahead of the clock
    // (a frame tick that comes early takes its slot's time, silence is made a frame ahead),
    // so the lead stays under the 400 ms bound with room to spare.
    static constexpr uint64_t kPTSOffsetTicks = 31'500;
    // A PES whose PTS lies further than this (380 ms) after the last PCR gets a new one.
    static constexpr uint64_t kMaxPTSLeadTicks = 34'200;
    // While an acceleration holds the clock, a pull that finds nothing written for this long
    // gets null packets.
    static constexpr uint64_t kAccelerationFillerIntervalNanos = 100'000'000;
    static constexpr uint64_t kSDTPeriod = 500;
    static constexpr uint64_t kPATPMTPeriod = 100;
    static constexpr uint16_t kPATPid = 0x0000;
    static constexpr uint16_t kSDTPid = 0x0011;
    static constexpr uint16_t kPMTPid = 0x1000;
    static constexpr uint16_t kVideoPid = 0x0100;
    static constexpr uint16_t kAudioPid = 0x0101;
    static constexpr uint16_t kNullPid = 0x1FFF;

    explicit MPEG2TSEncoder(bool enableAudio);
    ~MPEG2TSEncoder();
    MPEG2TSEncoder(const MPEG2TSEncoder&) = delete;
    MPEG2TSEncoder& operator=(const MPEG2TSEncoder&) = delete;

    bool enableAudio() const { return enableAudio_; }
    // Where encoded frames and audio chunks are pushed.
    FrameManager& frameManager() { return frameManager_; }

    // The pump: writes as many packets as the queues allow. Returns at once while a delivery
    // is pending, another run is busy, the stream has no start time or the packer is stopped.
    // Before the stream's first video frame it waits for that frame.
    void generatePackets();
    // The same pump for a thread that must never wait (the frame pacing): before the stream's
    // first video frame is queued it writes nothing and returns.
    void generatePacketsWithoutWaiting();

    // Whether the oldest output buffer holds at least minRequiredBytes (at most
    // MAX_TS_OUTPUT_BUFFER_BYTES); on yes, packet writing pauses until that buffer is taken.
    bool requestDelivery(uint64_t minRequiredBytes);
    // When no PES is half written and the oldest output buffer holds media but fewer than
    // minRequiredBytes, fills it up with null packets and answers yes: a small frame (a still
    // screen encodes to a packet or two) then leaves at once instead of waiting for the frames
    // after it. So it does, into a buffer of its own if need be, while an acceleration holds
    // the clock and no packet has gone out for kAccelerationFillerIntervalNanos: the
    // television keeps receiving bytes (no clock, no picture) through the dropped time. No
    // otherwise, and nothing changes. Call it right after generatePackets().
    bool padWithNullPackets(uint64_t minRequiredBytes);
    // Packets written since construction; waitForPackets returns once that count differs
    // from `seen`, the packer stops, or `bound` has passed.
    uint64_t packetsWritten() const { return packetsWritten_.load(std::memory_order_acquire); }
    void waitForPackets(uint64_t seen, std::chrono::nanoseconds bound);
    // Takes the oldest output buffer (cut to its length) out of the queue; none when the queue
    // is empty or its oldest buffer is. Ends a pending delivery either way.
    std::optional<TSOutputBuffer> deliverAvailableMPEG2TSData();

    // A reader has joined the running stream: the next frame the encoder makes should be one
    // a decoder can start with. The encoder takes the request once (takeKeyFrameRequest);
    // the packer puts the PAT and the PMT right before every such frame.
    void requestKeyFrame();
    bool takeKeyFrameRequest();

    // Writes one self-contained HLS segment into fresh buffers: a reset stream (tables first),
    // then the media from the first queued video frame up to, not including, the next frame
    // marked isNewHLSSegment. Ends early when the packer is stopped.
    void generateSegment();
    // Starts the stream afresh (tables first, counters 0, output dropped); queued frames stay.
    void reset();

    // Bytes waiting in both queues and in the output buffers.
    uint64_t totalBufferedBytes() const;
    // The smallest nonzero capture time among both queue heads and the output buffers; 0 when none.
    uint64_t earliestPendingCaptureTime() const;

    // Session time base, written by the sample processor whenever its own values change.
    void setStartPlaybackTime(uint64_t nanos) { startPlaybackTime_.store(nanos, std::memory_order_release); }
    uint64_t startPlaybackTime() const { return startPlaybackTime_.load(std::memory_order_acquire); }
    // The stream time dropped by finished accelerations. It moves on when an acceleration
    // ends, so setting it also lets a held clock run again, in one step with the new base.
    void setPlaybackAccelerationAccumulatedTime(uint64_t nanos);
    uint64_t playbackAccelerationAccumulatedTime() const;
    // The host time from which the acceleration in progress drops stream time (0: none).
    // From it until the accumulated time is next set, the packets' clock holds at it and no
    // packet goes out for the clock alone.
    void setCurrentPlaybackAccelerationStartTime(uint64_t nanos);

    // Stop: from the moment the flag is set, pump runs, waits and segment generation end after
    // the packet in hand and requestDelivery answers no. shutdown() then waits for a running
    // pump, frees the output and drops what the frame queues hold.
    void requestStop();
    bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
    bool busy() const { return busy_.load(std::memory_order_acquire); }
    void shutdown();

    // The 188-byte table packets with continuity counter 0 (the counter lives in byte 3).
    static std::array<uint8_t, kPacketSize> patPacket();
    static std::array<uint8_t, kPacketSize> pmtPacket(bool withAudio);
    static std::array<uint8_t, kPacketSize> sdtPacket();
    // One null packet: PID 0x1FFF, payload only, continuity counter 0, 184 bytes 0xFF.
    static std::array<uint8_t, kPacketSize> nullPacket();

private:
    struct StreamState {
        std::optional<DataChunk> chunk; // the PES in progress
        uint64_t written = 0;           // bytes of the chunk already written
        uint8_t continuityCounter = 0;
    };
    // The host clock as the packets count it: `now` held at an acceleration's start while
    // that acceleration runs, and the origin of the session's time base at that moment.
    struct ClockReading {
        uint64_t now = 0;
        uint64_t origin = 0;
        bool held = false;
    };
    struct MediaChoice {
        bool isVideo = false;
        uint64_t captureTime = 0;
        bool isNewHLSSegment = false;
        bool startsDecoding = false; // a queued frame a decoder can start with
        std::optional<uint64_t> pts;  // of a chunk whose PES starts with the packet
    };

    void pump(bool mayWait);
    // All of these run with mutex_ held.
    bool deliverMPEG2TSPacket(bool* segmentMark);
    void deliverSDTPacket(uint8_t* packet);
    void deliverPATPacket(uint8_t* packet);
    void deliverPMTPacket(uint8_t* packet);
    // Writes the next packet of the chosen media (none: a segment ends before it).
    std::optional<MediaChoice> deliverMediaPacket(uint8_t* packet, const MediaChoice& choice, bool* segmentMark);
    std::optional<MediaChoice> selectNextMedia();
    uint8_t* startNewPes(bool isVideo, uint8_t* position);
    ClockReading readClock() const;
    // Whether a packet written at that reading (starting a PES with that pts, if any) must
    // carry a PCR or, for audio, follow one.
    bool pcrDue(const ClockReading& clock, const std::optional<uint64_t>& pesPTS) const;
    // The six PCR bytes for that reading, never below the last PCR since the reset; the
    // reading becomes the last PCR's time.
    void writePCR(uint8_t* at, const ClockReading& clock);
    // A packet on the video PID with only an adaptation field carrying the PCR.
    void deliverPCRPacket(uint8_t* packet, const ClockReading& clock);
    void writePayload(bool isVideo, uint8_t* packet, uint8_t* position);
    void resetLocked();
    void recomputeTotals();
    bool waitForFirstVideoFrame();
    // Whether the next packet, which would start the chosen media, should open the PAT and PMT
    // in front of a video frame a decoder can start with (not at the stream's start, which
    // has them, nor after a PMT).
    bool keyFrameNeedsTables(uint64_t counter, const MediaChoice& next) const;

    const bool enableAudio_;
    FrameManager frameManager_;
    const std::array<uint8_t, kPacketSize> patTemplate_;
    const std::array<uint8_t, kPacketSize> pmtTemplate_;
    const std::array<uint8_t, kPacketSize> sdtTemplate_;

    std::mutex mutex_;
    StreamState video_;
    StreamState audio_;
    uint8_t patContinuityCounter_ = 0;
    uint8_t pmtContinuityCounter_ = 0;
    uint8_t sdtContinuityCounter_ = 0;
    uint64_t audioHighWaterMark_ = 0;
    std::deque<TSOutputBuffer> outputQueue_;
    uint64_t packetCounter_ = 0;
    uint64_t videoPacketsWritten_ = 0;
    bool pumpMayWait_ = true; // the running pump may wait for the stream's first video frame
    uint64_t lastPCRTime_ = 0;  // host clock when the last PCR was written (0: none yet)
    uint64_t lastPCR27MHz_ = 0; // its value, 27 MHz, before wrapping
    ClockReading frameClock_;   // the clock when the current video frame started
    uint64_t lastWriteTime_ = 0; // host clock when packets last went into the output
    bool pmtOwed_ = false;                  // a PAT went out in front of a key frame
    uint64_t packetAfterPMT_ = UINT64_MAX;  // the packet counter right after the last PMT

    // Readable without the mutex.
    std::atomic<uint64_t> bufferedTSBytes_{0};
    std::atomic<uint64_t> earliestBufferedCaptureTime_{0};
    std::atomic<uint64_t> startPlaybackTime_{0};
    // The accumulated time and the acceleration's start change together for the packets:
    // held only to copy or set them, never while waiting.
    mutable std::mutex timeBaseMutex_;
    uint64_t playbackAccelerationAccumulatedTime_ = 0;
    uint64_t currentPlaybackAccelerationStartTime_ = 0;
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> deliveryPending_{false};
    std::atomic<uint64_t> packetsWritten_{0};
    std::atomic<bool> keyFrameRequested_{false};
    std::mutex writtenMutex_; // with `written_`: wakes waitForPackets
    std::condition_variable written_;
};
