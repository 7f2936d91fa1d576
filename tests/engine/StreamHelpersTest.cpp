#include "engine/StreamHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(StreamHelpers, Mpeg2CRC32MatchesKnownVectors)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t crc;
    };
    const std::string digits = "123456789";
    const std::vector<Case> cases = {
        {{digits.begin(), digits.end()}, 0x0376E6E7u},
        {{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00}, 0x2AB104B2u}, // a PAT section
        {{}, 0xFFFFFFFFu},                                                                     // nothing: the initial value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mpeg2CRC32(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 0xFFFFFFFFu), c.crc);
    }
    // A section followed by its own CRC checks to zero.
    std::vector<uint8_t> checked = cases[1].bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        checked.push_back(static_cast<uint8_t>(cases[1].crc >> shift));
    }
    EXPECT_EQ(mpeg2CRC32(checked.data(), static_cast<int32_t>(checked.size()), 0xFFFFFFFFu), 0u);
}

TEST(StreamHelpers, FitAndCenterRectKeepsTheAspectRatio)
{
    struct Case {
        bool allowUpscale;
        StreamRect picture;
        StreamRect box;
        StreamRect expected;
    };
    const StreamRect fullHD{0, 0, 1920, 1080};
    const std::vector<Case> cases = {
        {true, {0, 0, 1280, 720}, fullHD, {0, 0, 1920, 1080}},
        {true, {0, 0, 1000, 1000}, fullHD, {420, 0, 1080, 1080}},
        {false, {0, 0, 640, 480}, fullHD, {640, 0, 640, 480}},        // fits: size kept, centred horizontally
        {false, {0, 0, 3840, 1080}, fullHD, {0, 270, 1920, 540}},     // wider than the box: scaled down
        {false, {0, 0, 800, 200}, {10, 20, 1920, 1080}, {10, 460, 800, 200}}, // fits: centred vertically only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitAndCenterRect(c.allowUpscale, c.picture, c.box), c.expected)
            << c.picture.width << "x" << c.picture.height << " upscale " << c.allowUpscale;
    }
}
