/*
 * Finds the length of an HLS source by following first-listed variants until a media playlist
 * turns up. The private readDuration() handles one playlist per call and is called again from the
 * loader's answer with depth raised by one. Each path without a length still calls the completion,
 * with 0, so the caller is not left waiting.
 */
#include "KRVNDLNA/renderer/KRVNHLSDurationReader.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"

#include <string_view>
#include <utility>

void KRVNHLSDurationReader::readDuration(const Playlist& playlist, const Loader& loader, Completion completion)
{
    readDuration(playlist, loader, std::move(completion), 1);
}

void KRVNHLSDurationReader::readDuration(const Playlist& playlist, const Loader& loader, Completion completion,
                                         int depth)
{
    const auto logger = KRVNLogClass<KRVNHLSDurationReader>();
    if (!playlist) {
        KRVNLog(logger, "The HLS playlist could not be loaded: no duration");
        completion(0);
        return;
    }
    const std::string url = playlist->URL().value_or("(null)");
    if (playlist->isStreamPlaylist()) {
        // The playlist sums an ended playlist's segments and gives 0 for a live one.
        if (!playlist->isEndlist()) KRVNLog(logger, "The HLS stream {} is live: it has no duration", url);
        completion(playlist->totalDuration());
        return;
    }
    const auto variant = firstListedVariantURL(*playlist);
    if (!variant) {
        KRVNLog(logger, "The HLS playlist {} lists neither segments nor variants: no duration", url);
        completion(0);
        return;
    }
    // Tested after the media playlist case, so a media playlist at the limit still counts. If the
    // limit were 3, masters at depths 1 and 2 would load their variant and one at depth 3 would
    // answer 0.
    if (depth >= KRVNHLSClientContext::kMaxPlaylistDepth) {
        KRVNLog(logger, "ERROR: master playlists nested {} deep at {}; no duration", depth, url);
        completion(0);
        return;
    }
    if (!loader) {
        completion(0);
        return;
    }
    KRVNLog(logger, "Reading the duration of {} from its first variant {}", url, *variant);
    // The loader is captured by copy because the reference passed in may be gone when the answer
    // comes. A failed load arrives as null and ends in the first branch above.
    loader(*variant, [loader, completion = std::move(completion), depth](Playlist loaded) {
        readDuration(loaded, loader, completion, depth + 1);
    });
}

std::optional<std::string> KRVNHLSDurationReader::firstListedVariantURL(const KRVNHLSPlaylist& master)
{
    if (master.isStreamPlaylist()) return std::nullopt;
    // The entries of a master are sorted by bandwidth; its text form keeps them in the
    // order listed, each URI absolute on the line after its variant tag.
    const std::string_view text = master.stringRepresentation();
    bool afterVariantTag = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The flag outlasts blank lines and comments: after this tag, a line "# note" is passed
        // over and the URI below it is returned.
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            afterVariantTag = true;
        } else if (afterVariantTag && !line.empty() && line.front() != '#') {
            return std::string(line);
        }
    }
    return std::nullopt;
}
