/*
 * Turns the attributes collected in front of a URI line into one fixed entry, with a default for
 * each that was absent.
 */
#include "KRVNDLNA/server/KRVNHLSPlaylistItem.h"

#include <fmt/format.h>

// An entry with no STREAM-INF tag in front of it has no item type and so becomes a media segment.
KRVNHLSPlaylistItem::KRVNHLSPlaylistItem(std::string url, const Attributes& attributes)
    : itemType_(attributes.itemType.value_or(kMediaSegment)),
      // Durations are kept with single-precision accuracy, as the scanner reads them.
      duration_(static_cast<float>(attributes.duration.value_or(0.0))),
      bandwidth_(attributes.bandwidth.value_or(0)),
      discontinuity_(attributes.discontinuity),
      URL_(std::move(url))
{
}

std::string KRVNHLSPlaylistItem::description() const
{
    return fmt::format("<KRVNHLSPlaylistItem: {}> {{path={}, duration={:.1f}, bandwidth={}, type={}}}",
                       static_cast<const void*>(this), URL_, duration_, bandwidth_,
                       itemType_ == kVariantPlaylist ? "playlist" : "segment");
}
