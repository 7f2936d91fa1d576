// Fuzz target: playlist bytes from the network through the parser, its lookups and the
// master-playlist filter. Besides crashes it checks what every parse must hold.

#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "KRVNDLNA/server/KRVNVHLSManifestFilter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition)
{
    // Aborting, unlike assert(), still works in builds that define NDEBUG, and the fuzzer records
    // the abort as a crash together with its input.
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const KRVNHLSPlaylist playlist(std::string("http://fuzz.example.com/a/b/index.m3u8"), text);

    const auto& items = playlist.items();
    for (size_t i = 0; i < items.size(); ++i) {
        require(!items[i].URL().empty());
        require(playlist.stringRepresentation().find(items[i].URL()) != std::string::npos);
        // The order holds only where isStreamPlaylist() is false; equal bandwidths may be
        // neighbours. The i > 0 test keeps items[i - 1] in range.
        if (i > 0 && !playlist.isStreamPlaylist()) {
            require(items[i - 1].bandwidth() <= items[i].bandwidth());
        }
    }
    require(playlist.isEndlist() || playlist.totalDuration() == 0);
    require(playlist.isEqualToPlaylist(playlist));

    // Lookups around the window, with the sequence numbers' extremes.
    const auto first = static_cast<uint64_t>(playlist.mediaSequence());
    // With a media sequence of 5 and three items this asks for 4, 5, 6, 8, 0 and the maximum. At
    // sequence 0, first - 1 wraps to UINT64_MAX, which is defined for unsigned values.
    for (const uint64_t n : {first - 1, first, first + 1, first + items.size(), uint64_t{0}, UINT64_MAX}) {
        const KRVNHLSPlaylistItem* item = playlist.mediaSegmentWithSequenceNumber(n);
        require(playlist.containsSequenceNumber(n) == (item != nullptr));
        // A hit must point into the array that items() exposes, not at a copy; null is a valid
        // miss.
        require(!item || (item >= items.data() && item < items.data() + items.size()));
    }
    // A negative sequence is left out, since the cast turns -1 into UINT64_MAX.
    if (!items.empty() && playlist.mediaSequence() >= 0) {
        require(playlist.mediaSegmentWithSequenceNumber(first) == &items.front());
    }

    (void)playlist.filteredString();
    (void)playlist.description();
    for (const auto& item : items) {
        (void)item.description();
    }
    (void)KRVNVHLSManifestFilter(std::string(text)).stringValue();
    return 0;
}
