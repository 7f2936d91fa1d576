#pragma once

#include <cstdint>

// How media filtering decides that a registered device plays an item.
enum KRVNMediaFilterBy : int32_t {
    KRVNMediaFilterByCodec = 0,     // a resource's codec is played by some device
    KRVNMediaFilterByExtension = 1, // a resource's container is played by some device
    KRVNMediaFilterByDLNA = 2,      // every item
};
