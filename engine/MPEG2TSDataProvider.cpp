/*
 * Moves transport-stream bytes from the packer to callers as live pulls, HLS segments or push
 * copies. Pulls and push copies share a leftover: what they take from a packer buffer but cannot
 * hand out waits there, and later calls look there before asking the packer. Pulls run under
 * pullMutex_, segments and push copies under lock_, so a pull can overlap either; leftoverMutex_
 * guards the leftover and is the innermost lock. Stopping raises a flag first so that waits end,
 * then takes both outer locks before shutting the packer down.
 */
#include "engine/MPEG2TSDataProvider.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/CurrentDeviceAliasSource.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint64_t kPacketSize = MPEG2TSEncoder::kPacketSize;
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kStopPollInterval = std::chrono::microseconds(100);
// The longest single sleep while waiting for a delivery time; stop is checked in between.
constexpr uint64_t kSleepSliceNanos = 5'000'000;

// The division drops the remainder before multiplying back: 2000 bytes become 10 packets, 1880
// bytes, and anything under 188 becomes 0.
uint64_t wholePackets(uint64_t bytes)
{
    return bytes / kPacketSize * kPacketSize;
}

} // namespace

MPEG2TSDataProvider::MPEG2TSDataProvider(bool enableAudio, const CurrentDeviceAliasSource* aliasSource)
    : aliasSource_(aliasSource), mpeg2tsEncoder_(std::make_shared<MPEG2TSEncoder>(enableAudio))
{
}

MPEG2TSDataProvider::~MPEG2TSDataProvider()
{
    stopOperation();
}

// Live pulls

std::optional<TSBytes> MPEG2TSDataProvider::tsDataOfMaxLength(uint64_t maxLength)
{
    // A second pull is turned away at once instead of queueing on pullMutex_, which leaves
    // stopOperation() as the only other taker of that mutex.
    if (isDelivering_.exchange(true, std::memory_order_acq_rel)) {
        return std::nullopt;
    }
    std::optional<TSBytes> result;
    {
        std::lock_guard pull(pullMutex_);
        result = _tsDataOfMaxLength(wholePackets(maxLength));
    }
    isDelivering_.store(false, std::memory_order_release);
    return result;
}

// Runs with pullMutex_ held and expects maxLength in whole packets, since both cuts below are made
// at exactly that offset. A maxLength of 0 gives an empty result and keeps the bytes as leftover.
std::optional<TSBytes> MPEG2TSDataProvider::_tsDataOfMaxLength(uint64_t maxLength)
{
    if (terminated()) {
        return std::nullopt;
    }
    TSBytes data;
    uint64_t earliestCaptureTime = 0;
    bool fromLeftover = false;
    {
        std::lock_guard lock(leftoverMutex_);
        // Leftover is returned on its own, without topping it up from the packer, so a pull can
        // answer with less than maxLength. With 3760 bytes left and a maxLength of 1880, two pulls
        // each get 1880, and both report the capture time stored for the whole leftover.
        if (!tsDataToDeliver_.empty()) {
            fromLeftover = true;
            earliestCaptureTime = tsDataToDeliverEarliestCaptureTime_;
            if (tsDataToDeliver_.size() > maxLength) {
                const auto cut = tsDataToDeliver_.begin() + static_cast<std::ptrdiff_t>(maxLength);
                data.assign(tsDataToDeliver_.begin(), cut);
                tsDataToDeliver_.erase(tsDataToDeliver_.begin(), cut);
            } else {
                data.swap(tsDataToDeliver_);
            }
        }
    }
    if (!fromLeftover) {
        const auto encoder = mpeg2tsEncoder();
        // The wait happens without leftoverMutex_, so bufferedBytes() is not blocked while a pull
        // waits for frames.
        if (!encoder || !waitForDelivery(*encoder, kMinimumPullBytes, true)) {
            return std::nullopt;
        }
        auto buffer = encoder->deliverAvailableMPEG2TSData();
        if (!buffer) {
            KRVNLog(this, "WARNING: No data is retrieved from the TS encoder!");
            return std::nullopt;
        }
        earliestCaptureTime = buffer->earliestCaptureTime;
        std::lock_guard lock(leftoverMutex_);
        tsDataToDeliverEarliestCaptureTime_ = earliestCaptureTime;
        if (buffer->data.size() > maxLength) {
            tsDataToDeliver_.assign(buffer->data.begin() + static_cast<std::ptrdiff_t>(maxLength), buffer->data.end());
            buffer->data.resize(maxLength);
        }
        data = std::move(buffer->data);
    }

    // A Sony TV gets nothing less than a second after its capture.
    if (earliestCaptureTime != 0 && aliasSource_ &&
        KRVNReceiverFamily::traitsOf(aliasSource_->currentDeviceAlias()).waitsSecondAfterCapture) {
        // Data captured 0.3 s ago sleeps for the remaining 0.7 s. Checking now >
        // earliestCaptureTime first keeps the unsigned subtraction from wrapping. A stop only
        // shortens the sleep: the bytes already taken are still returned.
        const uint64_t now = platform::Clock::host().nowNanos();
        if (now > earliestCaptureTime && now - earliestCaptureTime < kSonyDeliveryDelayNanos) {
            interruptibleSleep(kSonyDeliveryDelayNanos - (now - earliestCaptureTime));
        }
    }
    logDeliveryDelay(earliestCaptureTime);
    return data;
}

