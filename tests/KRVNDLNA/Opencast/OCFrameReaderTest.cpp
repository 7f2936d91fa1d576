// The frame reader of a Cast connection: frames split anywhere, frames back to back,
// empty bodies, and the length bound.
#include "KRVNDLNA/Opencast/OCFrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Collected {
    std::vector<std::string> bodies;
    OCFrameReader::FrameHandler handler()
    {
        return [this](std::string_view body) { bodies.emplace_back(body); };
    }
};

bool feed(OCFrameReader& reader, const std::string& bytes, Collected& collected)
{
    return reader.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), collected.handler());
}

TEST(OCFrameReader, FramesSplitAnywhereAreJoinedAndDeliveredInOrder)
{
    const std::string stream = OCFrameReader::frameWithBody("first body") + OCFrameReader::frameWithBody("") +
                               OCFrameReader::frameWithBody(std::string(300, 'x'));
    // Every way of cutting the stream in two, and one byte at a time.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        OCFrameReader reader;
        Collected collected;
        ASSERT_TRUE(feed(reader, stream.substr(0, cut), collected));
        ASSERT_TRUE(feed(reader, stream.substr(cut), collected));
        ASSERT_EQ(collected.bodies, (std::vector<std::string>{"first body", "", std::string(300, 'x')})) << cut;
        EXPECT_EQ(reader.bytesHeld(), 0u);
    }
    OCFrameReader reader;
    Collected collected;
    for (char c : stream) {
        ASSERT_TRUE(feed(reader, std::string(1, c), collected));
    }
    EXPECT_EQ(collected.bodies.size(), 3u);
}

TEST(OCFrameReader, BodiesUpTo64KiBAreTakenLongerOnesFailTheStream)
{
    OCFrameReader reader;
    Collected collected;
    const std::string largest(OCFrameReader::kMaxBodyLength, 'a');
    ASSERT_TRUE(feed(reader, OCFrameReader::frameWithBody(largest), collected));
    ASSERT_EQ(collected.bodies.size(), 1u);
    EXPECT_EQ(collected.bodies[0].size(), 65536u);

    // A header announcing 65,537 bytes fails at once, before any body byte arrives.
    EXPECT_FALSE(feed(reader, std::string("\x00\x01\x00\x01", 4), collected));
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.failedLength(), 65537u);
    // Nothing more is taken until the reader is reset.
    EXPECT_FALSE(feed(reader, OCFrameReader::frameWithBody("later"), collected));
    EXPECT_EQ(collected.bodies.size(), 1u);
    reader.reset();
    EXPECT_TRUE(feed(reader, OCFrameReader::frameWithBody("later"), collected));
    EXPECT_EQ(collected.bodies.back(), "later");

    // The largest length a header can hold.
    OCFrameReader other;
    EXPECT_FALSE(feed(other, std::string("\xff\xff\xff\xff", 4), collected));
    EXPECT_EQ(other.failedLength(), 0xffffffffu);
}

} // namespace
