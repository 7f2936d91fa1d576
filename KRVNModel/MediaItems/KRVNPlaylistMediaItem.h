#pragma once

#include "KRVNModel/MediaItems/KRVNMediaItem.h"

// The copy of a media item that a playlist holds, with the playlist's own flags.
class KRVNPlaylistMediaItem : public KRVNMediaItem {
public:
    // The media item's copy; the flags come from the source when it is a playlist item.
    static std::shared_ptr<KRVNPlaylistMediaItem> initWithMediaItem(const KRVNMediaItem& item);

    bool prefetched() const { return prefetched_; }
    void setPrefetched(bool value) { prefetched_ = value; }
    bool updated() const { return updated_; }
    void setUpdated(bool value) { updated_ = value; }
    bool exported() const { return exported_; }
    void setExported(bool value) { exported_ = value; }

private:
    bool prefetched_ = false;
    bool updated_ = false;
    bool exported_ = false;
};
