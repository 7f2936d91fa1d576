#pragma once

#include <memory>

class KRVNMediaItem;

// Receives the items a playlist has prepared (the media renderer of the selected TV).
class KRVNMediaPlaylistDelegate {
public:
    virtual ~KRVNMediaPlaylistDelegate() = default;
    // Called synchronously on the thread that prepares, never under the playlist's lock.
    // `item` may be null when there was nothing to prepare (then `ok` is false).
    virtual void playlistItemReady(const std::shared_ptr<KRVNMediaItem>& item, bool ok) = 0;
};
