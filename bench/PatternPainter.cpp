/*
 * Draws a number on an X screen as two rows of black and white blocks, and reads it back from the
 * brightness plane of a picture of that screen. The second row holds the inverse of the first,
 * which lets the reader reject a picture that is blurred, mixed or half drawn. Painter and reader
 * share the same layout constants, so they must change together. A striped band can move below the
 * blocks on a thread with its own X connection, so that the picture keeps changing while the code
 * stands still.
 */
#include "bench/PatternPainter.h"

#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace bench {

namespace {

// Geometry on a 1920 × 1080 screen; pictures of another size are read at the same place
// scaled.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kBlockLeft = 100;
constexpr int kBlockPitch = 172;
constexpr int kBlockSize = 140;
constexpr int kBitsTop = 100;
constexpr int kComplementsTop = 280;
// The band covers rows 600 to 1039 and the lower blocks end at row 419, so its motion never
// touches the code.
constexpr int kBandTop = 600;
constexpr int kBandHeight = 440;
constexpr int kBandBars = 12;

// The server handles a connection's requests in order, so a reply to this cheap query means the
// earlier drawing requests were processed. It does not mean they succeeded: errors of unchecked
// requests arrive as events.
bool roundTrip(xcb_connection_t* connection)
{
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
    const bool done = reply && !error;
    std::free(reply);
    std::free(error);
    return done;
}

xcb_gcontext_t makeGC(xcb_connection_t* connection, xcb_window_t root, uint32_t pixel)
{
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    // XCB reads the values in ascending order of the mask bits, so the foreground must come first.
    const uint32_t values[] = {pixel, 0};
    xcb_create_gc(connection, gc, root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
}

} // namespace

PatternPainter::PatternPainter(const std::string& displayName) : displayName_(displayName)
{
    connection_ = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    white_ = makeGC(connection_, root, 0xFFFFFFu);
    black_ = makeGC(connection_, root, 0x000000u);
    // A black screen: the server's default weave would make every stream's first pictures large.
    const uint32_t pixel = 0;
    xcb_change_window_attributes(connection_, root, XCB_CW_BACK_PIXEL, &pixel);
    // A new background pixel does not repaint by itself; a clear of width and height 0 reaches to
    // the window's far edges.
    xcb_clear_area(connection_, 0, root, 0, 0, 0, 0);
    if (roundTrip(connection_)) {
        // Set last, after the server has answered: a zero root is how paint and screenSize know
        // that the connection is unusable.
        root_ = root;
    }
}

PatternPainter::~PatternPainter()
{
    stopMovingBand();
    xcb_disconnect(connection_);
}

std::optional<uint64_t> PatternPainter::paint(uint32_t code)
{
    if (root_ == 0) {
        return std::nullopt;
    }
    std::vector<xcb_rectangle_t> white;
    std::vector<xcb_rectangle_t> black;
    for (int bit = 0; bit < kBits; ++bit) {
        // Code 5 gives bits 0 and 2 a white upper and black lower block, and the other bits the
        // reverse.
        const bool set = ((code % kCodes) >> bit) & 1u;
        const auto x = static_cast<int16_t>(kBlockLeft + bit * kBlockPitch);
        (set ? white : black).push_back({x, kBitsTop, kBlockSize, kBlockSize});
        (set ? black : white).push_back({x, kComplementsTop, kBlockSize, kBlockSize});
    }
    // Between the two fills a changed bit is white in both rows, which codeInPicture refuses
    // instead of reading a wrong number.
    xcb_poly_fill_rectangle(connection_, root_, white_, static_cast<uint32_t>(white.size()), white.data());
    xcb_poly_fill_rectangle(connection_, root_, black_, static_cast<uint32_t>(black.size()), black.data());
    if (!roundTrip(connection_)) {
        return std::nullopt;
    }
    // Taken after the round trip, so the time is not earlier than the server's processing of the
    // fills.
    return platform::Clock::monotonicNanos();
}

std::optional<std::pair<int, int>> PatternPainter::screenSize()
{
    if (root_ == 0) {
        return std::nullopt;
    }
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), &error);
    std::optional<std::pair<int, int>> size;
    if (reply && !error) {
        size.emplace(reply->width, reply->height);
    }
    std::free(reply);
    std::free(error);
    return size;
}

