/*
 * Puts one picture into a rectangle of another, from BGRA to NV12, BGRA to BGRA or NV12 to NV12.
 * Each transfer checks planes and rectangle, blackens the destination when the rectangle does not
 * cover it, then copies or converts at equal size and scales otherwise. Scaling from BGRA uses the
 * libswscale context in scaler_, kept between calls, so one object must not serve two threads at
 * once; NV12 sources are scaled by libyuv without it. fittedRect computes a centred rectangle that
 * a caller can pass in.
 */
#include "platform/PixelTransfer.h"

#include "platform/PlatformLog.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

bool insideDestination(PixelRect rect, uint32_t width, uint32_t height)
{
    // The position is tested first so that the unsigned subtractions cannot wrap, as x + width
    // could. In a width of 100, x 90 with width 20 fails because only 10 remain.
    return rect.width > 0 && rect.height > 0 && rect.x <= width && rect.y <= height &&
           rect.width <= width - rect.x && rect.height <= height - rect.y;
}

// The rectangle of an NV12 destination moved onto even pixels (the chroma samples cover
// 2 × 2 pixels); false when it is empty or leaves the destination. The rest of the
// destination is painted black unless the rectangle covers all of it.
bool prepareNV12Destination(const NV12ImageView& destination, PixelRect& rect)
{
    // Clearing the lowest bit rounds down: (3, 5, 101, 51) becomes (2, 4, 100, 50), and a width of
    // 1 becomes 0 and is refused. The caller's rectangle changes too, so its plane offsets use the
    // even values.
    rect.x &= ~1u;
    rect.y &= ~1u;
    rect.width &= ~1u;
    rect.height &= ~1u;
    if (!destination.luma || !destination.chroma || !insideDestination(rect, destination.width, destination.height)) {
        return false;
    }
    // An even rectangle cannot reach the last column or row of an odd destination, so an odd size
    // is never whole and gets painted.
    const bool whole = rect == PixelRect{0, 0, destination.width & ~1u, destination.height & ~1u} &&
                       destination.width % 2 == 0 && destination.height % 2 == 0;
    if (!whole) {
        // Black in video range: luma 16, both chroma samples 128.
        for (uint32_t y = 0; y < destination.height; ++y) {
            std::memset(destination.luma + y * destination.lumaBytesPerRow, 16, destination.width);
        }
        // Odd sizes round up to one more chroma sample: a width of 101 has 51 pairs, 102 bytes per
        // row.
        for (uint32_t y = 0; y < (destination.height + 1) / 2; ++y) {
            std::memset(destination.chroma + y * destination.chromaBytesPerRow, 128, (destination.width + 1) / 2 * 2);
        }
    }
    return true;
}

} // namespace

PixelTransfer::PixelTransfer() = default;

PixelTransfer::~PixelTransfer()
{
    sws_freeContext(scaler_);
}

PixelRect PixelTransfer::fittedRect(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                                    uint32_t destinationHeight, bool preserveAspectRatio)
{
    // An empty source would divide by zero below, so it gets the whole destination.
    if (!preserveAspectRatio || sourceWidth == 0 || sourceHeight == 0) {
        return PixelRect{0, 0, destinationWidth, destinationHeight};
    }
    // The smaller ratio fits both sides: 1920 x 1200 into 1920 x 1080 scales by 0.9 to 1728 x
    // 1080, placed at x 96, y 0.
    const double scale = std::min(static_cast<double>(destinationWidth) / sourceWidth,
                                  static_cast<double>(destinationHeight) / sourceHeight);
    // Adding 0.5 rounds to the nearest pixel, and min keeps that within the destination. A very
    // flat picture can round to height 0 (10000 x 1 into 100 x 100), which the transfers refuse.
    const auto width = std::min(destinationWidth, static_cast<uint32_t>(sourceWidth * scale + 0.5));
    const auto height = std::min(destinationHeight, static_cast<uint32_t>(sourceHeight * scale + 0.5));
    return PixelRect{(destinationWidth - width) / 2, (destinationHeight - height) / 2, width, height};
}

