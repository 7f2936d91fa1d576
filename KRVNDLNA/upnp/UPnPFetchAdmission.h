#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>

// Which sightings of new devices get their descriptions fetched, and when. An admitted fetch
// holds a place, fetching or waiting for a fetcher, until its device's descriptions are done;
// the places are few, and one host holds only some of them. A sighting that finds no place
// (all taken, or its host's share) waits its turn in a short line, one entry per location,
// bounded in all and for one host: when a place is given back, the oldest waiting sighting
// that the place may take is admitted (finished() and rest() hand it to the caller, who
// fetches it). A sighting that finds no room in the line either is dropped and counted;
// report() tells the count once the drops stop. A sighting whose location already holds a
// place, rests between two tries or waits in the line, or whose fetch failed a moment ago,
// is not fetched again: it changes nothing. A preferred sighting (a device this program
// knows) takes a place beyond the bounds, also when its location waits in the line already
// (promote()): strangers never hold a known TV back.
//
// Times are the caller's clock in nanoseconds. Not thread-safe: the control point calls it
// under its lock.
class UPnPFetchAdmission {
public:
    struct Limits {
        size_t places = 96;        // fetches under way or waiting for a fetcher
        size_t placesPerHost = 4;  // of those, for one host
        size_t waiting = 256;      // sightings waiting for a place
        size_t waitingPerHost = 16; // of those, of one host (as many root devices as it may keep)
        uint64_t failureHoldNanos = 10'000'000'000;
        size_t failuresKept = 512;
        // A run of drops is told when none came for this long, or after this long at the latest.
        uint64_t quietNanos = 2'000'000'000;
        uint64_t longestEpisodeNanos = 60'000'000'000;
    };
    // A description to fetch: its location and the host it is on, and what the caller fetches
    // it with once it has waited (the device key and the lease of its sighting).
    struct Sighting {
        std::string location;
        std::string host;
        std::string key;
        uint32_t leaseSeconds = 0;
    };
    enum class Verdict { Admitted, Waiting, AlreadyFetching, RecentlyFailed, Dropped };

    UPnPFetchAdmission();
    explicit UPnPFetchAdmission(Limits limits);

    Verdict admit(const Sighting& sighting, uint64_t nowNanos, bool preferred = false);
    // The fetch of an admitted location is done; a failed one is not fetched again for a
    // while. Returns the waiting sighting that the place given back admits, if any (its place
    // is taken): the caller fetches it, or gives its place back in turn.
    std::optional<Sighting> finished(const std::string& location, bool failed, uint64_t nowNanos);
    // An admitted location waits to be fetched again: its place is given back meanwhile (the
    // sighting it admits is returned, as finished() does), and new sightings of it change
    // nothing. At its time resume() takes a place for it again, or a turn in the line.
    std::optional<Sighting> rest(const std::string& location);
    Verdict resume(const Sighting& sighting, uint64_t nowNanos, bool preferred = false);
    // Whether the location rests between two tries; forgetRest() ends its rest without a
    // further try (its device is fetched elsewhere now).
    bool isResting(const std::string& location) const { return resting_.contains(location); }
    void forgetRest(const std::string& location) { resting_.erase(location); }
    // A location waiting in the line that a known device's sighting names (a television first
    // sighted under another of its identities, as a stranger) leaves the line and takes a
    // place at once, beyond the bounds. Returns the sighting that waited, which the caller
    // fetches; none when the location does not wait.
    std::optional<Sighting> promote(const std::string& location);
    // Forgets every place, waiting sighting and failure (the control point stopped).
    void clear();
    size_t placesTaken() const { return taken_.size(); }
    size_t waitingCount() const { return waiting_.size(); }
    // The line that tells the drops of a run that is over (or has lasted long), once.
    std::optional<std::string> report(uint64_t nowNanos);

private:
    bool hasPlaceFor(const std::string& host) const;
    void take(const std::string& location, const std::string& host);
    // Gives the location's place back; false when it held none.
    bool giveBack(const std::string& location);
    std::optional<Sighting> admitWaiting();
    // The waiting sighting leaves the line and takes a place.
    Sighting takeFromLine(std::list<Sighting>::iterator waiting);

    Limits limits_;
    std::map<std::string, std::string> taken_; // location, host
    std::map<std::string, size_t> perHost_;
    std::set<std::string> resting_;
    std::list<Sighting> waiting_; // oldest first
    std::set<std::string> waitingLocations_;
    std::map<std::string, size_t> waitingPerHost_;
    std::map<std::string, uint64_t> failedUntil_;
    size_t dropped_ = 0;
    uint64_t firstDrop_ = 0;
    uint64_t lastDrop_ = 0;
};
