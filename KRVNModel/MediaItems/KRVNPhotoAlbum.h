#pragma once

#include <cstdint>
#include <memory>

class KRVNMediaItem;

// An album of photos as KRVNAlbum walks it.
class KRVNPhotoAlbum {
public:
    virtual ~KRVNPhotoAlbum() = default;
    virtual uint32_t getPhotosCount() const = 0;
    virtual std::shared_ptr<KRVNMediaItem> getPhotoAtIndex(uint32_t index) const = 0;
};
