/*
 * Builds a playlist's own copy of a media item, carrying the three flags over only when the source
 * is itself a playlist item.
 */
#include "KRVNModel/MediaItems/KRVNPlaylistMediaItem.h"

std::shared_ptr<KRVNPlaylistMediaItem> KRVNPlaylistMediaItem::initWithMediaItem(const KRVNMediaItem& item)
{
    auto copy = std::make_shared<KRVNPlaylistMediaItem>();
    copy->copyFrom(item);
    if (const auto* source = dynamic_cast<const KRVNPlaylistMediaItem*>(&item)) {
        copy->prefetched_ = source->prefetched_;
        copy->updated_ = source->updated_;
        copy->exported_ = source->exported_;
    }
    return copy;
}
