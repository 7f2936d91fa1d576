/*
 * Turns interleaved 16-bit PCM into raw AAC frames through a libavcodec context and stamps each
 * frame with a capture time. The constructor opens the context and builds the cookie; if a step
 * fails, the context stays null, the reason is kept as text and encode() returns nothing. encode()
 * appends input to a pending buffer, encodeFrame() cuts full frames from it and collect() drains
 * finished packets. Two clocks run side by side, the sample-counted pts that libavcodec sees and
 * capture times in nanoseconds, and a queue of pairs matches them.
 */
#include "engine/AACEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>

namespace {

std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Only the last of the four length bytes carries a value, in its low seven bits, so the length
// must be below 128.
void putDescriptorHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length)
{
    // Four-byte length form, as the platform's own descriptors use.
    out.insert(out.end(), {tag, 0x80, 0x80, 0x80, static_cast<uint8_t>(length)});
}

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    out.insert(out.end(), {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// An MPEG-4 elementary stream descriptor around an AudioSpecificConfig.
std::vector<uint8_t> elementaryStreamDescriptor(const std::vector<uint8_t>& audioSpecificConfig, uint32_t bitRate)
{
    // Summed from the inside out, because each header states the length of what it encloses; each
    // 5 is a nested header. A two-byte config gives 7, 20 and 34, and 39 bytes of output with the
    // outer header.
    const size_t decoderSpecific = 5 + audioSpecificConfig.size();
    const size_t decoderConfig = 13 + decoderSpecific;
    const size_t es = 3 + 5 + decoderConfig + 5 + 1;
    std::vector<uint8_t> out;
    putDescriptorHeader(out, 0x03, es);
    out.insert(out.end(), {0x00, 0x00, 0x00}); // ES_ID 0, no flags
    putDescriptorHeader(out, 0x04, decoderConfig);
    out.insert(out.end(), {0x40, 0x15, 0x00, 0x18, 0x00}); // MPEG-4 audio, audio stream, buffer 6144
    // The maximum and then the average bit rate, equal because the rate is constant.
    put32(out, bitRate);
    put32(out, bitRate);
    putDescriptorHeader(out, 0x05, audioSpecificConfig.size());
    out.insert(out.end(), audioSpecificConfig.begin(), audioSpecificConfig.end());
    putDescriptorHeader(out, 0x06, 1);
    out.push_back(0x02);
    return out;
}

} // namespace

AACEncoder::AACEncoder(uint32_t sampleRate, uint32_t channels, uint32_t bitRate)
    : sampleRate_(sampleRate), channels_(channels)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        error_ = "libavcodec has no AAC encoder";
        return;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        error_ = "cannot allocate the AAC encoder";
        return;
    }
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    context->bit_rate = bitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, static_cast<int>(sampleRate)};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // the AudioSpecificConfig for the cookie
    if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
        error_ = "cannot open the AAC encoder: " + averror(status);
        avcodec_free_context(&context);
        return;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) {
        error_ = "cannot allocate the AAC encoder's buffers";
        // frame_ and packet_ are members, so the destructor frees whichever was allocated.
        avcodec_free_context(&context);
        return;
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = context->sample_rate;
    // This count decides how many samples encodeFrame() takes at a time.
    frame_->nb_samples = context->frame_size > 0 ? context->frame_size : static_cast<int>(kFramesPerPacket);
    av_channel_layout_copy(&frame_->ch_layout, &context->ch_layout);
    if (const int status = av_frame_get_buffer(frame_, 0); status < 0) {
        error_ = "cannot allocate the AAC encoder's frame: " + averror(status);
        avcodec_free_context(&context);
        return;
    }
    // Set only once the buffers exist, so a non-null context_ means that frame_ and packet_ can be
    // used.
    context_ = context;

    formatDescription_.formatID = AudioFormatDescription::kFormatMPEG4AAC;
    formatDescription_.sampleRate = sampleRate;
    formatDescription_.framesPerPacket = kFramesPerPacket;
    formatDescription_.channelsPerFrame = channels;
    const std::vector<uint8_t> config(context->extradata, context->extradata + std::max(context->extradata_size, 0));
    formatDescription_.magicCookie = elementaryStreamDescriptor(config, bitRate);
}

