#pragma once

#include <memory>

class AudioDataChunkReceiver;
class MPEG2TSDataProvider;
class PlaybackTimeSource;

// How the pipeline's components find each other during a session: the mirroring engine
// implements it and hands itself to the components it creates. Each answer may be null (no
// such component in this session, or not yet or no longer).
class MirroringPipeline {
public:
    virtual ~MirroringPipeline() = default;
    // The transport-stream road: the provider, whose mpeg2tsEncoder() is the packer.
    virtual std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const = 0;
    // The fragmented-MP4 road.
    virtual std::shared_ptr<AudioDataChunkReceiver> ffmpegMuxer() const = 0;
    // The session's time base.
    virtual std::shared_ptr<PlaybackTimeSource> sampleProcessor() const = 0;
};
