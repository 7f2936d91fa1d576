#pragma once

#include "KRVNCommon/KRVNAsyncTask.h"
#include "platform/HttpClient.h"

#include <optional>
#include <string>

// A task of one URL request: the received data becomes the result through the response
// method, which is also called, with no data, when the request fails.
class KRVNURLRequestTask : public KRVNAsyncTask {
public:
    using KRVNAsyncTask::KRVNAsyncTask;

    // Sends the request; its events reach the callbacks below on the waiting thread.
    // The request method of the task calls this.
    void loadRequest(platform::HttpRequest request, platform::HttpClient* client = nullptr);

    // The connection's events (on the waiting thread).
    void connectionDidReceiveData(const std::string& data);
    void connectionDidFinishLoading();
    void connectionDidFailWithError(const std::string& error);

private:
    std::optional<std::string> connectionData_;
};
