#pragma once

#include "KRVNDLNA/server/KRVNHLSPlaylistItem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A parsed HLS playlist (RFC 8216): a master playlist whose entries are variant streams,
// sorted by bandwidth, lowest first; or a media playlist whose entries are the segments
// of one stream, numbered by media sequence. Built once from the playlist's bytes and
// its URL and never changed; a reload makes a new object. May be read from any thread.
//
// The parser acts on "#EXTM3U", "#EXTINF", "#EXT-X-STREAM-INF" (BANDWIDTH),
// "#EXT-X-TARGETDURATION", "#EXT-X-MEDIA-SEQUENCE", "#EXT-X-VERSION",
// "#EXT-X-PLAYLIST-TYPE", "#EXT-X-DISCONTINUITY" and "#EXT-X-ENDLIST"; every other tag
// line is kept only in the text form, in which every URI is absolute.
class KRVNHLSPlaylist {
public:
    static constexpr uint64_t kTypeNone = 0;
    static constexpr uint64_t kTypeEvent = 1;
    static constexpr uint64_t kTypeVOD = 2;

    // `url` is the playlist's own URL, the base of its relative URIs; it may be absent.
    KRVNHLSPlaylist(std::optional<std::string> url, std::string_view data);
    KRVNHLSPlaylist(std::optional<std::string> url, std::shared_ptr<const KRVNHLSPlaylistItem> playlistItem,
                    std::string_view data);

    const std::optional<std::string>& URL() const { return URL_; }
    const std::shared_ptr<const KRVNHLSPlaylistItem>& playlistItem() const { return playlistItem_; }
    const std::vector<KRVNHLSPlaylistItem>& items() const { return items_; }
    int64_t mediaSequence() const { return mediaSequence_; }
    int64_t targetDuration() const { return targetDuration_; }
    int64_t protocolVersion() const { return protocolVersion_; }
    uint64_t type() const { return type_; }
    // Sum of the segment durations of an ended media playlist; 0 for any other.
    double totalDuration() const { return totalDuration_; }
    // The playlist's lines as parsed, each URI replaced by its absolute URL.
    const std::string& stringRepresentation() const { return stringRepresentation_; }
    // The text began with "#EXTM3U" and held no malformed tag.
    bool isValid() const { return valid_; }
    bool isEndlist() const { return endlist_; }

    // A media playlist: there are entries and the first one is a segment.
    bool isStreamPlaylist() const;
    // Same media sequence, same number of entries and same URL.
    bool isEqualToPlaylist(const KRVNHLSPlaylist& other) const;
    bool containsSequenceNumber(uint64_t sequenceNumber) const;
    // The segment with that media sequence number; null when the playlist has none.
    const KRVNHLSPlaylistItem* mediaSegmentWithSequenceNumber(uint64_t sequenceNumber) const;
    std::optional<std::string> mediaSegmentURLWithSequenceNumber(uint64_t sequenceNumber) const;

    // The text served to televisions that play HLS themselves: the master-playlist
    // filter's output when it holds absolute http(s) URLs, else the text form unchanged.
    std::string filteredString() const;

    // "<KRVNHLSPlaylist: 0x…> {URL=…, version=3, targetDuration=10, mediaSequence=0, endlist}"
    std::string description() const;

private:
    class Scanner;
    using Attributes = KRVNHLSPlaylistItem::Attributes;

    void parseData(std::string_view data);
    void parseTag(std::string_view name, Attributes& currentItemAttributes, std::vector<KRVNHLSPlaylistItem>& readItems);
    void parseTag(std::string_view name, Scanner& scanner, Attributes& currentItemAttributes);
    static void enumerateAttributes(Scanner& scanner, const std::function<void(std::string_view name)>& block);

    std::optional<std::string> URL_;
    std::shared_ptr<const KRVNHLSPlaylistItem> playlistItem_;
    std::vector<KRVNHLSPlaylistItem> items_;
    int64_t protocolVersion_ = 0;
    int64_t mediaSequence_ = 0;
    int64_t targetDuration_ = 0;
    uint64_t type_ = kTypeNone;
    double totalDuration_ = 0;
    bool valid_ = false;
    bool endlist_ = false;
    std::string stringRepresentation_;
};
