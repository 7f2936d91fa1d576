#pragma once

#include "KRVNDLNA/upnp/UPnPHttpMessage.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

#include <atomic>
#include <chrono>
#include <string>

// The one road of the UPnP runtime's outgoing HTTP requests (descriptions, service
// descriptions, SOAP actions, subscriptions). Requests are blocking and run on the
// calling task's thread; each returns within its time bounds or soon after `abort` is set.
class UPnPHttpFetcher {
public:
    struct Request {
        std::string method = "GET";
        std::string url; // absolute http URL
        UPnPHttpMessage headers = UPnPHttpMessage::request("GET", "/");
        std::string body;
        // Shorter bounds than the fetcher's own for this request (zero: the fetcher's).
        std::chrono::milliseconds connectTimeout{0};
        std::chrono::milliseconds timeout{0};
        // On a new connection, kept for no other request: whether the peer answers now, not
        // whether a connection opened earlier still seems to be there.
        bool freshConnection = false;
    };
    struct Result {
        NPT_Result result = NPT_FAILURE; // 0, NPT_ERROR_TIMEOUT, or NPT_FAILURE
        bool hasResponse = false;
        UPnPHttpMessage response = UPnPHttpMessage::response(0, "");
        std::string localAddress; // our address on the connection, dotted form
        std::string error;        // readable cause when result is not 0
    };

    virtual ~UPnPHttpFetcher() = default;
    virtual Result perform(const Request& request, const std::atomic<bool>& abort) = 0;
};
