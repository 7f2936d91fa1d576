/*
 * Hands each fuzz input unchanged to the shared description entry point.
 */
#include "tests/KRVNDLNA/upnp/fuzz/UPnPFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tavfuzz::descriptionDocument(data, size);
}