void PatternPainter::startMovingBand()
{
    if (bandRunning_.exchange(true)) {
        return;
    }
    band_ = std::thread([this] { runBand(); });
}

void PatternPainter::stopMovingBand()
{
    // The flag stays set when runBand ends early on a connection error, so the thread is still
    // joined here.
    if (!bandRunning_.exchange(false)) {
        return;
    }
    if (band_.joinable()) {
        band_.join();
    }
}

void PatternPainter::runBand()
{
    xcb_connection_t* connection = xcb_connect(displayName_.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_gcontext_t light = makeGC(connection, root, 0xC08040u);
    const xcb_gcontext_t dark = makeGC(connection, root, 0x204080u);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
    auto due = std::chrono::steady_clock::now();
    for (uint64_t tick = 0; bandRunning_.load(); ++tick) {
        // Bars twice as wide as the band is divided, moving by 12 pixels a tick.
        constexpr int pitch = kScreenWidth / kBandBars;
        // The pitch is 160, so the shift wraps at 320, one light and dark pair, and the pattern
        // continues without a jump: tick 26 gives 312, tick 27 gives 4.
        const int shift = static_cast<int>((tick * 12) % (2 * pitch));
        std::vector<xcb_rectangle_t> lights;
        std::vector<xcb_rectangle_t> darks;
        // Starting two bars left of the screen keeps the left edge covered at every shift; bars
        // wholly outside are skipped below.
        for (int bar = -2; bar <= kBandBars; ++bar) {
            const int x = bar * pitch + shift;
            const int left = std::max(0, x);
            const int right = std::min(kScreenWidth, x + pitch);
            if (right <= left) {
                continue;
            }
            const xcb_rectangle_t rect{static_cast<int16_t>(left), kBandTop, static_cast<uint16_t>(right - left),
                                       kBandHeight};
            ((bar & 1) ? lights : darks).push_back(rect);
        }
        xcb_poly_fill_rectangle(connection, root, light, static_cast<uint32_t>(lights.size()), lights.data());
        xcb_poly_fill_rectangle(connection, root, dark, static_cast<uint32_t>(darks.size()), darks.data());
        if (!roundTrip(connection)) {
            break;
        }
        // Advancing the due time by a fixed period, not from the present, keeps delays from adding
        // up.
        due += period;
        std::this_thread::sleep_until(due);
    }
    xcb_disconnect(connection);
}

std::optional<uint32_t> PatternPainter::codeInPicture(const uint8_t* luma, int lineSize, int width, int height)
{
    if (!luma || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // The mean of a 16 × 16 square in the middle of a block.
    const auto level = [&](int left, int top) {
        // In a 1280 × 720 picture the centre of the first upper block, 170 on the screen, is read
        // at 113 both across and down.
        const int cx = (left + kBlockSize / 2) * width / kScreenWidth;
        const int cy = (top + kBlockSize / 2) * height / kScreenHeight;
        int sum = 0;
        for (int y = cy - 8; y < cy + 8; ++y) {
            for (int x = cx - 8; x < cx + 8; ++x) {
                sum += luma[y * lineSize + x];
            }
        }
        return sum / 256;
    };
    uint32_t code = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int left = kBlockLeft + bit * kBlockPitch;
        const int value = level(left, kBitsTop);
        const int complement = level(left, kComplementsTop);
        // Levels of 200 and 40 read as 1, 40 and 200 as 0; 128 and 128 reject the whole picture,
        // since one doubtful bit would give a wrong code.
        if (value > 170 && complement < 85) {
            code |= 1u << bit;
        } else if (!(value < 85 && complement > 170)) {
            return std::nullopt;
        }
    }
    return code;
}

} // namespace bench
