#include "engine/MPEG2TSEncoder.h"

#include "KRVNCommon/KRVNAssert.h"
#include "engine/StreamHelpers.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Packet = std::array<uint8_t, MPEG2TSEncoder::kPacketSize>;

constexpr uint8_t kSyncByte = 0x47;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr uint64_t kPTSWrap = uint64_t{1} << 33;
constexpr auto kEncoderPollInterval = std::chrono::milliseconds(1);
constexpr auto kEncoderStopPollInterval = std::chrono::microseconds(100);

// A table packet: header with payload_unit_start_indicator, pointer_field 0, the section,
// its CRC big-endian, then 0xFF to the end.
Packet tablePacket(uint16_t pid, const std::vector<uint8_t>& section)
{
    Packet packet;
    packet.fill(0xFF);
    packet[0] = kSyncByte;
    packet[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
    packet[2] = static_cast<uint8_t>(pid & 0xFF);
    packet[3] = 0x10;
    packet[4] = 0x00;
    std::memcpy(packet.data() + 5, section.data(), section.size());
    const uint32_t crc = mpeg2CRC32(section.data(), static_cast<int32_t>(section.size()), 0xFFFFFFFFu);
    uint8_t* crcBytes = packet.data() + 5 + section.size();
    crcBytes[0] = static_cast<uint8_t>(crc >> 24);
    crcBytes[1] = static_cast<uint8_t>(crc >> 16);
    crcBytes[2] = static_cast<uint8_t>(crc >> 8);
    crcBytes[3] = static_cast<uint8_t>(crc);
    return packet;
}

void writeTablePacket(uint8_t* destination, const Packet& table, uint8_t& continuityCounter)
{
    std::memcpy(destination, table.data(), table.size());
    destination[3] = static_cast<uint8_t>(0x10 | (continuityCounter & 0x0F));
    ++continuityCounter;
}

// Nanoseconds on the session's time base; a clock reading before the session's start counts as 0.
uint64_t sessionTime(uint64_t now, uint64_t origin)
{
    return now > origin ? now - origin : 0;
}

// Sets the busy mark for as long as it lives, when nobody else holds it.
class BusyMark {
public:
    explicit BusyMark(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true, std::memory_order_acq_rel)) {}
    ~BusyMark()
    {
        if (held_) {
            busy_.store(false, std::memory_order_release);
        }
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool>& busy_;
    const bool held_;
};

// A chunk's presentation time (session nanoseconds) as the PES carries it, in 90 kHz ticks
// before wrapping.
uint64_t ptsTicks(uint64_t pts)
{
    return (pts * 9 + MPEG2TSEncoder::kPTSOffsetTicks * 100'000) / 100'000;
}

} // namespace

Packet MPEG2TSEncoder::patPacket()
{
    return tablePacket(kPATPid, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
}

Packet MPEG2TSEncoder::pmtPacket(bool withAudio)
{
    if (withAudio) {
        return tablePacket(kPMTPid, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                                     0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00});
    }
    return tablePacket(kPMTPid, {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B,
                                 0xE1, 0x00, 0xF0, 0x00});
}

Packet MPEG2TSEncoder::sdtPacket()
{
    std::vector<uint8_t> section{0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF, 0x01, 0xFF,
                                 0x00, 0x01, 0xFC, 0x80, 0x17, 0x48, 0x15, 0x01};
    for (const char* name : {"KorvaneTV", "Service01"}) {
        section.push_back(9);
        section.insert(section.end(), name, name + 9);
    }
    return tablePacket(kSDTPid, section);
}

Packet MPEG2TSEncoder::nullPacket()
{
    Packet packet;
    packet.fill(0xFF);
    packet[0] = kSyncByte;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    packet[3] = 0x10;
    return packet;
}

MPEG2TSEncoder::MPEG2TSEncoder(bool enableAudio)
    : enableAudio_(enableAudio), patTemplate_(patPacket()), pmtTemplate_(pmtPacket(enableAudio)),
      sdtTemplate_(sdtPacket())
{
}

MPEG2TSEncoder::~MPEG2TSEncoder()
{
    shutdown();
}

void MPEG2TSEncoder::requestStop()
{
    stop_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(writtenMutex_);
    }
    written_.notify_all();
}