bool MPEG2TSDataProvider::waitForDelivery(MPEG2TSEncoder& encoder, uint64_t bytes, bool padShortFrames)
{
    // Each round asks for approval, pumps the packer, and only then pads, so that real frames
    // enter the buffer ahead of null packets. Successful padding goes straight back to the request
    // without waiting. Because approval is asked for first, data that is already sufficient is
    // granted even while a stop is under way.
    while (!encoder.requestDelivery(bytes)) {
        // Read before generatePackets(), so the count given to the wait below predates whatever
        // this round writes.
        const uint64_t written = encoder.packetsWritten();
        encoder.generatePackets();
        if (padShortFrames && encoder.padWithNullPackets(bytes)) {
            continue;
        }
        if (terminated() || encoder.stopRequested()) {
            return false;
        }
        // The encoder's pump wakes the wait as soon as it has written a frame's packets;
        // the poll goes on every millisecond regardless.
        encoder.waitForPackets(written, kPollInterval);
        if (terminated()) {
            return false;
        }
    }
    return true;
}

void MPEG2TSDataProvider::interruptibleSleep(uint64_t nanos)
{
    // The deadline is fixed once, so slices that oversleep do not add up. A stop is noticed after
    // at most about one 5 ms slice, which matters because the pull holds pullMutex_ here and
    // stopOperation() waits for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanos);
    while (!terminated()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(kSleepSliceNanos)));
    }
}

void MPEG2TSDataProvider::logDeliveryDelay(uint64_t captureTime)
{
    // Zero means that no capture time is known; without this check it would be reported as an
    // enormous delay.
    if (captureTime == 0) {
        return;
    }
    const uint64_t now = platform::Clock::host().nowNanos();
    if (now > captureTime + kDelayWarningNanos) {
        KRVNLog(this, "WARNING: delivering stream data with a {:f} sec delay!",
                static_cast<double>(now - captureTime) / 1e9);
    }
}

TSBytes MPEG2TSDataProvider::nullTSPacketsOfSize(uint64_t size)
{
    // The packet is built once and copied for each slot; a size of 1000 gives 5 packets, 940
    // bytes.
    static const auto packet = MPEG2TSEncoder::nullPacket();
    const uint64_t count = size / kPacketSize;
    TSBytes data(count * kPacketSize);
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(data.data() + i * kPacketSize, packet.data(), kPacketSize);
    }
    return data;
}

// Segments and push copies

std::optional<TSBytes> MPEG2TSDataProvider::tsDataSegmentOfDuration(double& duration)
{
    // Held for the whole collection, so push copies and the teardown wait until the segment is
    // complete. Live pulls use another mutex and are not held off.
    std::unique_lock lock(lock_);
    const auto encoder = mpeg2tsEncoder();
    if (terminated() || !encoder) {
        KRVNLog(this, "{} is returning empty data", "-[MPEG2TSDataProvider tsDataSegmentOfDuration:]");
        return std::nullopt;
    }
    encoder->generateSegment();
    TSBytes data;
    uint64_t earliestCaptureTime = 0;
    // Drains the packer buffer by buffer until it refuses even a single packet. Running dry is the
    // normal end of a segment, so there is no waiting here, and the pull leftover is not included.
    while (!terminated()) {
        if (!encoder->requestDelivery(kPacketSize)) {
            break;
        }
        auto buffer = encoder->deliverAvailableMPEG2TSData();
        if (!buffer) {
            KRVNLog(this, "WARNING: No data is retrieved from the TS encoder!");
            break;
        }
        data.insert(data.end(), buffer->data.begin(), buffer->data.end());
        if (earliestCaptureTime == 0) {
            earliestCaptureTime = buffer->earliestCaptureTime;
        }
        if (buffer->earliestCaptureTime != 0 && buffer->latestVideoCaptureTime != 0) {
            // One frame period is added because the last frame also occupies time after its
            // capture. With the first capture at 10.0 s and the latest video at 11.967 s, the
            // result is 1.967 + 0.033, about 2.0 s. Each later buffer with known times replaces
            // the value.
            duration = static_cast<double>(buffer->latestVideoCaptureTime - earliestCaptureTime) / 1e9 +
                       1.0 / kFramesPerSecond;
        }
    }
    lock.unlock();
    if (earliestCaptureTime != 0) {
        const uint64_t now = platform::Clock::host().nowNanos();
        const double delay = now > earliestCaptureTime ? static_cast<double>(now - earliestCaptureTime) / 1e9 : 0.0;
        // The first frame of a segment is naturally about as old as the segment is long, so only
        // the excess counts: a 2 s segment warns beyond 2.5 s.
        if (delay > duration + 0.5) {
            KRVNLog(this, "WARNING: delivering a {:.2f}-sec HLS data segment with a {:f} sec delay!", duration, delay);
        }
    }
    return data;
}

