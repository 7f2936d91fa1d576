#pragma once

#include "platform/Observable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// Looks at local video files before they are played on the current TV and rewrites the ones
// the TV cannot take as they are, over FFmpeg (libavformat, libavcodec, libavfilter).
//
// The probe tells whether a file is a video, whether the TV accepts its streams unchanged,
// and how long it is. The remux copies the accepted streams, without decoding them, into an
// MP4 file; when no accepted sound remains it adds a generated silent AAC track, so the TV
// always gets a file with sound. The transcode decodes every stream and encodes it again as
// H.264 and AAC.
//
// Only regular files are read, and only through the file protocol and ordinary media
// demuxers: a playlist or concatenation list naming other files opens none of them.
//
// Every operation runs synchronously on the calling thread; one conversion at a time is the
// caller's rule. abortOperation may be set from any thread and stops a running conversion at
// its next packet; currentProgress is announced on the converting thread.
class MediaConverter {
public:
    // Whether the current TV plays a stream as it is: codec number (MediaCodecNumber),
    // frame rate (0 for sound) and picture height (0 for sound).
    using CodecPolicy = std::function<bool(int32_t codec, float fps, int32_t height)>;

    // The raw AAC frame written as every packet of the silent track: 1024 silent samples of
    // stereo sound at 44,100 Hz.
    static constexpr uint8_t kSilentAACFrame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    // The silent track's AudioSpecificConfig: AAC LC, 44,100 Hz, two channels.
    static constexpr uint8_t kSilentAudioSpecificConfig[2] = {0x12, 0x10};
    static constexpr int kSilentFrameSamples = 1024;

    // The process's converter, asking the device manager about the current TV; created on
    // first use, never released.
    static MediaConverter& sharedInstance();

    // Opens a local media file for reading as every operation here does: a regular file,
    // through the file protocol and one of the ordinary media demuxers only. FFmpeg's result
    // (negative on a failure; the context is then left null).
    static int openMediaFile(AVFormatContext** context, const std::string& path);

    explicit MediaConverter(CodecPolicy policy);
    MediaConverter(const MediaConverter&) = delete;
    MediaConverter& operator=(const MediaConverter&) = delete;

    // What the probe found in a file.
    struct FileCheck {
        bool isVideoFile = false;
        // Whether the TV plays the file as it is: its video stream, and its sound if it has
        // any (for a file without video: its sound).
        bool isSupported = false;
        // Microseconds; 0 when the container does not know its length or no supported
        // video stream was found.
        int64_t duration = 0;
        // A picture taller than 1080 lines.
        bool is4KContent = false;
        bool hasAudioStream = false;
    };

    // The probe. A file that cannot be opened or read is answered with every flag false.
    FileCheck checkFile(const std::string& path);

    // Copies the streams the TV accepts into an MP4 file (the format follows the output
    // name), adding the silent track when no sound is copied. True when the input was
    // copied without a write error and without an abort; after either the output is still
    // a complete file holding what was written.
    //
    // A damaged input is copied as far as it reads, with a log line for what was mended:
    // a packet the demuxer flags as corrupt is copied as it is (the TV's decoder conceals
    // it, as it does on air), a packet whose time goes back is moved on to follow the one
    // before, a read error ends the copy like the end of the file, and a stream the demuxer
    // adds after the probe (transport and program streams do) or one that carried nothing
    // before the probe ended is left out.
    bool remuxFileAtPath(const std::string& path, const std::string& toMP4AtPath);

    // Adds the silent AAC stream to an output being set up; the stream gets `atIndex`, the
    // number of streams mapped so far. Null when FFmpeg has no AAC encoder to name it by or
    // the stream cannot be made.
    AVStream* addSilentAudioStreamTo(AVFormatContext* output, int atIndex);

    // Decodes every video and audio stream and encodes it as H.264 ("high", "ultrafast") or
    // AAC into an MP4 file; other streams are copied. True when the input was transcoded to
    // its end (or to a decoding failure); false after an abort or any failure. A damaged
    // input goes on as in the remux: corrupt packets go to the decoder, packets it refuses
    // as damaged and frames whose time goes back are skipped, late streams are left out.
    bool transcodeFileAtPath(const std::string& path, const std::string& toMP4AtPath);

    bool isConvertingMedia() const { return isConvertingMedia_.load(); }
    bool abortOperation() const { return abortOperation_.load(); }
    void setAbortOperation(bool abort) { abortOperation_.store(abort); }
    // 0 when a conversion starts, the written fraction while it runs (an estimate that may
    // pass 1), 1 when it ends after reaching its packet loop, 0 after an earlier failure.
    platform::Observable<double>& currentProgress() { return currentProgress_; }

private:
    // One conversion's files, streams and counts (a remux or a transcode).
    struct Conversion;
    // How a conversion's packet loop goes on after one packet.
    enum class PacketStep {
        Next,   // the packet was written, or skipped as damaged
        Stop,   // the input no longer decodes: the loop ends, what was written stands
        Failed, // a write failed: the transcode fails
    };

    // The steps of remuxFileAtPath, each false on a failure that ends the remux.
    // The input opened and probed.
    bool openRemuxInput(Conversion& job);
    // The output set up with a copy of every stream the TV accepts, and the silent track
    // when no sound is among them.
    bool mapRemuxStreams(Conversion& job);
    // The output file opened and its header written.
    bool openRemuxOutput(Conversion& job);
    // Every packet of the input copied through `packet`, with silence added beside the
    // picture where the silent track was made. False on a write failure or an abort; what
    // was written stands.
    bool remuxPackets(Conversion& job, AVPacket* packet);
    // The silent track brought up to the picture's time `videoTime` (in the time base of
    // the picture's output stream). False on a write failure.
    bool fillSilenceUpTo(Conversion& job, int64_t videoTime, const AVStream* videoStream);
    // The remux's closing lines, its trailer written, and its progress at its end.
    bool finishRemux(Conversion& job, bool result);

    // The steps of transcodeFileAtPath, each false on a failure that ends the transcode.
    // The input opened, with a decoder for every video and sound stream.
    bool openTranscodeInput(Conversion& job);
    // The output opened, with an encoder for every decoded stream or the parameters of a
    // copied one, and its header written.
    bool openTranscodeOutput(Conversion& job);
    bool setUpTranscodeFilters(Conversion& job);
    // Every packet of the input decoded, filtered, encoded and written, or copied; an abort
    // or a decoding failure ends the loop early without failing it.
    bool transcodePackets(Conversion& job);
    PacketStep reencodePacket(Conversion& job, AVPacket* packet);
    // Writes one packet of a stream that is copied as it is to the output stream
    // `outputIndex`: its times in that stream's time base and in decoding order. Failed when
    // the write fails (the caller logs it).
    PacketStep copyPacket(Conversion& job, AVPacket* packet, int outputIndex);
    // Tells how the reading of the input ended when that was not its plain end: a read error,
    // or a last packet left out because the input ends within it.
    void logEndOfInput(int readResult, bool lastPacketLeftOut);
    // What the decoders, filters and encoders still hold, written out.
    bool flushTranscodedStreams(Conversion& job);
    // Ends a failed transcode: progress back to 0, no conversion running.
    bool failTranscode();

    const CodecPolicy policy_;
    std::atomic<bool> isConvertingMedia_{false};
    std::atomic<bool> abortOperation_{false};
    platform::Observable<double> currentProgress_{0.0};
};

// The stream's codec number (0 for every codec the table does not list and for streams that
// are neither video nor audio), frame rate and height, judged by the policy. Logs the codec.
bool isStreamSupported(const AVStream* stream, const MediaConverter::CodecPolicy& policy);
