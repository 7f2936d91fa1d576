/*
 * Keeps an ordered list of prefixes behind one mutex and answers lookups with copies, so a caller
 * can run a handler without holding the lock while another thread replaces it.
 */
#include "KRVNDLNA/server/KRVNHTTPRouteTable.h"

KRVNHTTPRouteTable::KRVNHTTPRouteTable()
{
    routes_ = {
        {"/hls/", true, {}},
        {"/hls_native/", true, {}},
        {"/hlswrapper/", true, {}},
        {"/thinstream", true, {}},
        {"/mirror", true, {}},
        {"/ping", false, {}},
        {"/spiegel", true, {}},
        {"/korvane_streaming", true, {}},
        // Meant for a DASH manifest of the live segmenter, which this server does not make.
        {"/dash_streaming", false, {}},
    };
}

void KRVNHTTPRouteTable::setHandler(const std::string& prefix, Handler handler)
{
    std::lock_guard lock(mutex_);
    for (auto& route : routes_) {
        if (route.prefix == prefix) {
            route.handler = std::move(handler);
            return;
        }
    }
    // A prefix not yet listed is entered as a stream route.
    routes_.push_back({prefix, true, std::move(handler)});
}

std::optional<KRVNHTTPRouteTable::Route> KRVNHTTPRouteTable::routeForURI(const std::string& uri) const
{
    std::lock_guard lock(mutex_);
    for (const auto& route : routes_) {
        // compare stops at the end of the URI, so one shorter than the prefix simply does not
        // match; "/hls_native/x" passes "/hls/" because of the slash.
        if (uri.compare(0, route.prefix.size(), route.prefix) == 0) {
            return route;
        }
    }
    return std::nullopt;
}

std::vector<KRVNHTTPRouteTable::Route> KRVNHTTPRouteTable::routes() const
{
    std::lock_guard lock(mutex_);
    return routes_;
}
