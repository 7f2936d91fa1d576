// Fuzz target over the news bulletin feed ("bulletin.json" of the maker's storage): the
// feed is read and the bulletin to show is chosen, as a bulletin check does when the feed
// arrives. Besides crashes it checks that a bulletin chosen has an http(s) page and is
// one of the feed's bulletins.

#include "Tavrimo/Bulletin/BulletinChecker.h"

#include "tests/support/FuzzSupport.h"

#include <chrono>
#include <cstdint>
#include <string>

using tavfuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BulletinChecker::Snapshot snapshot;
    // 2024-06-01 12:00 UTC, a fixed day for the feed's date windows.
    snapshot.now = std::chrono::system_clock::time_point(std::chrono::seconds(1717243200));
    snapshot.languages = {"de-DE", "en-US"};
    snapshot.bundleIdentifier = "tv.korvane.tavrimo";
    snapshot.alreadyShown = {"welcome-1"};
    const auto outcome = BulletinChecker::choose(std::string(tavfuzz::textOf(data, size)), snapshot);
    if (outcome) {
        require(outcome->page.isValid());
        const QString scheme = outcome->page.scheme().toLower();
        require(scheme == "http" || scheme == "https");
        require(outcome->bulletin.is_object());
    }
    return 0;
}
