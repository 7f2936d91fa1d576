#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNHTTPConnection;
class KRVNHTTPResponse;

// The routes of the local HTTP server: URI prefixes tested in a fixed order on the raw
// URI, the first that matches deciding. A URI that matches no prefix goes to the default
// route (bundle resources and document-root files). A prefix without a handler answers
// nothing, so the request gets 404; the components that serve a prefix install their
// handler with setHandler. Stream routes are answered only for loopback peers and hosts
// of known televisions.
class KRVNHTTPRouteTable {
public:
    // The router's answer for a request: a response, or null for 404.
    using Handler = std::function<std::shared_ptr<KRVNHTTPResponse>(
        const std::shared_ptr<KRVNHTTPConnection>& connection, const std::string& method, const std::string& uri)>;

    struct Route {
        std::string prefix;
        bool streamRoute = false;
        Handler handler; // empty: answered with 404
    };

    // The server's prefixes in their order: "/hls/", "/hls_native/", "/hlswrapper/",
    // "/thinstream", "/mirror", "/ping", "/spiegel", "/korvane_streaming",
    // "/dash_streaming", none with a handler yet.
    KRVNHTTPRouteTable();

    // Installs (or with an empty handler removes) the handler of a listed prefix; a new
    // prefix is tested after the listed ones.
    void setHandler(const std::string& prefix, Handler handler);
    // The first route whose prefix begins the URI; none for the default route.
    std::optional<Route> routeForURI(const std::string& uri) const;
    std::vector<Route> routes() const;

private:
    mutable std::mutex mutex_;
    std::vector<Route> routes_;
};
