/*
 * Answers with a fixed body: one read hands over all of it and marks the response done, and
 * closing drops the weak reference to the connection.
 */
#include "KRVNDLNA/server/KRVNPingResponse.h"

std::shared_ptr<KRVNPingResponse> KRVNPingResponse::initForConnection(
    const std::shared_ptr<KRVNHTTPConnection>& connection, bool chunked)
{
    return std::shared_ptr<KRVNPingResponse>(new KRVNPingResponse(connection, chunked));
}

KRVNHTTPResponse::Bytes KRVNPingResponse::readDataOfLength(size_t /*length*/)
{
    // The whole body whatever the count asked.
    done_.store(true);
    return {'p', 'o', 'n', 'g'};
}

void KRVNPingResponse::connectionDidClose()
{
    connection_.reset();
}
