#include "KRVNDLNA/upnp/UPnPFetchAdmission.h"

#include <fmt/format.h>

#include <algorithm>

UPnPFetchAdmission::UPnPFetchAdmission() : UPnPFetchAdmission(Limits{}) {}

UPnPFetchAdmission::UPnPFetchAdmission(Limits limits) : limits_(limits) {}

UPnPFetchAdmission::Verdict UPnPFetchAdmission::admit(const std::string& location, const std::string& host,
                                                      uint64_t nowNanos, bool preferred)
{
    if (taken_.contains(location)) return Verdict::AlreadyFetching;
    if (const auto failed = failedUntil_.find(location); failed != failedUntil_.end()) {
        if (nowNanos < failed->second) return Verdict::RecentlyFailed;
        failedUntil_.erase(failed);
    }
    if (!preferred && (taken_.size() >= limits_.places || perHost_[host] >= limits_.placesPerHost)) {
        if (dropped_++ == 0) firstDrop_ = nowNanos;
        lastDrop_ = nowNanos;
        return Verdict::Dropped;
    }
    taken_.emplace(location, host);
    ++perHost_[host];
    return Verdict::Admitted;
}

void UPnPFetchAdmission::finished(const std::string& location, bool failed, uint64_t nowNanos)
{
    const auto place = taken_.find(location);
    if (place == taken_.end()) return;
    if (const auto host = perHost_.find(place->second); host != perHost_.end() && --host->second == 0)
        perHost_.erase(host);
    taken_.erase(place);
    if (!failed) return;
    if (failedUntil_.size() >= limits_.failuresKept) {
        std::erase_if(failedUntil_, [nowNanos](const auto& entry) { return entry.second <= nowNanos; });
        if (failedUntil_.size() >= limits_.failuresKept) {
            // Still full: the failure that is forgiven first goes.
            failedUntil_.erase(std::min_element(failedUntil_.begin(), failedUntil_.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    failedUntil_[location] = nowNanos + limits_.failureHoldNanos;
}

void UPnPFetchAdmission::clear()
{
    taken_.clear();
    perHost_.clear();
    failedUntil_.clear();
}

std::optional<std::string> UPnPFetchAdmission::report(uint64_t nowNanos)
{
    if (dropped_ == 0) return std::nullopt;
    if (nowNanos < lastDrop_ + limits_.quietNanos && nowNanos < firstDrop_ + limits_.longestEpisodeNanos)
        return std::nullopt;
    const double seconds = static_cast<double>(lastDrop_ - firstDrop_) / 1e9;
    std::string line = fmt::format("WARNING: {} sightings of new devices were dropped within {:.1f} s: their "
                                   "descriptions found no place to wait for a fetch ({} at most, {} for one host)",
                                   dropped_, seconds, limits_.places, limits_.placesPerHost);
    dropped_ = 0;
    return line;
}
