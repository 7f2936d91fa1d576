#pragma once

#include "platform/HttpClient.h"

#include <string>

class KRVNURLConnection;

// Receives the events of a KRVNURLConnection, on the run loop it was scheduled on.
// An answer of the server, whatever its status, is a response, its data (when there is
// any) and the end of loading; only a transport failure is an error.
class KRVNURLConnectionDelegate {
public:
    virtual ~KRVNURLConnectionDelegate() = default;
    virtual void connectionDidReceiveResponse(KRVNURLConnection& connection, const platform::HttpResponse& response)
    {
        (void)connection;
        (void)response;
    }
    virtual void connectionDidReceiveData(KRVNURLConnection& connection, const std::string& data)
    {
        (void)connection;
        (void)data;
    }
    // `error` carries the failure (error text and kind).
    virtual void connectionDidFailWithError(KRVNURLConnection& connection, const platform::HttpResponse& error)
    {
        (void)connection;
        (void)error;
    }
    virtual void connectionDidFinishLoading(KRVNURLConnection& connection) { (void)connection; }
};
