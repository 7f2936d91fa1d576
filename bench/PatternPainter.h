#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace bench {

// The screen a glass-to-glass probe looks at: numbered patterns painted on the root window
// of an X display, each read back from a decoded picture by codeInPicture(). A pattern is
// a row of bit blocks with a row of their complements below, so that a picture caught
// between two patterns (or blurred by the encoder) reads as no code at all rather than as
// a wrong one. Optionally a band under the pattern changes at 60 Hz (moving content).
class PatternPainter {
public:
    static constexpr int kBits = 10;
    static constexpr uint32_t kCodes = 1u << kBits;

    explicit PatternPainter(const std::string& displayName);
    ~PatternPainter();
    PatternPainter(const PatternPainter&) = delete;
    PatternPainter& operator=(const PatternPainter&) = delete;

    bool ok() const { return root_ != 0; }

    // Paints pattern `code` (modulo kCodes); the CLOCK_MONOTONIC instant at which the X
    // server had done it (the reply to a following request has arrived), none on failure.
    std::optional<uint64_t> paint(uint32_t code);

    // The root window's size as the X server has it now; none when it does not answer.
    std::optional<std::pair<int, int>> screenSize();

    // Starts and stops the 60 Hz band (its own connection and thread).
    void startMovingBand();
    void stopMovingBand();

    // The code a decoded 8-bit luma plane shows, none when it shows no whole pattern.
    static std::optional<uint32_t> codeInPicture(const uint8_t* luma, int lineSize, int width, int height);

private:
    void runBand();

    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t white_ = 0;
    xcb_gcontext_t black_ = 0;
    std::atomic<bool> bandRunning_{false};
    std::thread band_;
};

} // namespace bench
