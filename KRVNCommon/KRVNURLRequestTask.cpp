/*
 * Performs one request and passes what it brings to the response method on the waiting thread. A
 * failure drops the data and takes the same last step as a success, so both end in the phase
 * Finished.
 */
#include "KRVNCommon/KRVNURLRequestTask.h"

#include "KRVNCommon/KRVNLog.h"

void KRVNURLRequestTask::loadRequest(platform::HttpRequest request, platform::HttpClient* client)
{
    platform::HttpClient& carrier = client ? *client : platform::HttpClient::shared();
    // The completion only queues work for the waiting thread; it never touches the task.
    auto queue = waitingThreadQueue();
    carrier.performAsync(std::move(request), [this, queue](platform::HttpResponse response) {
        queue([this, response = std::move(response)] {
            if (!response.error.empty()) {
                connectionDidFailWithError(response.error);
                return;
            }
            if (!response.body.empty()) {
                connectionDidReceiveData(response.body);
            }
            connectionDidFinishLoading();
        });
    });
}

void KRVNURLRequestTask::connectionDidReceiveData(const std::string& data)
{
    // Stays without a value when the body is empty, so the response method gets none and not an
    // empty string.
    if (!connectionData_) {
        connectionData_.emplace();
        connectionData_->reserve(data.size());
    }
    *connectionData_ += data;
}

void KRVNURLRequestTask::connectionDidFinishLoading()
{
    // The result is stored before the phase changes, so that it is there for whoever acts on
    // Finished.
    if (responseMethod()) {
        setResult(responseMethod()(connectionData_));
    }
    setTaskPhase(Finished);
}

void KRVNURLRequestTask::connectionDidFailWithError(const std::string& error)
{
    KRVNLog(this, "REQUEST ERROR: {}", error);
    connectionData_.reset();
    connectionDidFinishLoading();
}
