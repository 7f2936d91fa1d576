// The pool of a stream's pictures hands out again only what nobody holds, of the asked
// format and size, keeps no more than its capacity, and lets pictures of a former size go.
// (A picture the pool keeps is held twice while handed out: by the pool and its user.)
#include "engine/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <memory>

using Format = PixelBuffer::Format;

TEST(PixelBufferPoolTest, HandsOutAgainOnlyFreePicturesOfTheAskedFormatAndSize)
{
    PixelBufferPool pool(2);
    auto first = pool.buffer(Format::NV12, 64, 32);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.use_count(), 2);
    first->baseAddressOfPlane(0)[0] = 7;
    PixelBuffer* const firstAddress = first.get();

    // While the encoder holds it, another; with both held the pool is full: a third is not kept.
    auto second = pool.buffer(Format::NV12, 64, 32);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), firstAddress);
    auto third = pool.buffer(Format::NV12, 64, 32);
    ASSERT_TRUE(third);
    EXPECT_EQ(third.use_count(), 1);

    // Let go of, the first is handed out again with what it held.
    first.reset();
    auto again = pool.buffer(Format::NV12, 64, 32);
    EXPECT_EQ(again.get(), firstAddress);
    EXPECT_EQ(again->baseAddressOfPlane(0)[0], 7);

    // Another size: a new picture; the former size's pictures leave the pool once let go of.
    second.reset();
    auto resized = pool.buffer(Format::NV12, 32, 16);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width(), 32u);
    EXPECT_EQ(resized->height(), 16u);
    EXPECT_EQ(resized.use_count(), 2);
    EXPECT_EQ(again->width(), 64u) << "a picture still held stays as it is";
    again.reset();
    // The next request of the new size lets the former picture go.
    auto next = pool.buffer(Format::NV12, 32, 16);
    ASSERT_TRUE(next);
    next.reset();
    resized.reset();
    auto former = pool.buffer(Format::NV12, 64, 32);
    ASSERT_TRUE(former);
    EXPECT_EQ(former->baseAddressOfPlane(0)[0], 0) << "a new picture, every byte zero";
    // Another format likewise.
    auto bgra = pool.buffer(Format::BGRA, 64, 32);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(bgra->format(), Format::BGRA);

    EXPECT_FALSE(pool.buffer(Format::NV12, 0, 16));
}
