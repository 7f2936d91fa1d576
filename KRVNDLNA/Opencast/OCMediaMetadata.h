#pragma once

#include <cstdint>

// The metadata record type of a media item. This system sends every LOAD with empty
// metadata and keeps received metadata as the raw JSON value, so the record holds only its
// type.
class OCMediaMetadata {
public:
    OCMediaMetadata() = default;
    explicit OCMediaMetadata(int64_t metadataType)
        : metadataType_(metadataType)
    {
    }
    int64_t metadataType() const { return metadataType_; }

private:
    int64_t metadataType_ = 0;
};
