#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Which sightings of new devices get their descriptions fetched. An admitted fetch holds a
// place, fetching or waiting for a fetcher, until its device's descriptions are done; the
// places are few, and one host holds only some of them. A sighting whose location already
// holds a place, or whose fetch failed a moment ago, is not fetched again: it changes
// nothing. A sighting that finds no place (all taken, or its host's share) is dropped and
// counted; report() tells the count once the drops stop. A preferred sighting (a device this
// program knows) takes a place beyond the bounds: strangers never hold a known TV back.
//
// Times are the caller's clock in nanoseconds. Not thread-safe: the control point calls it
// under its lock.
class UPnPFetchAdmission {
public:
    struct Limits {
        size_t places = 96;        // fetches under way or waiting
        size_t placesPerHost = 4;  // of those, for one host
        uint64_t failureHoldNanos = 10'000'000'000;
        size_t failuresKept = 512;
        // A run of drops is told when none came for this long, or after this long at the latest.
        uint64_t quietNanos = 2'000'000'000;
        uint64_t longestEpisodeNanos = 60'000'000'000;
    };
    enum class Verdict { Admitted, AlreadyFetching, RecentlyFailed, Dropped };

    UPnPFetchAdmission();
    explicit UPnPFetchAdmission(Limits limits);

    Verdict admit(const std::string& location, const std::string& host, uint64_t nowNanos, bool preferred = false);
    // The fetch of an admitted location is done; a failed one is not fetched again for a while.
    void finished(const std::string& location, bool failed, uint64_t nowNanos);
    // Forgets every place and failure (the control point stopped).
    void clear();
    size_t placesTaken() const { return taken_.size(); }
    // The line that tells the drops of a run that is over (or has lasted long), once.
    std::optional<std::string> report(uint64_t nowNanos);

private:
    Limits limits_;
    std::map<std::string, std::string> taken_; // location, host
    std::map<std::string, size_t> perHost_;
    std::map<std::string, uint64_t> failedUntil_;
    size_t dropped_ = 0;
    uint64_t firstDrop_ = 0;
    uint64_t lastDrop_ = 0;
};
