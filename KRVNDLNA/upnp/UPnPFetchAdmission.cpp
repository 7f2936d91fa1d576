/*
 * Decides whether a sighted location is fetched now, later or not at all, and leaves the fetching
 * to the caller. admit() gives the location a place in taken_ or a turn in waiting_; finished()
 * and rest() free the place and offer it to the line. A location is in at most one of taken_,
 * resting_ and waiting_. The per-host counts and waitingLocations_ mirror those containers and
 * must change together with them. An admitted location keeps its place until finished(), rest() or
 * clear().
 */
#include "KRVNDLNA/upnp/UPnPFetchAdmission.h"

#include <fmt/format.h>

#include <algorithm>

UPnPFetchAdmission::UPnPFetchAdmission() : UPnPFetchAdmission(Limits{}) {}

UPnPFetchAdmission::UPnPFetchAdmission(Limits limits) : limits_(limits) {}

bool UPnPFetchAdmission::hasPlaceFor(const std::string& host) const
{
    const auto ofHost = perHost_.find(host);
    return taken_.size() < limits_.places && (ofHost == perHost_.end() || ofHost->second < limits_.placesPerHost);
}

void UPnPFetchAdmission::take(const std::string& location, const std::string& host)
{
    // The location must not hold a place yet: emplace() would then change nothing while the host's
    // count still rose.
    taken_.emplace(location, host);
    ++perHost_[host];
}

bool UPnPFetchAdmission::giveBack(const std::string& location)
{
    const auto place = taken_.find(location);
    if (place == taken_.end()) return false;
    // The host comes from the record made in take(), so the right count goes down. Entries leave
    // at zero, which keeps the map to hosts that hold a place.
    if (const auto host = perHost_.find(place->second); host != perHost_.end() && --host->second == 0)
        perHost_.erase(host);
    taken_.erase(place);
    return true;
}

UPnPFetchAdmission::Verdict UPnPFetchAdmission::admit(const Sighting& sighting, uint64_t nowNanos, bool preferred)
{
    const std::string& location = sighting.location;
    if (taken_.contains(location) || resting_.contains(location) || waitingLocations_.contains(location))
        return Verdict::AlreadyFetching;
    // The hold applies to preferred sightings too. With the default of 10 s, a failure at 5 s is
    // refused until just before 15 s; at 15 s the entry goes and the sighting is considered
    // normally.
    if (const auto failed = failedUntil_.find(location); failed != failedUntil_.end()) {
        if (nowNanos < failed->second) return Verdict::RecentlyFailed;
        failedUntil_.erase(failed);
    }
    // Preferred sightings can push taken_ above limits_.places, so the bounds are compared with
    // less-than and not for equality. Others then wait until enough places have come back.
    if (preferred || hasPlaceFor(sighting.host)) {
        take(location, sighting.host);
        return Verdict::Admitted;
    }
    const auto ofHost = waitingPerHost_.find(sighting.host);
    if (waiting_.size() < limits_.waiting &&
        (ofHost == waitingPerHost_.end() || ofHost->second < limits_.waitingPerHost)) {
        waiting_.push_back(sighting);
        waitingLocations_.insert(location);
        ++waitingPerHost_[sighting.host];
        return Verdict::Waiting;
    }
    // A count of zero marks the start of a run, so firstDrop_ stays at the run's first drop while
    // lastDrop_ moves on.
    if (dropped_++ == 0) firstDrop_ = nowNanos;
    lastDrop_ = nowNanos;
    return Verdict::Dropped;
}

std::optional<UPnPFetchAdmission::Sighting> UPnPFetchAdmission::admitWaiting()
{
    // The oldest sighting whose host has a place left (the others' hosts hold their share).
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (taken_.size() >= limits_.places) break;
        // A host at its share is passed over but keeps its turn. If the first in line is on a host
        // holding 4 of 4 places and the second on one holding 1, the second is admitted.
        if (!hasPlaceFor(it->host)) continue;
        return takeFromLine(it);
    }
    return std::nullopt;
}

