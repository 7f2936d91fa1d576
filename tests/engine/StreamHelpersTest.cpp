#include "engine/StreamHelpers.h"

#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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

TEST(StreamHelpers, BitmapsBase64AndHostTimes)
{
    // Bitmaps: a picture drawn into a bitmap of its own size or of another one.
    std::vector<uint8_t> bgra = {0x10, 0x20, 0xF0, 0xFF, /**/ 0x00, 0x00, 0xC8, 0x80}; // opaque, half-transparent
    const platform::BGRAImageView image{bgra.data(), 8, 2, 1};
    struct BitmapCase {
        uint32_t width;
        uint32_t height;
        bool premultiplied;
        std::vector<uint8_t> expected; // empty: no bitmap
    };
    const std::vector<BitmapCase> bitmaps = {
        {2, 1, true, {0xFF, 0xF0, 0x20, 0x10, /**/ 0x80, 0x64, 0x00, 0x00}},
        {2, 1, false, {0xFF, 0xF0, 0x20, 0x10, /**/ 0xFF, 0xC8, 0x00, 0x00}},
        {0, 1, true, {}},
        {1, 0, false, {}},
    };
    for (const auto& c : bitmaps) {
        auto context = createRGBABitmapContext(c.width, c.height, c.premultiplied);
        if (c.expected.empty()) {
            EXPECT_FALSE(context) << c.width << "x" << c.height;
            continue;
        }
        ASSERT_TRUE(context);
        EXPECT_EQ(context->pixels, std::vector<uint8_t>(c.expected.size(), 0)) << "a new bitmap is cleared";
        ASSERT_TRUE(drawImageInRGBABitmapContext(*context, image));
        EXPECT_EQ(context->pixels, c.expected) << "premultiplied " << c.premultiplied;
    }
    // A one-pixel picture fills a larger bitmap; an empty picture leaves the bitmap alone.
    std::vector<uint8_t> red = {0x00, 0x00, 0xFF, 0xFF};
    auto large = createRGBABitmapContext(8, 4, false);
    ASSERT_TRUE(large);
    ASSERT_TRUE(drawImageInRGBABitmapContext(*large, {red.data(), 4, 1, 1}));
    for (size_t i = 0; i < large->pixels.size(); i += 4) {
        EXPECT_EQ(std::vector<uint8_t>(large->pixels.begin() + i, large->pixels.begin() + i + 4),
                  (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x00}))
            << i;
    }
    EXPECT_FALSE(drawImageInRGBABitmapContext(*large, {}));
    EXPECT_EQ(large->pixels[1], 0xFF);

    // Base64 of bytes and of files, RFC 4648's test vectors.
    const std::vector<std::pair<std::string, std::string>> base64 = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
    const auto folder = std::filesystem::path(::testing::TempDir()) / "stream-helpers-base64";
    std::filesystem::create_directories(folder);
    for (const auto& [text, encoded] : base64) {
        EXPECT_EQ(base64EncodedText(reinterpret_cast<const uint8_t*>(text.data()), text.size()), encoded);
        std::ofstream(folder / "file", std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(base64EncodedTextOfFile(folder / "file"), encoded);
    }
    EXPECT_EQ(base64EncodedTextOfFile(folder / "missing"), std::nullopt);

    // Host-clock ticks, in this system's nanosecond timebase and in a foreign one (125/3).
    struct TickCase {
        uint64_t ticks;
        HostTimebase timebase;
        std::optional<HostNanoseconds> nanos;
        std::optional<SecondsAndMicroseconds> time;
    };
    const std::vector<TickCase> ticks = {
        {1'234'567'891, {}, HostNanoseconds{1'234'567'891, 0}, SecondsAndMicroseconds{1, 234'567}},
        {100, {125, 3}, HostNanoseconds{4'166, 2}, SecondsAndMicroseconds{0, 4}},
        // ticks × numer exceeds 64 bits on the way, the result does not.
        {0xFFFF'FFFF'FFFF'FFFFull, {3, 4}, HostNanoseconds{0xBFFF'FFFF'FFFF'FFFFull, 1},
         SecondsAndMicroseconds{13'835'058'055, 282'163}},
        {0xFFFF'FFFF'FFFF'FFFFull, {2, 1}, std::nullopt, std::nullopt}, // beyond 64 bits
        {5, {1, 0}, std::nullopt, std::nullopt},                       // no timebase
    };
    for (const auto& c : ticks) {
        const auto nanos = hostTicksToNanoseconds(c.ticks, c.timebase);
        ASSERT_EQ(nanos.has_value(), c.nanos.has_value()) << c.ticks;
        if (nanos) {
            EXPECT_EQ(nanos->nanoseconds, c.nanos->nanoseconds) << c.ticks;
            EXPECT_EQ(nanos->remainder, c.nanos->remainder) << c.ticks;
        }
        EXPECT_EQ(hostTicksToSecondsAndMicroseconds(c.ticks, c.timebase), c.time) << c.ticks;
    }

    // Second-and-microsecond arithmetic, across second boundaries in both directions.
    struct TimeCase {
        SecondsAndMicroseconds time;
        int64_t add;
        SecondsAndMicroseconds sum;
    };
    const std::vector<TimeCase> times = {
        {{10, 999'999}, 1, {11, 0}},
        {{10, 0}, -1, {9, 999'999}},
        {{10, 500'000}, 2'700'000, {13, 200'000}},
        {{10, 500'000}, -2'700'000, {7, 800'000}},
        {{0, 0}, -1'000'000, {-1, 0}},
    };
    for (const auto& c : times) {
        EXPECT_EQ(addMicroseconds(c.time, c.add), c.sum) << c.add;
        EXPECT_EQ(differenceInMicroseconds(c.sum, c.time), c.add) << c.add;
        EXPECT_EQ(differenceInMicroseconds(c.time, c.sum), -c.add) << c.add;
    }
}

// A picture whose rows hold fewer bytes than its width needs is refused, drawn at its own
// size or scaled, and the bitmap stays as it was; a row of exactly the width draws.
TEST(StreamHelpers, APictureWithRowsShorterThanItsWidthIsRefused)
{
    tavtest::LogReader log;
    struct Case {
        size_t bytesPerRow;
        uint32_t bitmapSize; // 4: the picture's own size, 8: scaled
        bool drawn;
    };
    const std::vector<Case> cases = {{12, 4, false}, {12, 8, false}, {15, 8, false}, {16, 4, true}, {16, 8, true}};
    for (const auto& c : cases) {
        // A 4 × 4 picture of exactly bytesPerRow × 4 bytes: nothing lies behind it to read.
        std::vector<uint8_t> picture(c.bytesPerRow * 4, 0x7F);
        auto bitmap = createRGBABitmapContext(c.bitmapSize, c.bitmapSize, false);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(drawImageInRGBABitmapContext(*bitmap, {picture.data(), c.bytesPerRow, 4, 4}), c.drawn)
            << c.bytesPerRow << " bytes per row into " << c.bitmapSize;
        EXPECT_EQ(bitmap->pixels == std::vector<uint8_t>(bitmap->pixels.size(), 0), !c.drawn) << c.bytesPerRow;
    }
    EXPECT_EQ(log.count("ERROR: Cannot draw a picture 4 pixels wide from rows of 12 bytes: a row needs 16"), 2u)
        << log.sinceStart();
    EXPECT_EQ(log.count("ERROR: Cannot draw a picture 4 pixels wide from rows of 15 bytes: a row needs 16"), 1u);
}
