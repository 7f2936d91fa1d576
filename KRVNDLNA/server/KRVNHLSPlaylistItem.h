#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One entry of an HLS playlist: a media segment of a media playlist, or a variant stream
// of a master playlist. Immutable once made; may be read from any thread.
class KRVNHLSPlaylistItem {
public:
    // What the parser gathered from the tags in front of the entry's URI line.
    struct Attributes {
        std::optional<double> duration;    // "#EXTINF"
        std::optional<uint64_t> itemType;  // 1 after "#EXT-X-STREAM-INF"
        std::optional<int64_t> bandwidth;  // "BANDWIDTH" of "#EXT-X-STREAM-INF"
        bool discontinuity = false;        // "#EXT-X-DISCONTINUITY" came before the segment
    };

    static constexpr uint64_t kMediaSegment = 0;
    static constexpr uint64_t kVariantPlaylist = 1;

    // `url` is the entry's absolute URL; a missing attribute gives 0.
    KRVNHLSPlaylistItem(std::string url, const Attributes& attributes);

    const std::string& URL() const { return URL_; }
    uint64_t itemType() const { return itemType_; }
    double duration() const { return duration_; }
    int64_t bandwidth() const { return bandwidth_; }
    // Whether a discontinuity lies between this segment and the one before it.
    bool discontinuity() const { return discontinuity_; }

    // "<KRVNHLSPlaylistItem: 0x…> {path=…, duration=9.6, bandwidth=0, type=segment}"
    std::string description() const;

private:
    uint64_t itemType_ = kMediaSegment;
    double duration_ = 0;
    int64_t bandwidth_ = 0;
    bool discontinuity_ = false;
    std::string URL_;
};