uint64_t MPEG2TSDataProvider::deliverTSDataTo(uint8_t* destination, uint32_t bytes, uint64_t* startPTS)
{
    uint64_t captureTime = 0;
    uint64_t written = 0;
    {
        std::lock_guard lock(lock_);
        if (terminated()) {
            return 0;
        }
        if (startPTS) {
            *startPTS = 0;
        }
        // For a capacity of 5000 this is 4888, or 26 packets. With 1880 bytes of leftover, 3008
        // remain to be requested from the packer. A capacity under one packet skips both sources
        // and returns 0.
        const uint64_t wanted = std::min(wholePackets(bytes), MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES);
        {
            std::lock_guard leftoverLock(leftoverMutex_);
            written = std::min<uint64_t>(tsDataToDeliver_.size(), wanted);
            if (written > 0) {
                std::memcpy(destination, tsDataToDeliver_.data(), written);
                tsDataToDeliver_.erase(tsDataToDeliver_.begin(), tsDataToDeliver_.begin() + static_cast<std::ptrdiff_t>(written));
                captureTime = tsDataToDeliverEarliestCaptureTime_;
            }
        }
        const uint64_t remaining = wanted - written;
        if (remaining > 0) {
            const auto encoder = mpeg2tsEncoder();
            // Unlike a live pull, this waits for the full remainder to fill with real packets,
            // without null padding.
            if (!encoder || !waitForDelivery(*encoder, remaining, false)) {
                return 0;
            }
            // Called with lock_ held, so the hook must not call anything that takes lock_, such as
            // stopOperation() or another push copy; it would deadlock.
            if (pushCopyApproved_) {
                pushCopyApproved_();
            }
            auto buffer = encoder->deliverAvailableMPEG2TSData();
            if (!buffer || buffer->data.empty()) {
                KRVNLog(this, "WARNING: No data is retrieved from the TS encoder!");
            } else {
                // The buffer approved for `remaining` bytes may have gone to a live pull
                // meanwhile (it runs under another lock): the next one can be shorter, and
                // only what it holds is copied.
                const uint64_t copied = std::min<uint64_t>(remaining, buffer->data.size());
                std::memcpy(destination + written, buffer->data.data(), copied);
                written += copied;
                if (captureTime == 0) {
                    captureTime = buffer->earliestCaptureTime;
                }
                std::lock_guard leftoverLock(leftoverMutex_);
                // A live pull may have stored leftover since the check above. Its packets stay in
                // front and keep their capture time; the time is replaced only when these bytes
                // become the front.
                if (tsDataToDeliver_.empty()) {
                    tsDataToDeliverEarliestCaptureTime_ = buffer->earliestCaptureTime;
                }
                tsDataToDeliver_.insert(tsDataToDeliver_.end(),
                                        buffer->data.begin() + static_cast<std::ptrdiff_t>(copied), buffer->data.end());
            }
        }
        if (startPTS) {
            *startPTS = captureTime;
        }
    }
    if (startPTS) {
        logDeliveryDelay(captureTime);
    }
    return written;
}

void MPEG2TSDataProvider::setPushCopyApprovedHook(std::function<void()> hook)
{
    std::lock_guard lock(lock_);
    pushCopyApproved_ = std::move(hook);
}

// State

uint64_t MPEG2TSDataProvider::bufferedBytes() const
{
    uint64_t bytes = 0;
    {
        // Released before the packer is asked, so the sum is not one snapshot and is approximate
        // while delivery is running.
        std::lock_guard lock(leftoverMutex_);
        bytes = tsDataToDeliver_.size();
    }
    if (!terminated()) {
        if (const auto encoder = mpeg2tsEncoder()) {
            bytes += encoder->totalBufferedBytes();
        }
    }
    return bytes;
}

void MPEG2TSDataProvider::stopOperation()
{
    // Must come before the locks: the loops that hold them leave only once they see this flag or
    // the packer's stop request.
    terminateOperation_.store(true, std::memory_order_release);
    // Ends a wait for data in progress at once, before its pull or segment is waited for.
    if (const auto encoder = mpeg2tsEncoder()) {
        encoder->requestStop();
    }
    {
        // After any pull, segment or push copy in progress.
        std::lock_guard pull(pullMutex_);
        // The one function here that holds both outer locks; code that needs both must take them
        // in this order. A repeated call, such as the destructor's after an explicit stop, finds
        // no packer and returns.
        std::lock_guard lock(lock_);
        const auto encoder = mpeg2tsEncoder();
        if (!encoder) {
            return;
        }
        encoder->requestStop();
        // The packer is shut down only once it reports idle. The local pointer keeps it alive
        // until its observers have been told that it is gone.
        while (encoder->busy()) {
            std::this_thread::sleep_for(kStopPollInterval);
        }
        encoder->shutdown();
        mpeg2tsEncoder_.set(nullptr);
    }
}

void MPEG2TSDataProvider::resetStream()
{
    // Only the packer starts over; packets already taken into the leftover stay there.
    if (const auto encoder = mpeg2tsEncoder()) {
        encoder->reset();
    }
}
