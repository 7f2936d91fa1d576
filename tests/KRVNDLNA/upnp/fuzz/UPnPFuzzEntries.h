#pragma once

#include <cstddef>
#include <cstdint>

// Entry points shared by the fuzz targets and the corpus test: each feeds one input
// through the parsers that read outside input and returns 0.
namespace tavfuzz {
int ssdpDatagram(const uint8_t* data, size_t size);
int descriptionDocument(const uint8_t* data, size_t size);
} // namespace tavfuzz
