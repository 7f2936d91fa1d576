#include "engine/H264EncoderX264.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "platform/ConsoleEcho.h"
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

namespace {

// Preconditions the callers keep; a broken one ends the process in every build.
[[noreturn]] void preconditionFailed(const char* function, const char* expression)
{
    _KRVNLog(nullptr,
             fmt::format("*** Assertion failure in {}, H264EncoderX264: {}", function, expression), true);
    // The log file and the echo to standard error are written by threads of their own: the
    // line reaches both before the process ends.
    KRVNLogger::instance().flush();
    platform::ConsoleEcho::standardError().drain(std::chrono::seconds(1));
    std::abort();
}

#define X264_PRECONDITION(expression)                                                                   \
    do {                                                                                                \
        if (!(expression)) {                                                                            \
            preconditionFailed(__func__, #expression);                                                  \
        }                                                                                               \
    } while (false)

} // namespace

std::shared_ptr<H264EncoderX264> H264EncoderX264::initWithVideoSettings(const VideoSettings& videoSettings,
                                                                        std::shared_ptr<H264EncoderContext> context)
{
    std::shared_ptr<H264EncoderX264> encoder(new H264EncoderX264(videoSettings, std::move(context)));
    if (!encoder->initializeEncoder()) {
        return nullptr;
    }
    return encoder;
}

H264EncoderX264::H264EncoderX264(const VideoSettings& videoSettings, std::shared_ptr<H264EncoderContext> context)
    : H264Encoder(std::move(context)),
      videoSettings_(videoSettings),
      letterbox_(videoSettings.width, videoSettings.height)
{
}

H264EncoderX264::~H264EncoderX264()
{
    stopOperation();
    unInitializeEncoder();
}

bool H264EncoderX264::initializeEncoder()
{
    unInitializeEncoder();
    reportedClosedEncoder_ = false;

    // Sizes libx264 refuses are refused here: its failed open leaks what it allocated.
    const bool usableSize = videoSettings_.width >= 2 && videoSettings_.height >= 2 &&
                            videoSettings_.width % 2 == 0 && videoSettings_.height % 2 == 0 &&
                            videoSettings_.framesPerSecond > 0;
    x264_param_t p;
    if (!usableSize || x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
        KRVNLog(this, "ERROR: Failed to create H264 encoder for the {} x {} stream!", videoSettings_.width,
                videoSettings_.height);
        return false;
    }
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_NV12;
    p.i_width = static_cast<int>(std::min<uint32_t>(videoSettings_.width, INT_MAX));
    p.i_height = static_cast<int>(std::min<uint32_t>(videoSettings_.height, INT_MAX));
    // Samsung's DLNA renderers are given a 10 fps stream description; the rate below
    // still counts the frames actually sent.
    p.i_fps_num = KRVNReceiverFamily::traitsOf(context().currentDeviceAlias()).describedAtTenFps
                      ? 10
                      : videoSettings_.framesPerSecond;
    p.i_fps_den = 1;
    if (videoSettings_.dataRateX264.intraRefresh) {
        p.b_intra_refresh = 1;
    }
    p.b_aud = 1;
    p.b_repeat_headers = 1;
    p.b_cabac = 0;
    // Key frames come only when the session asks for one. With intra refresh libx264
    // inserts none of its own (the key-frame interval is then the period of the refresh
    // wave); without it, it would insert an IDR picture every 250 frames.
    if (!p.b_intra_refresh) {
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    }

    const X264DataRateSettings& rate = videoSettings_.dataRateX264;
    if (rate.useCRF) {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = 28.0f;
        p.rc.f_rf_constant_max = 35.0f;
    } else {
        const uint64_t kbits = static_cast<uint64_t>(rate.vbvBufferSize) * videoSettings_.framesPerSecond *
                               rate.bitrateFactor;
        const int bitrate = static_cast<int>(std::min<uint64_t>(kbits, INT_MAX));
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_vbv_buffer_size = static_cast<int>(std::min<uint32_t>(rate.vbvBufferSize, INT_MAX));
        p.rc.i_bitrate = bitrate;
        p.rc.i_vbv_max_bitrate = bitrate;
        p.rc.b_filler = 1;
    }

    if (x264_param_apply_profile(&p, "main") < 0) {
        KRVNLog(this, "ERROR: Failed to create H264 encoder for the {} x {} stream!", videoSettings_.width,
                videoSettings_.height);
        return false;
    }
    parameters_ = p;
    // libx264's slice threads are started by the open and keep the priority of the thread that
    // opened it. They encode every frame together with the encoding thread (a frame is done
    // when its slowest slice is), so they are started at the priority the encoding runs at.
    const int nice = platform::ThreadPriority::currentNiceValue();
    const int encodingNice = platform::ThreadPriority::processNiceValue() - platform::ThreadPriority::kMediaThreadSteps;
    const bool raised = encodingNice < nice && platform::ThreadPriority::setCurrentThreadNiceValue(encodingNice);
    encoder_ = x264_encoder_open(&parameters_);
    if (raised) {
        platform::ThreadPriority::setCurrentThreadNiceValue(nice);
    }
    if (!encoder_) {
        KRVNLog(this, "ERROR: Failed to create H264 encoder for the {} x {} stream!", videoSettings_.width,
                videoSettings_.height);
        return false;
    }
    return true;
}

void H264EncoderX264::unInitializeEncoder()
{
    if (encoder_) {
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
}

x264_picture_t H264EncoderX264::x264PictureFromPixelBuffer(const PixelBuffer& pixelBuffer)
{
    uint8_t* plane1 = pixelBuffer.baseAddressOfPlane(0);
    uint8_t* plane2 = pixelBuffer.baseAddressOfPlane(1);
    X264_PRECONDITION(plane1 && plane2);
    const size_t plane1Size = pixelBuffer.bytesPerRowOfPlane(0) * pixelBuffer.heightOfPlane(0);
    const size_t plane2Size = pixelBuffer.bytesPerRowOfPlane(1) * pixelBuffer.heightOfPlane(1);
    X264_PRECONDITION(plane1Size > 0 && plane2Size > 0);

    x264_picture_t picture;
    x264_picture_init(&picture);
    // A referenced B picture, which becomes a P picture without B-frames: a frame type
    // of our choosing keeps libx264 from deciding on key frames by itself.
    picture.i_type = X264_TYPE_BREF;
    picture.img.i_csp = X264_CSP_NV12;
    picture.img.i_plane = 2;
    picture.img.i_stride[0] = static_cast<int>(pixelBuffer.bytesPerRowOfPlane(0));
    picture.img.i_stride[1] = static_cast<int>(pixelBuffer.bytesPerRowOfPlane(1));
    picture.img.plane[0] = plane1;
    picture.img.plane[1] = plane2;
    return picture;
}

std::vector<uint8_t> H264EncoderX264::parameterSets()
{
    std::vector<uint8_t> sets;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (!encoder_ || x264_encoder_headers(encoder_, &nals, &count) < 0) {
        return sets;
    }
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
            sets.insert(sets.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
    }
    return sets;
}

void H264EncoderX264::encodeFrameWithPixelBuffer(const PixelBuffer& pixelBuffer, uint64_t captureTime,
                                                 bool isNewHLSSegment)
{
    if (terminateOperation() || !context().hasSampleProcessor()) {
        return;
    }
    if (!encoder_) {
        // Left by a failed reopen: nothing can be encoded until an encoder opens.
        if (!reportedClosedEncoder_) {
            KRVNLog(this, "ERROR: No open H264 encoder, frames are dropped");
            reportedClosedEncoder_ = true;
        }
        return;
    }
    // Only NV12 pictures are fitted: anything else breaks the precondition below.
    const PixelBuffer* fitted = pixelBuffer.format() == PixelBuffer::Format::NV12
                                    ? letterbox_.pictureForStream(pixelBuffer)
                                    : &pixelBuffer;
    if (!fitted) {
        KRVNLog(this, "ERROR: A {} x {} picture cannot be fitted into the {} x {} stream, frame dropped",
                pixelBuffer.width(), pixelBuffer.height(), videoSettings_.width, videoSettings_.height);
        return;
    }

    x264_picture_t picture = x264PictureFromPixelBuffer(*fitted);
    const uint64_t pts = sessionPTSForCaptureTime(captureTime);
    picture.i_pts = static_cast<int64_t>(std::min<uint64_t>(pts, INT64_MAX));

    auto muxer = context().ffmpegMuxer();
    bool forceKeyFrame = isNewHLSSegment;
    if (muxer && muxer->takeForceKeyFrameOnce()) {
        forceKeyFrame = true;
    }
    if (!muxer) {
        if (auto sink = context().tsVideoFrameSink(); sink && sink->takeForceKeyFrameOnce()) {
            forceKeyFrame = true;
        }
    }
    if (forceKeyFrame) {
        picture.i_type = X264_TYPE_KEYFRAME;
    }

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    const int totalBytes = x264_encoder_encode(encoder_, &nals, &nalCount, &picture, &output);
    if (totalBytes <= 0 || !nals || nalCount <= 0) {
        KRVNLog(this, "ERROR: H264 encoder returned no frame ({}), frame dropped", totalBytes);
        return;
    }
    // libx264 lays the NAL units of one frame back to back, start codes included.
    std::vector<uint8_t> block(nals[0].p_payload, nals[0].p_payload + totalBytes);

    if (muxer) {
        // A key frame for the muxer is an IDR picture. libx264's key-frame mark also names the
        // recovery point that begins each wave of an intra refresh, which needs the pictures
        // before it.
        didCompressFrame(std::move(block), captureTime, pts, parameterSets(), output.i_type == X264_TYPE_IDR);
    } else {
        didCompressFrame(std::move(block), captureTime, pts, isNewHLSSegment);
    }
}