UPnPFetchAdmission::Sighting UPnPFetchAdmission::takeFromLine(std::list<Sighting>::iterator waiting)
{
    // Moved out first, as erasing destroys the list element while its location and host are still
    // needed below.
    Sighting admitted = std::move(*waiting);
    waiting_.erase(waiting);
    waitingLocations_.erase(admitted.location);
    if (const auto host = waitingPerHost_.find(admitted.host); host != waitingPerHost_.end() && --host->second == 0)
        waitingPerHost_.erase(host);
    take(admitted.location, admitted.host);
    return admitted;
}

std::optional<UPnPFetchAdmission::Sighting> UPnPFetchAdmission::finished(const std::string& location, bool failed,
                                                                        uint64_t nowNanos)
{
    // A location without a place, as after clear(), frees nothing and therefore admits nobody.
    if (!giveBack(location)) return std::nullopt;
    if (failed) {
        if (failedUntil_.size() >= limits_.failuresKept) {
            // Lapsed holds otherwise go only when their location is sighted again, so they are
            // swept once the map is full.
            std::erase_if(failedUntil_, [nowNanos](const auto& entry) { return entry.second <= nowNanos; });
            if (failedUntil_.size() >= limits_.failuresKept) {
                // Still full: the failure that is forgiven first goes.
                failedUntil_.erase(std::min_element(failedUntil_.begin(), failedUntil_.end(),
                                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
            }
        }
        failedUntil_[location] = nowNanos + limits_.failureHoldNanos;
    }
    return admitWaiting();
}

std::optional<UPnPFetchAdmission::Sighting> UPnPFetchAdmission::rest(const std::string& location)
{
    if (!giveBack(location)) return std::nullopt;
    resting_.insert(location);
    return admitWaiting();
}

std::optional<UPnPFetchAdmission::Sighting> UPnPFetchAdmission::promote(const std::string& location)
{
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](const Sighting& sighting) { return sighting.location == location; });
    if (waiting == waiting_.end()) return std::nullopt;
    // Takes the place without asking hasPlaceFor(), which is how it goes beyond the bounds.
    return takeFromLine(waiting);
}

UPnPFetchAdmission::Verdict UPnPFetchAdmission::resume(const Sighting& sighting, uint64_t nowNanos, bool preferred)
{
    // The rest must end first, or admit() would answer AlreadyFetching. After RecentlyFailed or
    // Dropped the location no longer rests or waits.
    resting_.erase(sighting.location);
    return admit(sighting, nowNanos, preferred);
}

// The drop counters stay, so report() can still tell of a run from before.
void UPnPFetchAdmission::clear()
{
    taken_.clear();
    perHost_.clear();
    resting_.clear();
    waiting_.clear();
    waitingLocations_.clear();
    waitingPerHost_.clear();
    failedUntil_.clear();
}

std::optional<std::string> UPnPFetchAdmission::report(uint64_t nowNanos)
{
    if (dropped_ == 0) return std::nullopt;
    // With the defaults, drops at 100 s and 101 s are told from 103 s on. If they keep coming, the
    // first call from 160 s on tells them.
    if (nowNanos < lastDrop_ + limits_.quietNanos && nowNanos < firstDrop_ + limits_.longestEpisodeNanos)
        return std::nullopt;
    const double seconds = static_cast<double>(lastDrop_ - firstDrop_) / 1e9;
    std::string line = fmt::format("WARNING: {} sightings of new devices were dropped within {:.1f} s: their "
                                   "descriptions found no place to wait for a fetch ({} fetched at once, {} for one "
                                   "host; {} waiting their turn, {} of one host)",
                                   dropped_, seconds, limits_.places, limits_.placesPerHost, limits_.waiting,
                                   limits_.waitingPerHost);
    dropped_ = 0;
    return line;
}