void MPEG2TSEncoder::waitForPackets(uint64_t seen, std::chrono::nanoseconds bound)
{
    std::unique_lock lock(writtenMutex_);
    written_.wait_for(lock, bound, [&] { return packetsWritten() != seen || stopRequested(); });
}

void MPEG2TSEncoder::shutdown()
{
    requestStop();
    deliveryPending_.store(true, std::memory_order_release);
    while (busy()) {
        std::this_thread::sleep_for(kEncoderStopPollInterval);
    }
    std::deque<TSOutputBuffer> freed;
    {
        // Waits for a segment generation that is ending, then leaves nothing behind.
        std::lock_guard lock(mutex_);
        freed.swap(outputQueue_);
        video_.chunk.reset();
        audio_.chunk.reset();
        recomputeTotals();
    }
    frameManager_.stop();
}

// Pump

void MPEG2TSEncoder::generatePackets()
{
    pump(true);
}

void MPEG2TSEncoder::generatePacketsWithoutWaiting()
{
    pump(false);
}

void MPEG2TSEncoder::pump(bool mayWait)
{
    if (deliveryPending_.load(std::memory_order_acquire) || busy() || startPlaybackTime() == 0 || stopRequested()) {
        return;
    }
    uint64_t written = 0;
    {
        // Released on every way out, an exception's too: a mark left set would turn every
        // later pump away and keep the stop waiting.
        const BusyMark mark(busy_);
        if (!mark.held()) {
            return;
        }
        std::lock_guard lock(mutex_);
        pumpMayWait_ = mayWait;
        while (!stopRequested() && !deliveryPending_.load(std::memory_order_acquire) && deliverMPEG2TSPacket(nullptr)) {
            ++packetCounter_;
            ++written;
        }
        if (written > 0) {
            lastWriteTime_ = platform::Clock::host().nowNanos();
        }
        recomputeTotals();
    }
    if (written > 0) {
        {
            std::lock_guard lock(writtenMutex_);
            packetsWritten_.fetch_add(written, std::memory_order_acq_rel);
        }
        written_.notify_all();
    }
}

// Delivery

