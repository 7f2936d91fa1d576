#pragma once

#include "engine/MPEG2TSEncoder.h"
#include "platform/Observable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CurrentDeviceAliasSource;

// Hands the transport stream of one mirroring session to the device layer: owns the packer,
// answers live pulls with whole 188-byte packets, produces HLS segments and push-style copies,
// and makes null-packet filler. Everything it hands out is a whole number of packets.
//
// After stopOperation() every operation answers empty and mpeg2tsEncoder() is null; a pull or
// segment in progress ends promptly (also before any frame was ever encoded).
class MPEG2TSDataProvider {
public:
    // Frames per second assumed for the duration of HLS segments.
    static constexpr uint32_t kFramesPerSecond = 30;
    // The amount a live pull waits for: ten packets.
    static constexpr uint64_t kMinimumPullBytes = 1'880;
    // Data for a Sony TV is held back until one second after its capture.
    static constexpr uint64_t kSonyDeliveryDelayNanos = 1'000'000'000;
    static constexpr uint64_t kDelayWarningNanos = 500'000'000;

    // enableAudio: the stream carries an audio elementary stream; the session passes whether
    // system sound is captured or silence is generated instead. aliasSource (may be null:
    // no alias) names the current television.
    explicit MPEG2TSDataProvider(bool enableAudio, const CurrentDeviceAliasSource* aliasSource = nullptr);
    ~MPEG2TSDataProvider();
    MPEG2TSDataProvider(const MPEG2TSDataProvider&) = delete;
    MPEG2TSDataProvider& operator=(const MPEG2TSDataProvider&) = delete;

    // A live pull of at most maxLength bytes (rounded down to whole packets). Blocks until ten
    // packets are ready or the provider stops (during an acceleration the packer makes ten
    // null packets whenever nothing has gone out for 100 ms). None when stopped, when another
    // pull is in progress, or when the packer had nothing; the caller then sends null packets.
    std::optional<TSBytes> tsDataOfMaxLength(uint64_t maxLength);

    // floor(size / 188) null packets.
    static TSBytes nullTSPacketsOfSize(uint64_t size);

    // One HLS segment (empty when nothing was collected); none when stopped. duration is set
    // to the segment's length in seconds when known, else left as it was.
    std::optional<TSBytes> tsDataSegmentOfDuration(double& duration);

    // Copies live data into the caller's memory: capacity rounded down to whole packets (at most
    // one output buffer). Returns the bytes written, fewer when the packer's buffer it takes
    // holds fewer; startPTS (may be null) receives the capture time of the first of them.
    uint64_t deliverTSDataTo(uint8_t* destination, uint32_t bytes, uint64_t* startPTS);
    // Runs on a push copy's thread once the packer has approved a buffer for the copy, just
    // before the copy takes it (a live pull may take that buffer first); tests stage that here.
    void setPushCopyApprovedHook(std::function<void()> hook);

    // Leftover bytes plus what the packer holds (leftover only after stop).
    uint64_t bufferedBytes() const;

    // Ends all delivery and destroys the packer, after any pull, segment or copy in progress.
    void stopOperation();
    // Starts the packer's stream afresh.
    void resetStream();

    // The packer; null after stop. Observers of mpeg2tsEncoderProperty() learn when it goes.
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const { return mpeg2tsEncoder_.get(); }
    platform::Observable<std::shared_ptr<MPEG2TSEncoder>>& mpeg2tsEncoderProperty() { return mpeg2tsEncoder_; }

    bool isDelivering() const { return isDelivering_.load(std::memory_order_acquire); }
    uint32_t framesPerSecond() const { return kFramesPerSecond; }
    bool terminated() const { return terminateOperation_.load(std::memory_order_acquire); }

private:
    std::optional<TSBytes> _tsDataOfMaxLength(uint64_t maxLength);
    // Waits until the packer holds `bytes` in its oldest buffer, pumping it; false on stop.
    // A live pull (`padShortFrames`) does not hold written frames back for the ones after
    // them: their buffer is made up to `bytes` with null packets.
    bool waitForDelivery(MPEG2TSEncoder& encoder, uint64_t bytes, bool padShortFrames);
    // Sleeps up to `nanos`, waking early when the provider stops.
    void interruptibleSleep(uint64_t nanos);
    void logDeliveryDelay(uint64_t captureTime);

    const CurrentDeviceAliasSource* aliasSource_;
    std::atomic<bool> terminateOperation_{false};
    std::atomic<bool> isDelivering_{false};
    platform::Observable<std::shared_ptr<MPEG2TSEncoder>> mpeg2tsEncoder_;

    // The leftover: packets already taken from the packer, not yet handed out.
    mutable std::mutex leftoverMutex_;
    TSBytes tsDataToDeliver_;
    uint64_t tsDataToDeliverEarliestCaptureTime_ = 0;

    // Serialises segments, push copies and the teardown.
    std::mutex lock_;
    std::function<void()> pushCopyApproved_; // under lock_
    // Live pulls run one at a time, each on its caller's thread (a hop to a thread of
    // their own would only add a wake-up to every frame's way out); the teardown waits
    // for the one in progress.
    std::mutex pullMutex_;
};