AACEncoder::~AACEncoder()
{
    // These functions accept null, so a half-built encoder is destroyed the same way.
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

std::vector<AACEncoder::Frame> AACEncoder::encode(const int16_t* samples, size_t frames, uint64_t captureTime)
{
    std::vector<Frame> out;
    lastStatus_ = 0;
    if (!context_ || frames == 0) {
        return out;
    }
    // The time the next input should have if no sound was lost. At 44100 Hz with 441 frames
    // pending since 1.000 s, it is 1.010 s. Input stamped 1.015 s is within the limit and leaves
    // the count alone; input stamped 1.025 s moves the start to 1.015 s.
    const size_t pendingFrames = pending_.size() / channels_;
    const uint64_t expected = pendingStartTime_ + pendingFrames * 1'000'000'000ull / sampleRate_;
    const uint64_t jump = expected > captureTime ? expected - captureTime : captureTime - expected;
    if (pendingFrames == 0 || jump > kMaximumJumpNanos) {
        // Re-anchor: the frames still pending are stamped back from the new time.
        const uint64_t back = pendingFrames * 1'000'000'000ull / sampleRate_;
        pendingStartTime_ = captureTime > back ? captureTime - back : 0;
    }
    pending_.insert(pending_.end(), samples, samples + frames * channels_);
    const size_t frameSize = static_cast<size_t>(frame_->nb_samples);
    // Ends on failure too, since encodeFrame() either removes one frame's samples or clears them
    // all.
    while (pending_.size() / channels_ >= frameSize) {
        encodeFrame(out);
    }
    return out;
}

void AACEncoder::encodeFrame(std::vector<Frame>& out)
{
    const int frameSize = frame_->nb_samples;
    // The encoder may still hold a reference to the buffer of the previous frame; this gives the
    // frame a new one in that case.
    if (const int status = av_frame_make_writable(frame_); status < 0) {
        lastStatus_ = status;
        error_ = "cannot reuse the AAC encoder's frame";
        pending_.clear();
        return;
    }
    for (uint32_t channel = 0; channel < channels_; ++channel) {
        auto* plane = reinterpret_cast<float*>(frame_->data[channel]);
        for (int i = 0; i < frameSize; ++i) {
            // Picks one channel out of the interleaved samples and scales it: -32768 becomes -1.0
            // and 32767 just under 1.0.
            plane[i] = static_cast<float>(pending_[static_cast<size_t>(i) * channels_ + channel]) / 32768.0f;
        }
    }
    frame_->pts = nextPts_;
    // Paired before both clocks move on, so that collect() can find the time of this frame's first
    // sample.
    frameTimes_.emplace_back(nextPts_, pendingStartTime_);
    nextPts_ += frameSize;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(frameSize) * channels_));
    pendingStartTime_ += static_cast<uint64_t>(frameSize) * 1'000'000'000ull / sampleRate_;
    if (const int status = avcodec_send_frame(context_, frame_); status < 0) {
        lastStatus_ = status;
        error_ = "the AAC encoder refused a frame";
        return;
    }
    collect(out);
}

void AACEncoder::collect(std::vector<Frame>& out)
{
    // One frame sent may yield no packet or several; a nonzero status, normally a request for more
    // input, ends the loop.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        // The encoder's first packet starts before the first input (its priming): its time is
        // counted back from the first frame's.
        uint64_t time = 0;
        // Leaves in front the last frame that starts at or before the packet. With entries at 0,
        // 1024 and 2048, a packet at 1024 drops the first. One entry is kept to count from.
        while (frameTimes_.size() > 1 && frameTimes_[1].first <= packet_->pts) {
            frameTimes_.pop_front();
        }
        if (!frameTimes_.empty()) {
            const auto& [pts, captured] = frameTimes_.front();
            const int64_t offset = packet_->pts - pts;
            // A packet at pts -1024 against a first frame at 0 lies 23,219,954 ns before it at
            // 44100 Hz. The time is unsigned, so one that would fall below zero becomes 0.
            const int64_t nanos = offset * 1'000'000'000ll / static_cast<int64_t>(sampleRate_);
            time = nanos < 0 && static_cast<uint64_t>(-nanos) > captured ? 0 : static_cast<uint64_t>(static_cast<int64_t>(captured) + nanos);
        }
        out.push_back({std::vector<uint8_t>(packet_->data, packet_->data + packet_->size), time});
        av_packet_unref(packet_);
    }
}
