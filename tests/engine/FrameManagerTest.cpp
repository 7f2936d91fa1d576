/*
 * Checks FrameManager as a pair of independent first-in, first-out queues, one for video frames
 * and one for audio chunks, each with a running byte total and a view of its head. The cases cover
 * order and totals on one thread, the state after stop, and two producers running against one
 * consumer.
 */
#include "engine/FrameManager.h"

#include <gtest/gtest.h>

#include <thread>

TEST(FrameManager, PopsInOrderAndKeepsTotalsAndHeadFacts)
{
    FrameManager frames;
    // Popping an empty queue gives an empty result at once and does not wait for a push.
    EXPECT_FALSE(frames.popVideoFrame());
    EXPECT_FALSE(frames.popAudioDataChunk());
    EXPECT_EQ(frames.bufferedVideoBytes(), 0u);

    // Sizes, capture times and segment flags differ between neighbours, so a mix-up of entries
    // would show. The video total is 10 + 20 + 30 = 60 bytes.
    frames.pushVideoFrame(std::vector<uint8_t>(10, 1), 100, 1, true);
    frames.pushVideoFrame(std::vector<uint8_t>(20, 2), 200, 2, false);
    frames.pushVideoFrame(std::vector<uint8_t>(30, 3), 300, 3, true);
    frames.pushAudioDataChunk(std::vector<uint8_t>(7, 4), 150, 5);
    EXPECT_EQ(frames.videoFrameCount(), 3u);
    EXPECT_EQ(frames.headVideoCaptureTime(), 100u);
    EXPECT_TRUE(frames.headVideoIsNewHLSSegment());

    const auto first = frames.popVideoFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 10u);
    EXPECT_EQ(first->captureTime, 100u);
    EXPECT_EQ(first->pts, 1u);
    // 60 - 10 = 50: the total falls by the size of the popped frame, and the head facts move on to
    // the second frame.
    EXPECT_EQ(frames.bufferedVideoBytes(), 50u);
    EXPECT_EQ(frames.headVideoCaptureTime(), 200u);
    EXPECT_FALSE(frames.headVideoIsNewHLSSegment());
    EXPECT_EQ(frames.videoFrameCount(), 2u);

    // The audio queue is independent of the video queue.
    EXPECT_EQ(frames.headAudioCaptureTime(), 150u);
    EXPECT_EQ(frames.bufferedAudioBytes(), 7u);
    const auto audio = frames.popAudioDataChunk();
    ASSERT_TRUE(audio);
    // Audio is pushed without a segment flag, so the popped chunk must report false.
    EXPECT_FALSE(audio->isNewHLSSegment);

    ASSERT_TRUE(frames.popVideoFrame());
    ASSERT_TRUE(frames.popVideoFrame());
    // An emptied queue reports 0 and false.
    EXPECT_EQ(frames.videoFrameCount(), 0u);
    EXPECT_EQ(frames.headVideoCaptureTime(), 0u);
    EXPECT_FALSE(frames.headVideoIsNewHLSSegment());
    EXPECT_EQ(frames.bufferedVideoBytes(), 0u);
    EXPECT_EQ(frames.headAudioCaptureTime(), 0u);
    EXPECT_EQ(frames.bufferedAudioBytes(), 0u);
}

// stop does two things: it discards what is queued, totals included, and it makes later pushes
// have no effect.
TEST(FrameManager, StoppedQueuesDropPushesAndPopNothing)
{
    FrameManager frames;
    frames.pushVideoFrame(std::vector<uint8_t>(10), 1, 1, false);
    frames.pushAudioDataChunk(std::vector<uint8_t>(10), 1, 1);
    frames.stop();
    EXPECT_EQ(frames.videoFrameCount(), 0u);
    EXPECT_EQ(frames.bufferedAudioBytes(), 0u);
    frames.pushVideoFrame(std::vector<uint8_t>(10), 2, 2, false);
    frames.pushAudioDataChunk(std::vector<uint8_t>(10), 2, 2);
    EXPECT_EQ(frames.videoFrameCount(), 0u);
    EXPECT_EQ(frames.audioChunkCount(), 0u);
    EXPECT_FALSE(frames.popVideoFrame());
    EXPECT_FALSE(frames.popAudioDataChunk());
}

TEST(FrameManager, ConcurrentProducersAndOneConsumerKeepEveryByte)
{
    FrameManager frames;
    constexpr int kEach = 2000;
    std::thread video([&] {
        for (int i = 1; i <= kEach; ++i) {
            // The capture time doubles as a sequence number starting at 1. Sizes run from 1 to 50
            // bytes, so a total that misses an update would hardly come back to 0.
            frames.pushVideoFrame(std::vector<uint8_t>(static_cast<size_t>(i % 50 + 1)), static_cast<uint64_t>(i), 0, false);
        }
    });
    std::thread audio([&] {
        for (int i = 1; i <= kEach; ++i) {
            frames.pushAudioDataChunk(std::vector<uint8_t>(3), static_cast<uint64_t>(i), 0);
        }
    });
    uint64_t lastVideo = 0;
    uint64_t lastAudio = 0;
    int popped = 0;
    while (popped < 2 * kEach) {
        if (frames.videoFrameCount() > 0) {
            // Looking at the head and popping it are two separate calls. They agree because
            // producers only append at the tail and no other thread pops.
            const uint64_t head = frames.headVideoCaptureTime();
            const auto chunk = frames.popVideoFrame();
            ASSERT_TRUE(chunk); // a nonzero count means the only consumer's pop succeeds
            EXPECT_EQ(chunk->captureTime, head);
            // Each capture time must be one above the last, which rules out loss, duplicates and
            // reordering in one check.
            EXPECT_EQ(chunk->captureTime, lastVideo + 1);
            lastVideo = chunk->captureTime;
            ++popped;
        }
        if (const auto chunk = frames.popAudioDataChunk()) {
            EXPECT_EQ(chunk->captureTime, lastAudio + 1);
            lastAudio = chunk->captureTime;
            ++popped;
        }
    }
    // Both producers have finished after the joins, so the totals below are final.
    video.join();
    audio.join();
    EXPECT_EQ(frames.bufferedVideoBytes(), 0u);
    EXPECT_EQ(frames.bufferedAudioBytes(), 0u);
}
