#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A small picture of a video file for the play-file screen: one frame taken about a tenth
// into the file, fitted into 120 x 80 pixels with its shape kept.
//
// The file is opened as the media converter opens it (a regular file, the file protocol,
// ordinary media demuxers); the frame is decoded with FFmpeg and scaled to RGB with
// libswscale. Runs synchronously on the calling thread, which should not be the UI's.
class VideoThumbnail {
public:
    static constexpr int kMaxWidth = 120;
    static constexpr int kMaxHeight = 80;
    // Where the frame is taken, as a fraction of the file's length.
    static constexpr double kPosition = 0.1;

    // Packed RGB, three bytes a pixel, rows without padding.
    struct Image {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> rgb;
    };

    // The frame; none when the file cannot be opened, has no video stream or no frame
    // decodes.
    static std::optional<Image> grab(const std::string& path);

    // The size of a picture of `width` x `height` fitted into the bounds, shape kept, each
    // side at least 1; (0, 0) for an empty picture.
    static std::pair<int, int> fitted(int width, int height, int maxWidth = kMaxWidth, int maxHeight = kMaxHeight);
};
