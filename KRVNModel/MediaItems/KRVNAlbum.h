#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class KRVNMediaItem;
class KRVNPhotoAlbum;

// Walks the photos of an album.
class KRVNAlbum {
public:
    using PhotoBlock = std::function<void(const std::shared_ptr<KRVNMediaItem>& photo, uint32_t index)>;

    // Calls the block for every photo in order; the count is asked again before each step.
    static void enumerateAllPhotosInAlbum(const KRVNPhotoAlbum& album, const PhotoBlock& usingBlock);
    // Full images are not held by this program, so there is nothing to release: the
    // album is walked and left unchanged.
    static void releaseAllFullImagesInAlbum(const KRVNPhotoAlbum& album, const std::shared_ptr<KRVNMediaItem>& exceptPhoto,
                                            const PhotoBlock& usingBlock);
};
