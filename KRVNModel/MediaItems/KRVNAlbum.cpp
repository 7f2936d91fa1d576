/*
 * Visits an album's photos by index and hands each to a block, if one was given. The release walk
 * passes a block that does nothing, so its last two arguments have no effect.
 */
#include "KRVNModel/MediaItems/KRVNAlbum.h"

#include "KRVNModel/MediaItems/KRVNPhotoAlbum.h"

void KRVNAlbum::enumerateAllPhotosInAlbum(const KRVNPhotoAlbum& album, const PhotoBlock& usingBlock)
{
    for (uint32_t i = 0; i < album.getPhotosCount(); ++i) {
        if (usingBlock) usingBlock(album.getPhotoAtIndex(i), i);
    }
}

void KRVNAlbum::releaseAllFullImagesInAlbum(const KRVNPhotoAlbum& album, const std::shared_ptr<KRVNMediaItem>& exceptPhoto,
                                            const PhotoBlock& usingBlock)
{
    (void)exceptPhoto;
    (void)usingBlock;
    enumerateAllPhotosInAlbum(album, [](const std::shared_ptr<KRVNMediaItem>&, uint32_t) {});
}