bool PixelTransfer::transfer(const BGRAImageView& source, const NV12ImageView& destination, PixelRect rect)
{
    if (!source.data || !prepareNV12Destination(destination, rect)) {
        return false;
    }
    uint8_t* luma = destination.luma + rect.y * destination.lumaBytesPerRow + rect.x;
    // Chroma has half the rows but the same byte offset in x, since two pixels share a two-byte
    // pair: for (96, 10) it starts in row 5 at byte 96.
    uint8_t* chroma = destination.chroma + rect.y / 2 * destination.chromaBytesPerRow + rect.x;
    // Compared after rounding to even, so a source with an odd side goes through the scaler.
    if (source.width == rect.width && source.height == rect.height) {
        return libyuv::ARGBToNV12(source.data, static_cast<int>(source.bytesPerRow), luma,
                                  static_cast<int>(destination.lumaBytesPerRow), chroma,
                                  static_cast<int>(destination.chromaBytesPerRow), static_cast<int>(rect.width),
                                  static_cast<int>(rect.height)) == 0;
    }
    // Returns the old context when sizes and formats are unchanged, otherwise frees it and makes
    // another, so the result has to replace scaler_. BGR0 leaves the source's fourth byte unused.
    scaler_ = sws_getCachedContext(scaler_, static_cast<int>(source.width), static_cast<int>(source.height),
                                   AV_PIX_FMT_BGR0, static_cast<int>(rect.width), static_cast<int>(rect.height),
                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) {
        PlatformLog::write("ERROR: Cannot scale a picture to NV12");
        return false;
    }
    const uint8_t* const sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.bytesPerRow), 0, 0, 0};
    uint8_t* const destinationPlanes[4] = {luma, chroma, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(destination.lumaBytesPerRow),
                                       static_cast<int>(destination.chromaBytesPerRow), 0, 0};
    // sws_scale returns the number of rows written, or a negative value on an error.
    return sws_scale(scaler_, sourcePlanes, sourceStrides, 0, static_cast<int>(source.height), destinationPlanes,
                     destinationStrides) > 0;
}

bool PixelTransfer::transfer(const BGRAImageView& source, const BGRAImageView& destination, PixelRect rect)
{
    if (!source.data || !destination.data || !insideDestination(rect, destination.width, destination.height)) {
        return false;
    }
    // The whole destination is filled and the picture then written over it. The rectangle needs no
    // rounding here, as each pixel has its own four bytes.
    if (!(rect == PixelRect{0, 0, destination.width, destination.height})) {
        // Opaque black.
        libyuv::ARGBRect(destination.data, static_cast<int>(destination.bytesPerRow), 0, 0,
                         static_cast<int>(destination.width), static_cast<int>(destination.height), 0xFF000000u);
    }
    uint8_t* target = destination.data + rect.y * destination.bytesPerRow + static_cast<size_t>(rect.x) * 4;
    if (source.width == rect.width && source.height == rect.height) {
        libyuv::ARGBCopy(source.data, static_cast<int>(source.bytesPerRow), target,
                         static_cast<int>(destination.bytesPerRow), static_cast<int>(rect.width),
                         static_cast<int>(rect.height));
        return true;
    }
    // Shares scaler_ with the NV12 conversion: alternating between the two on one object rebuilds
    // the context each time, as the formats differ.
    scaler_ = sws_getCachedContext(scaler_, static_cast<int>(source.width), static_cast<int>(source.height),
                                   AV_PIX_FMT_BGRA, static_cast<int>(rect.width), static_cast<int>(rect.height),
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) {
        PlatformLog::write("ERROR: Cannot scale a BGRA picture");
        return false;
    }
    const uint8_t* const sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.bytesPerRow), 0, 0, 0};
    uint8_t* const destinationPlanes[4] = {target, nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(destination.bytesPerRow), 0, 0, 0};
    return sws_scale(scaler_, sourcePlanes, sourceStrides, 0, static_cast<int>(source.height), destinationPlanes,
                     destinationStrides) > 0;
}

bool PixelTransfer::transfer(const NV12ImageView& source, const NV12ImageView& destination, PixelRect rect)
{
    // A side below 2 would round to an even size of 0.
    if (!source.luma || !source.chroma || source.width < 2 || source.height < 2 ||
        !prepareNV12Destination(destination, rect)) {
        return false;
    }
    // Whole chroma samples only: an odd last column or row of the source is left out.
    const int width = static_cast<int>(source.width & ~1u);
    const int height = static_cast<int>(source.height & ~1u);
    uint8_t* luma = destination.luma + rect.y * destination.lumaBytesPerRow + rect.x;
    uint8_t* chroma = destination.chroma + rect.y / 2 * destination.chromaBytesPerRow + rect.x;
    // The even source size counts: 1921 x 1080 is copied into a 1920 x 1080 rectangle without
    // scaling.
    if (static_cast<uint32_t>(width) == rect.width && static_cast<uint32_t>(height) == rect.height) {
        return libyuv::NV12Copy(source.luma, static_cast<int>(source.lumaBytesPerRow), source.chroma,
                                static_cast<int>(source.chromaBytesPerRow), luma,
                                static_cast<int>(destination.lumaBytesPerRow), chroma,
                                static_cast<int>(destination.chromaBytesPerRow), width, height) == 0;
    }
    // The box filter averages the covered source pixels when shrinking, which keeps fine detail
    // from flickering out.
    return libyuv::NV12Scale(source.luma, static_cast<int>(source.lumaBytesPerRow), source.chroma,
                             static_cast<int>(source.chromaBytesPerRow), width, height, luma,
                             static_cast<int>(destination.lumaBytesPerRow), chroma,
                             static_cast<int>(destination.chromaBytesPerRow), static_cast<int>(rect.width),
                             static_cast<int>(rect.height), libyuv::kFilterBox) == 0;
}

} // namespace platform
