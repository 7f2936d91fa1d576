#pragma once

// Where a decoded picture shows content and where black bars: FFmpeg decodes a stream into
// 8-bit grey frames (full range: black 0), and the columns and rows whose mean brightness
// is above a level are the content.

#include "platform/ImageViews.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace enginetest {

struct Letterbox {
    platform::PixelRect content; // the first to the last column and row above the content level
    double barLevel = 0;         // the brightest column or row more than a few pixels outside it
};

// Columns and rows brighter than this on average hold content; bars are darker.
constexpr double kContentLevel = 24;
// Columns and rows this close to the content may carry some of its light (the encoder's
// blocks and the scaler's filter reach across the edge).
constexpr uint32_t kEdgeReach = 4;

// What FFmpeg decoded from `input` (a file or URL; `format` names its container when FFmpeg
// cannot tell, e.g. "h264"): its pictures as 8-bit grey frames one after the other, and
// what it reported. `frames` limits how many are read.
struct GreyDecoding {
    std::string frames;
    std::string errors;

    // The number of width × height frames, or -1 when the bytes are not whole frames of that size.
    long count(uint32_t width, uint32_t height) const
    {
        const size_t frameBytes = size_t{width} * height;
        return frameBytes > 0 && frames.size() % frameBytes == 0 ? static_cast<long>(frames.size() / frameBytes) : -1;
    }
    // The last frame; empty when there is no whole one of that size.
    std::string last(uint32_t width, uint32_t height) const
    {
        const size_t frameBytes = size_t{width} * height;
        return count(width, height) > 0 ? frames.substr(frames.size() - frameBytes) : std::string();
    }
};

inline GreyDecoding decodeGreyFrames(const std::string& input, int frames, const std::string& format = "")
{
    tavtest::TempDir dir("letterbox");
    const auto output = dir / "frames.grey";
    std::string command = "ffmpeg -nostdin -v error";
    if (!format.empty()) {
        command += " -f " + format;
    }
    command += " -i '" + input + "' -frames:v " + std::to_string(frames) + " -f rawvideo -pix_fmt gray '" +
               output.string() + "' 2>&1";
    GreyDecoding decoding;
    decoding.errors = runChild({"/bin/sh", "-c", command}).output;
    decoding.frames = tavtest::readFile(output);
    return decoding;
}

inline Letterbox inspectLetterbox(const std::string& grey, uint32_t width, uint32_t height)
{
    Letterbox result;
    if (grey.size() != size_t{width} * height || width == 0 || height == 0) {
        return result;
    }
    std::vector<double> columns(width, 0), rows(height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double value = static_cast<uint8_t>(grey[size_t{y} * width + x]);
            columns[x] += value / height;
            rows[y] += value / width;
        }
    }
    const auto span = [](const std::vector<double>& means, uint32_t& first, uint32_t& size) {
        const auto bright = [](double mean) { return mean > kContentLevel; };
        const auto begin = std::find_if(means.begin(), means.end(), bright);
        const auto end = std::find_if(means.rbegin(), means.rend(), bright).base();
        first = begin < end ? static_cast<uint32_t>(begin - means.begin()) : 0;
        size = begin < end ? static_cast<uint32_t>(end - begin) : 0;
    };
    span(columns, result.content.x, result.content.width);
    span(rows, result.content.y, result.content.height);
    const auto outside = [](const std::vector<double>& means, uint32_t first, uint32_t size) {
        double level = 0;
        for (uint32_t i = 0; i < means.size(); ++i) {
            if (i + kEdgeReach < first || i >= first + size + kEdgeReach) {
                level = std::max(level, means[i]);
            }
        }
        return level;
    };
    result.barLevel = std::max(outside(columns, result.content.x, result.content.width),
                               outside(rows, result.content.y, result.content.height));
    return result;
}

// The content where it was expected (each edge within `tolerance` pixels: centred, its
// aspect ratio kept) and black outside it.
inline void expectLetterbox(const Letterbox& seen, const platform::PixelRect& expected, uint32_t tolerance = 3)
{
    const auto near = [&](uint32_t got, uint32_t want, const char* edge) {
        EXPECT_LE(got > want ? got - want : want - got, tolerance)
            << edge << ": " << got << " instead of " << want << " (content " << seen.content.x << ","
            << seen.content.y << " " << seen.content.width << "x" << seen.content.height << ")";
    };
    near(seen.content.x, expected.x, "left");
    near(seen.content.x + seen.content.width, expected.x + expected.width, "right");
    near(seen.content.y, expected.y, "top");
    near(seen.content.y + seen.content.height, expected.y + expected.height, "bottom");
    EXPECT_LT(seen.barLevel, 10.0) << "the bars are not black";
}

} // namespace enginetest
