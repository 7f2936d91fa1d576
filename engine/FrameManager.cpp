/*
 * Buffers encoded video and audio between the threads that produce them and the packer that drains
 * them. Every push and pop changes one deque under that medium's mutex, adjusts its byte total,
 * then republishes the head's facts and the count as atomics, so the packer can compare the two
 * heads without locking. stop() is final: it empties both queues, and later pushes and pops find
 * the flag set and do nothing.
 */
#include "engine/FrameManager.h"

#include "KRVNCommon/H264AccessUnit.h"
#include "KRVNCommon/KRVNAssert.h"

FrameManager::~FrameManager()
{
    stop();
}

void FrameManager::pushVideoFrame(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts, bool isNewHLSSegment)
{
    // Inspected before the lock, so the packer isn't held up meanwhile, and before the move below,
    // which gives the bytes away.
    const bool startsDecoding = H264AccessUnit::startsDecoding(data.data(), data.size());
    std::lock_guard lock(videoMutex_);
    // Tested under the mutex because stop() sets the flag while holding it; a push can't slip a
    // frame into a queue already emptied.
    if (stopped()) {
        return;
    }
    const uint64_t size = data.size();
    videoQueue_.push_back(DataChunk{std::move(data), captureTime, pts, isNewHLSSegment, startsDecoding});
    bufferedVideoBytes_.fetch_add(size, std::memory_order_acq_rel);
    refreshVideoFacts();
}

void FrameManager::pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts)
{
    std::lock_guard lock(audioMutex_);
    if (stopped()) {
        return;
    }
    // Taken first, since data no longer holds the bytes after the move.
    const uint64_t size = data.size();
    audioQueue_.push_back(DataChunk{std::move(data), captureTime, pts, false, false});
    bufferedAudioBytes_.fetch_add(size, std::memory_order_acq_rel);
    refreshAudioFacts();
}

std::optional<DataChunk> FrameManager::popVideoFrame()
{
    std::lock_guard lock(videoMutex_);
    if (stopped() || videoQueue_.empty()) {
        return std::nullopt;
    }
    DataChunk dataChunk = std::move(videoQueue_.front());
    videoQueue_.pop_front();
    // A separate load and store lose no update here, because every writer of this total holds
    // videoMutex_.
    const uint64_t bufferedVideoBytes = bufferedVideoBytes_.load(std::memory_order_acquire);
    KRVNAssert(bufferedVideoBytes >= dataChunk.size());
    bufferedVideoBytes_.store(bufferedVideoBytes - dataChunk.size(), std::memory_order_release);
    refreshVideoFacts();
    return dataChunk;
}

std::optional<DataChunk> FrameManager::popAudioDataChunk()
{
    std::lock_guard lock(audioMutex_);
    if (stopped() || audioQueue_.empty()) {
        return std::nullopt;
    }
    DataChunk dataChunk = std::move(audioQueue_.front());
    audioQueue_.pop_front();
    const uint64_t bufferedAudioBytes = bufferedAudioBytes_.load(std::memory_order_acquire);
    KRVNAssert(bufferedAudioBytes >= dataChunk.size());
    bufferedAudioBytes_.store(bufferedAudioBytes - dataChunk.size(), std::memory_order_release);
    refreshAudioFacts();
    return dataChunk;
}

void FrameManager::stop()
{
    // Declared before the locks, so destroyed after them: the dropped bytes are freed once both
    // mutexes are released.
    std::deque<DataChunk> droppedVideo;
    std::deque<DataChunk> droppedAudio;
    std::lock_guard videoLock(videoMutex_);
    std::lock_guard audioLock(audioMutex_);
    stopped_.store(true, std::memory_order_release);
    droppedVideo.swap(videoQueue_);
    droppedAudio.swap(audioQueue_);
    bufferedVideoBytes_.store(0, std::memory_order_release);
    bufferedAudioBytes_.store(0, std::memory_order_release);
    refreshVideoFacts();
    refreshAudioFacts();
}

// The head facts are written before the count so that a reader that sees a nonzero count
// also sees the facts of that head.
void FrameManager::refreshVideoFacts()
{
    // Callers hold videoMutex_. An empty queue publishes zeros and false, so nothing of the last
    // popped frame lingers.
    const bool empty = videoQueue_.empty();
    headVideoCaptureTime_.store(empty ? 0 : videoQueue_.front().captureTime, std::memory_order_release);
    headVideoPTS_.store(empty ? 0 : videoQueue_.front().pts, std::memory_order_release);
    headVideoIsNewHLSSegment_.store(empty ? false : videoQueue_.front().isNewHLSSegment, std::memory_order_release);
    headVideoStartsDecoding_.store(empty ? false : videoQueue_.front().startsDecoding, std::memory_order_release);
    videoCount_.store(videoQueue_.size(), std::memory_order_release);
}

void FrameManager::refreshAudioFacts()
{
    const bool empty = audioQueue_.empty();
    headAudioCaptureTime_.store(empty ? 0 : audioQueue_.front().captureTime, std::memory_order_release);
    headAudioPTS_.store(empty ? 0 : audioQueue_.front().pts, std::memory_order_release);
    audioCount_.store(audioQueue_.size(), std::memory_order_release);
}