bool MPEG2TSEncoder::requestDelivery(uint64_t minRequiredBytes)
{
    KRVNAssert(minRequiredBytes <= MAX_TS_OUTPUT_BUFFER_BYTES);
    if (stopRequested()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (stopRequested() || outputQueue_.empty() || outputQueue_.front().length < minRequiredBytes) {
        return false;
    }
    deliveryPending_.store(true, std::memory_order_release);
    return true;
}

bool MPEG2TSEncoder::padWithNullPackets(uint64_t minRequiredBytes)
{
    KRVNAssert(minRequiredBytes <= MAX_TS_OUTPUT_BUFFER_BYTES);
    if (stopRequested() || busy()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (stopRequested() || deliveryPending_.load(std::memory_order_acquire) || video_.chunk || audio_.chunk) {
        return false;
    }
    const bool media = !outputQueue_.empty() && outputQueue_.front().earliestCaptureTime != 0;
    const uint64_t now = platform::Clock::host().nowNanos();
    // During an acceleration nothing else goes out for as long as the skip: no picture, and
    // no clock (it holds). Filler keeps the television's read from waiting all that time.
    const bool filler = !media && videoPacketsWritten_ > 0 && readClock().held &&
                        now >= lastWriteTime_ + kAccelerationFillerIntervalNanos;
    if (!media && !filler) {
        return false;
    }
    if (outputQueue_.empty()) {
        TSOutputBuffer newBuffer;
        newBuffer.data.resize(MAX_TS_OUTPUT_BUFFER_BYTES);
        KRVNAssert(newBuffer.data.data());
        outputQueue_.push_back(std::move(newBuffer));
    }
    TSOutputBuffer& buffer = outputQueue_.front();
    if (buffer.length >= minRequiredBytes) {
        return false;
    }
    static const auto null = nullPacket();
    while (buffer.length < minRequiredBytes) {
        std::memcpy(buffer.data.data() + buffer.length, null.data(), kPacketSize);
        buffer.length += kPacketSize;
    }
    lastWriteTime_ = now;
    recomputeTotals();
    return true;
}

void MPEG2TSEncoder::requestKeyFrame()
{
    keyFrameRequested_.store(true, std::memory_order_release);
}

bool MPEG2TSEncoder::takeKeyFrameRequest()
{
    return keyFrameRequested_.exchange(false, std::memory_order_acq_rel);
}

std::optional<TSOutputBuffer> MPEG2TSEncoder::deliverAvailableMPEG2TSData()
{
    std::lock_guard lock(mutex_);
    std::optional<TSOutputBuffer> delivered;
    if (!outputQueue_.empty() && outputQueue_.front().length != 0) {
        delivered = std::move(outputQueue_.front());
        outputQueue_.pop_front();
        delivered->data.resize(delivered->length);
    }
    deliveryPending_.store(stopRequested(), std::memory_order_release);
    recomputeTotals();
    return delivered;
}

// Segments

void MPEG2TSEncoder::generateSegment()
{
    while (startPlaybackTime() == 0) {
        if (stopRequested()) {
            return;
        }
        std::this_thread::sleep_for(kEncoderPollInterval);
    }
    // The segment is written whole by this thread: the pumps return at once while it runs
    // (the frame pacing, which must never wait, among them).
    std::optional<BusyMark> mark;
    while (!mark.emplace(busy_).held()) {
        if (stopRequested()) {
            return;
        }
        std::this_thread::sleep_for(kEncoderPollInterval);
    }
    {
        std::lock_guard lock(mutex_);
        resetLocked();
        pumpMayWait_ = true;
        bool segmentMark = false;
        // The segment ends at the first frame marked as a new segment after its opening frame.
        while (!stopRequested() && !segmentMark) {
            if (deliverMPEG2TSPacket(&segmentMark)) {
                ++packetCounter_;
            } else if (!segmentMark) {
                std::this_thread::sleep_for(kEncoderPollInterval);
            }
        }
        recomputeTotals();
    }
}

void MPEG2TSEncoder::reset()
{
    std::lock_guard lock(mutex_);
    resetLocked();
}

void MPEG2TSEncoder::resetLocked()
{
    video_ = StreamState{};
    audio_ = StreamState{};
    outputQueue_.clear();
    deliveryPending_.store(stopRequested(), std::memory_order_release);
    lastPCRTime_ = 0;
    lastPCR27MHz_ = 0;
    frameClock_ = ClockReading{};
    audioHighWaterMark_ = 0;
    packetCounter_ = 0;
    videoPacketsWritten_ = 0;
    patContinuityCounter_ = 0;
    pmtContinuityCounter_ = 0;
    sdtContinuityCounter_ = 0;
    pmtOwed_ = false;
    packetAfterPMT_ = UINT64_MAX;
    recomputeTotals();
}

// Totals

void MPEG2TSEncoder::recomputeTotals()
{
    uint64_t bytes = 0;
    uint64_t earliest = 0;
    for (const auto& buffer : outputQueue_) {
        bytes += buffer.length;
        if (buffer.earliestCaptureTime != 0 && (earliest == 0 || buffer.earliestCaptureTime < earliest)) {
            earliest = buffer.earliestCaptureTime;
        }
    }
    bufferedTSBytes_.store(bytes, std::memory_order_release);
    earliestBufferedCaptureTime_.store(earliest, std::memory_order_release);
}

uint64_t MPEG2TSEncoder::totalBufferedBytes() const
{
    return frameManager_.bufferedVideoBytes() + frameManager_.bufferedAudioBytes() +
           bufferedTSBytes_.load(std::memory_order_acquire);
}

uint64_t MPEG2TSEncoder::earliestPendingCaptureTime() const
{
    uint64_t earliest = 0;
    const auto consider = [&earliest](uint64_t time) {
        if (time != 0 && (earliest == 0 || time < earliest)) {
            earliest = time;
        }
    };
    if (frameManager_.videoFrameCount() > 0) {
        consider(frameManager_.headVideoCaptureTime());
    }
    if (frameManager_.audioChunkCount() > 0) {
        consider(frameManager_.headAudioCaptureTime());
    }
    consider(earliestBufferedCaptureTime_.load(std::memory_order_acquire));
    return earliest;
}

// Packets

bool MPEG2TSEncoder::deliverMPEG2TSPacket(bool* segmentMark)
{
    if (outputQueue_.empty() || outputQueue_.back().length > MAX_TS_OUTPUT_BUFFER_BYTES - kPacketSize) {
        recomputeTotals();
        TSOutputBuffer newBuffer;
        newBuffer.data.resize(MAX_TS_OUTPUT_BUFFER_BYTES);
        KRVNAssert(newBuffer.data.data());
        outputQueue_.push_back(std::move(newBuffer));
    }
    TSOutputBuffer& buffer = outputQueue_.back();
    uint8_t* packet = buffer.data.data() + buffer.length;

    const uint64_t counter = packetCounter_;
    if (counter % kSDTPeriod == 0) {
        deliverSDTPacket(packet);
    } else if (counter % kPATPMTPeriod == 1) {
        deliverPATPacket(packet);
    } else if (counter % kPATPMTPeriod == 2 || pmtOwed_) {
        deliverPMTPacket(packet);
        pmtOwed_ = false;
        packetAfterPMT_ = counter + 1;
    } else {
        // One look at the queues decides both whether the tables go first and what is
        // written: the encoder's thread queues frames meanwhile, and a key frame queued
        // between two looks would go out without the tables meant for it.
        const auto next = selectNextMedia();
        if (!next) {
            // Nothing is ready (the encoder is late): the clock still goes out when one is due,
            // on a packet of its own, so that the stream never goes longer than the bound
            // without a PCR. Each pump of the stream while a television pulls comes here; the
            // packets go out with the media that follows them.
            if (videoPacketsWritten_ == 0) {
                return false;
            }
            // During an acceleration the clock holds, and what would go out is the last PCR again.
            const ClockReading clock = readClock();
            if (clock.held || !pcrDue(clock, std::nullopt)) {
                return false;
            }
            deliverPCRPacket(packet, clock);
            buffer.length += kPacketSize;
            return true;
        }
        ClockReading clock;
        if (!next->isVideo && next->pts) {
            clock = readClock();
        }
        if (!segmentMark && keyFrameNeedsTables(counter, *next)) {
            // A frame a decoder can start with gets the PAT and the PMT right before it, so
            // that a reader joining the live stream there needs nothing that came earlier (a
            // segment starts with its own tables).
            deliverPATPacket(packet);
            pmtOwed_ = true;
        } else if (!next->isVideo && next->pts && pcrDue(clock, next->pts)) {
            // Audio never carries the clock: it goes out on its own right before the PES.
            deliverPCRPacket(packet, clock);
        } else {
            const auto media = deliverMediaPacket(packet, *next, segmentMark);
            if (!media) {
                return false;
            }
            if (buffer.earliestCaptureTime == 0) {
                buffer.earliestCaptureTime = media->captureTime;
            }
            if (media->isVideo) {
                buffer.latestVideoCaptureTime = media->captureTime;
            }
        }
    }
    buffer.length += kPacketSize;
    return true;
}

void MPEG2TSEncoder::deliverSDTPacket(uint8_t* packet)
{
    writeTablePacket(packet, sdtTemplate_, sdtContinuityCounter_);
}

void MPEG2TSEncoder::deliverPATPacket(uint8_t* packet)
{
    writeTablePacket(packet, patTemplate_, patContinuityCounter_);
}

void MPEG2TSEncoder::deliverPMTPacket(uint8_t* packet)
{
    writeTablePacket(packet, pmtTemplate_, pmtContinuityCounter_);
}

bool MPEG2TSEncoder::keyFrameNeedsTables(uint64_t counter, const MediaChoice& next) const
{
    if (videoPacketsWritten_ == 0 || video_.chunk || audio_.chunk || packetAfterPMT_ == counter) {
        return false; // the stream's start has its tables; a PES in progress is never cut
    }
    return next.isVideo && next.startsDecoding;
}

bool MPEG2TSEncoder::waitForFirstVideoFrame()
{
    // Watches the stop flag too, so that a stream stopped before its first frame never hangs
    // the caller (a pull waiting for data, or a segment).
    while (frameManager_.videoFrameCount() == 0) {
        if (stopRequested()) {
            return false;
        }
        std::this_thread::sleep_for(kEncoderPollInterval);
    }
    return true;
}

std::optional<MPEG2TSEncoder::MediaChoice> MPEG2TSEncoder::selectNextMedia()
{
    // The stream always opens with video.
    if (videoPacketsWritten_ == 0) {
        if ((!pumpMayWait_ && frameManager_.videoFrameCount() == 0) || !waitForFirstVideoFrame()) {
            return std::nullopt;
        }
        return MediaChoice{true, frameManager_.headVideoCaptureTime(), frameManager_.headVideoIsNewHLSSegment(),
                           frameManager_.headVideoStartsDecoding(), frameManager_.headVideoPTS()};
    }
    // A started PES is finished before the other stream starts one.
    if (audio_.chunk) {
        return MediaChoice{false, audio_.chunk->captureTime, false};
    }
    if (video_.chunk) {
        return MediaChoice{true, video_.chunk->captureTime, false};
    }
    const uint64_t videoTime = frameManager_.videoFrameCount() > 0 ? frameManager_.headVideoCaptureTime() : 0;
    const uint64_t audioTime = frameManager_.audioChunkCount() > 0 ? frameManager_.headAudioCaptureTime() : 0;
    audioHighWaterMark_ = std::max(audioHighWaterMark_, audioTime);
    // With sound, a video frame waits until audio at least as new has been seen; audio is
    // sent only while a newer video frame is queued.
    if (videoTime != 0 && (videoTime <= audioHighWaterMark_ || !enableAudio_)) {
        return MediaChoice{true, videoTime, frameManager_.headVideoIsNewHLSSegment(),
                           frameManager_.headVideoStartsDecoding(), frameManager_.headVideoPTS()};
    }
    if (audioTime != 0 && audioTime < videoTime) {
        return MediaChoice{false, audioTime, false, false, frameManager_.headAudioPTS()};
    }
    return std::nullopt;
}

std::optional<MPEG2TSEncoder::MediaChoice> MPEG2TSEncoder::deliverMediaPacket(uint8_t* packet,
                                                                                const MediaChoice& choice,
                                                                                bool* segmentMark)
{
    StreamState& stream = choice.isVideo ? video_ : audio_;
    const bool startsPes = !stream.chunk;
    if (segmentMark && choice.isVideo && startsPes && choice.isNewHLSSegment && videoPacketsWritten_ > 0) {
        *segmentMark = true;
        return std::nullopt;
    }

    const uint16_t pid = choice.isVideo ? kVideoPid : kAudioPid;
    packet[0] = kSyncByte;
    packet[1] = static_cast<uint8_t>((startsPes ? 0x40 : 0x00) | (pid >> 8));
    packet[2] = static_cast<uint8_t>(pid & 0xFF);
    const uint64_t startPlaybackTime = this->startPlaybackTime();
    KRVNAssert(startPlaybackTime > 0);

    bool withPCR = false;
    uint8_t adaptationLength = 0;
    if (choice.isVideo) {
        // The clock is read when a frame starts; its other packets are written within
        // microseconds of it, so they share that reading (one clock read per frame, not per packet).
        if (startsPes) {
            frameClock_ = readClock();
        }
        withPCR = pcrDue(frameClock_, startsPes ? choice.pts : std::nullopt);
        adaptationLength = withPCR ? 7 : 0;
    } else if (startsPes) {
        adaptationLength = 1;
    }
    packet[3] = static_cast<uint8_t>((adaptationLength ? 0x30 : 0x10) | (stream.continuityCounter & 0x0F));
    ++stream.continuityCounter;

    uint8_t* position = packet + 4;
    if (adaptationLength) {
        position[0] = adaptationLength;
        if (withPCR) {
            position[1] = static_cast<uint8_t>(0x10 | (packetCounter_ < 4 ? 0x40 : 0x00));
            writePCR(position + 2, frameClock_);
        } else {
            position[1] = 0x40; // first packet of an audio PES: random access
        }
        position += 1 + adaptationLength;
    }
    if (choice.isVideo) {
        ++videoPacketsWritten_;
    }
    writePayload(choice.isVideo, packet, position);
    return choice;
}

MPEG2TSEncoder::ClockReading MPEG2TSEncoder::readClock() const
{
    const uint64_t now = platform::Clock::host().nowNanos();
    const uint64_t start = startPlaybackTime();
    std::lock_guard lock(timeBaseMutex_);
    const uint64_t heldAt = currentPlaybackAccelerationStartTime_;
    const bool held = heldAt != 0 && now > heldAt;
    return ClockReading{held ? heldAt : now, start + playbackAccelerationAccumulatedTime_, held};
}

void MPEG2TSEncoder::setPlaybackAccelerationAccumulatedTime(uint64_t nanos)
{
    std::lock_guard lock(timeBaseMutex_);
    playbackAccelerationAccumulatedTime_ = nanos;
    currentPlaybackAccelerationStartTime_ = 0;
}

uint64_t MPEG2TSEncoder::playbackAccelerationAccumulatedTime() const
{
    std::lock_guard lock(timeBaseMutex_);
    return playbackAccelerationAccumulatedTime_;
}

void MPEG2TSEncoder::setCurrentPlaybackAccelerationStartTime(uint64_t nanos)
{
    std::lock_guard lock(timeBaseMutex_);
    currentPlaybackAccelerationStartTime_ = nanos;
}

bool MPEG2TSEncoder::pcrDue(const ClockReading& clock, const std::optional<uint64_t>& pesPTS) const
{
    if (lastPCRTime_ == 0 || (clock.now > lastPCRTime_ && clock.now - lastPCRTime_ >= kPCRIntervalNanos)) {
        return true;
    }
    // A PES that presents too far after the last PCR: a decoder would count it as held too
    // long. The PCR taken now moves the clock up to it (when it does: a chunk stamped far
    // ahead of the clock gains nothing from one PCR after another).
    if (!pesPTS || ptsTicks(*pesPTS) <= lastPCR27MHz_ / 300 + kMaxPTSLeadTicks) {
        return false;
    }
    const uint64_t time = sessionTime(clock.now, clock.origin);
    return ptsTicks(*pesPTS) <= time * 9 / 100'000 + kMaxPTSLeadTicks;
}

void MPEG2TSEncoder::writePCR(uint8_t* at, const ClockReading& clock)
{
    uint64_t count = sessionTime(clock.now, clock.origin) * 27 / 1'000;
    if (lastPCRTime_ != 0) {
        // A reading just before an acceleration's start that reached the packer after it, or
        // a frame stamped a little ahead of the clock that ended the acceleration: the clock
        // stays where it was rather than step back.
        count = std::max(count, lastPCR27MHz_);
    }
    const uint64_t ticks = count / 300;
    const uint64_t base = ticks % kPTSWrap;
    const uint64_t extension = count % 300;
    at[0] = static_cast<uint8_t>(base >> 25);
    at[1] = static_cast<uint8_t>(base >> 17);
    at[2] = static_cast<uint8_t>(base >> 9);
    at[3] = static_cast<uint8_t>(base >> 1);
    at[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((extension >> 8) & 1));
    at[5] = static_cast<uint8_t>(extension & 0xFF);
    lastPCRTime_ = clock.now;
    lastPCR27MHz_ = count;
}

void MPEG2TSEncoder::deliverPCRPacket(uint8_t* packet, const ClockReading& clock)
{
    packet[0] = kSyncByte;
    packet[1] = static_cast<uint8_t>(kVideoPid >> 8);
    packet[2] = static_cast<uint8_t>(kVideoPid & 0xFF);
    // Adaptation field only: a packet without payload repeats its PID's last continuity counter.
    packet[3] = static_cast<uint8_t>(0x20 | ((video_.continuityCounter - 1) & 0x0F));
    packet[4] = static_cast<uint8_t>(kPacketSize - 5);
    packet[5] = 0x10;
    writePCR(packet + 6, clock);
    std::memset(packet + 12, 0xFF, kPacketSize - 12);
}

uint8_t* MPEG2TSEncoder::startNewPes(bool isVideo, uint8_t* position)
{
    KRVNAssert(startPlaybackTime() > 0);
    StreamState& stream = isVideo ? video_ : audio_;
    if (!isVideo) {
        KRVNAssert(enableAudio_);
    }
    stream.chunk = isVideo ? frameManager_.popVideoFrame() : frameManager_.popAudioDataChunk();
    KRVNAssert(stream.chunk.has_value());
    stream.written = 0;

    const uint64_t size = stream.chunk->size();
    const uint64_t pesLength = size + 8 < 65'536 ? size + 8 : 0;
    const uint64_t pts = ptsTicks(stream.chunk->pts) % kPTSWrap;
    position[0] = 0x00;
    position[1] = 0x00;
    position[2] = 0x01;
    position[3] = isVideo ? kVideoStreamId : kAudioStreamId;
    position[4] = static_cast<uint8_t>(pesLength >> 8);
    position[5] = static_cast<uint8_t>(pesLength & 0xFF);
    position[6] = 0x80;
    position[7] = 0x80;
    position[8] = 0x05;
    position[9] = static_cast<uint8_t>(0x21 | ((pts >> 30) & 0x07) << 1);
    position[10] = static_cast<uint8_t>(pts >> 22);
    position[11] = static_cast<uint8_t>((((pts >> 15) & 0x7F) << 1) | 1);
    position[12] = static_cast<uint8_t>(pts >> 7);
    position[13] = static_cast<uint8_t>(((pts & 0x7F) << 1) | 1);
    return position + 14;
}

void MPEG2TSEncoder::writePayload(bool isVideo, uint8_t* packet, uint8_t* position)
{
    StreamState& stream = isVideo ? video_ : audio_;
    uint8_t* const end = packet + kPacketSize;
    const bool hasAdaptationField = (packet[3] & 0x20) != 0;
    uint8_t* const headerEnd = packet + 4 + (hasAdaptationField ? 1 + packet[4] : 0);

    if (!stream.chunk) {
        position = startNewPes(isVideo, position);
    }
    const uint64_t space = static_cast<uint64_t>(end - position);
    uint64_t count = std::min<uint64_t>(space, stream.chunk->size() - stream.written);
    if (!hasAdaptationField && count + 1 == space) {
        // One free byte could not hold an adaptation field: leave room for a two-byte one and
        // carry the chunk's last byte over to the next packet.
        count = space - 2;
    }
    std::memcpy(position, stream.chunk->data.data() + stream.written, count);
    position += count;
    stream.written += count;

    const auto free = static_cast<size_t>(end - position);
    if (free > 0) {
        // Move the PES header and payload to the end and stuff the gap in the adaptation field.
        std::memmove(headerEnd + free, headerEnd, static_cast<size_t>(position - headerEnd));
        if (hasAdaptationField) {
            packet[4] = static_cast<uint8_t>(packet[4] + free);
            std::memset(headerEnd, 0xFF, free);
        } else {
            packet[3] = static_cast<uint8_t>(0x30 | (packet[3] & 0x0F));
            packet[4] = static_cast<uint8_t>(free - 1);
            if (free >= 2) {
                packet[5] = 0x00;
                std::memset(packet + 6, 0xFF, free - 2);
            }
        }
    }
    if (stream.written == stream.chunk->size()) {
        stream.chunk.reset();
        stream.written = 0;
    }
}
