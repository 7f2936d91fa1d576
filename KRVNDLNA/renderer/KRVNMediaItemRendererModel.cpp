/*
 * Translates the renderer's questions about items, lists and playlists into calls on the media
 * classes, and gives null arguments a fixed meaning. A null item or playlist yields zero, false,
 * null or no value, and an order to a null playlist does nothing, so KRVNMediaRenderer can pass on
 * whatever it holds at the moment. The object has no state of its own: what is set here is kept by
 * the item or playlist.
 */
#include "KRVNDLNA/renderer/KRVNMediaItemRendererModel.h"

#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemList.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

int32_t KRVNMediaItemRendererModel::mediaType(const Item& item) const
{
    return item ? item->mediaType() : 0;
}

bool KRVNMediaItemRendererModel::isSplash(const Item& item) const
{
    return item && item->isSplash();
}

bool KRVNMediaItemRendererModel::isLocalNetworkFile(const Item& item) const
{
    return item && item->isLocalNetworkFile();
}

std::optional<std::string> KRVNMediaItemRendererModel::title(const Item& item) const
{
    return item ? item->title() : std::nullopt;
}

int64_t KRVNMediaItemRendererModel::mainResourceDuration(const Item& item) const
{
    // Zero stands for a null item, an item without a main resource and a resource that reports 0
    // alike. The renderer reads it as an unknown length: it fills in the track duration and does
    // not resume such an item.
    if (!item) return 0;
    const auto resource = item->mainResource();
    return resource ? resource->duration() : 0;
}

void KRVNMediaItemRendererModel::setMainResourceDuration(const Item& item, int64_t seconds)
{
    if (!item) return;
    if (const auto resource = item->mainResource()) resource->setDuration(seconds);
}

bool KRVNMediaItemRendererModel::mainResourceIsHLSProxy(const Item& item) const
{
    if (!item) return false;
    const auto resource = item->mainResource();
    return resource && resource->isHLSProxy();
}

std::shared_ptr<KRVNPlaybackOptions> KRVNMediaItemRendererModel::playbackOptions(const Item& item) const
{
    return item ? item->playbackOptions() : nullptr;
}

KRVNRendererMediaModel::Item KRVNMediaItemRendererModel::itemWithMetadata(const std::string& metadata)
{
    // The creation can give null, hence the check before the flag is set; the caller then gets
    // null as well.
    Item item = KRVNMediaItem::initWithMetadata(metadata);
    // What a television reports playing is not ours to offer to others.
    if (item) item->setShareable(false);
    return item;
}

KRVNRendererMediaModel::PlayList KRVNMediaItemRendererModel::asPlayList(const List& list) const
{
    // A list that is not itself a playlist gives null, as does a null list. setMediaItemList() in
    // the renderer uses this to decide between adopting the list as it is and building a playlist
    // around it.
    return std::dynamic_pointer_cast<KRVNMediaPlayList>(list);
}

KRVNRendererMediaModel::Item KRVNMediaItemRendererModel::currentItemOfList(const List& list) const
{
    if (!list) return nullptr;
    const int64_t index = list->currentMediaIndex();
    // The index must lie in 0 to count - 1. With three items, 2 is accepted while -1 and 3 give
    // null; an empty list gives null for any index.
    if (index < 0 || index >= list->count()) return nullptr;
    return list->itemAtIndex(index);
}

KRVNRendererMediaModel::PlayList KRVNMediaItemRendererModel::makePlayList(int32_t type,
                                                                          const std::shared_ptr<KRVNRendererDevice>& device,
                                                                          Delegate delegate)
{
    return KRVNMediaPlayList::initWithPlayListType(type, std::static_pointer_cast<KRVNPlayerDevice>(device), std::move(delegate));
}

void KRVNMediaItemRendererModel::setMediaPlaylist(const PlayList& playlist, const List& list)
{
    // With either argument null the playlist keeps the contents it had; a null list does not clear
    // it.
    if (playlist && list) playlist->setMediaPlaylist(list.get());
}

void KRVNMediaItemRendererModel::setDelegate(const PlayList& playlist, Delegate delegate)
{
    if (playlist) playlist->setDelegate(std::move(delegate));
}

void KRVNMediaItemRendererModel::setNext(const PlayList& playlist)
{
    if (playlist) playlist->setNext();
}

void KRVNMediaItemRendererModel::setPrevious(const PlayList& playlist)
{
    if (playlist) playlist->setPrevious();
}

void KRVNMediaItemRendererModel::setAtIndex(const PlayList& playlist, int64_t index)
{
    if (playlist) playlist->setAtIndex(index);
}

void KRVNMediaItemRendererModel::prepareCurrentItem(const PlayList& playlist)
{
    if (playlist) playlist->prepareCurrentItem();
}

void KRVNMediaItemRendererModel::preparePrevious(const PlayList& playlist)
{
    if (playlist) playlist->preparePrevious();
}

void KRVNMediaItemRendererModel::prepareNext(const PlayList& playlist)
{
    if (playlist) playlist->prepareNext();
}

KRVNRendererMediaModel::Item KRVNMediaItemRendererModel::currentMediaItem(const PlayList& playlist) const
{
    return playlist ? playlist->currentMediaItem() : nullptr;
}

double KRVNMediaItemRendererModel::currentTrackPosition(const PlayList& playlist) const
{
    return playlist ? playlist->currentTrackPosition() : 0;
}

void KRVNMediaItemRendererModel::setCurrentTrackPosition(const PlayList& playlist, double seconds)
{
    if (playlist) playlist->setCurrentTrackPosition(seconds);
}

bool KRVNMediaItemRendererModel::seekAtStart(const PlayList& playlist) const
{
    return playlist && playlist->seekAtStart();
}

void KRVNMediaItemRendererModel::setSeekAtStart(const PlayList& playlist, bool value)
{
    if (playlist) playlist->setSeekAtStart(value);
}

int32_t KRVNMediaItemRendererModel::autoplay(const PlayList& playlist) const
{
    // Zero for a missing playlist matches none of the modes 1, 2 and 3 in the renderer's
    // playOnAfterEnd(), so nothing further is played.
    return playlist ? playlist->autoplay() : 0;
}

void KRVNMediaItemRendererModel::setAutoplay(const PlayList& playlist, int32_t value)
{
    if (playlist) playlist->setAutoplay(value);
}

int64_t KRVNMediaItemRendererModel::count(const PlayList& playlist) const
{
    // The renderer takes a random number modulo this count, and so checks for the zero given here
    // first.
    return playlist ? playlist->count() : 0;
}

void KRVNMediaItemRendererModel::finish(const PlayList& playlist)
{
    if (playlist) playlist->finish();
}
