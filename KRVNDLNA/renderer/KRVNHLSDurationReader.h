#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class KRVNHLSPlaylist;

// The length of a remote HLS source as a player reads it before it plays: an ended media
// playlist lasts as long as its segments together; a master playlist lasts as long as the
// media playlist it lists first (the variant a player starts with), which is loaded for
// the purpose, through further masters up to the HLS client's nesting limit. A live
// playlist (no "#EXT-X-ENDLIST"), a playlist that could not be loaded and a master without
// variants have no length: 0.
class KRVNHLSDurationReader {
public:
    using Playlist = std::shared_ptr<const KRVNHLSPlaylist>;
    // Loads the playlist at the URL off the main loop, within the bounds of a playlist
    // load (http and https only, limited size and time), and answers once, on the main
    // loop: with the playlist, or null when none was loaded.
    using Loader = std::function<void(const std::string& url, std::function<void(Playlist playlist)> loaded)>;
    using Completion = std::function<void(double seconds)>;

    // Answers once with the source's length in seconds: at once when the playlist says it
    // itself, else from the loader's answer (on the main loop).
    static void readDuration(const Playlist& playlist, const Loader& loader, Completion completion);

    // The URL of the variant a master playlist lists first, as listed (absolute); none for a
    // media playlist or a master that names no variant.
    static std::optional<std::string> firstListedVariantURL(const KRVNHLSPlaylist& master);

private:
    static void readDuration(const Playlist& playlist, const Loader& loader, Completion completion, int depth);
};
