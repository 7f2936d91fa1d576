#pragma once

#include "KRVNDLNA/upnp/PLT_Task.h"
#include "KRVNDLNA/upnp/UPnPHttpFetcher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A task that sends its queued HTTP requests one after another and hands each outcome
// to the request's handler (on the task's thread), then calls its completion. An aborted
// task calls neither. With a time limit, the requests share that much time from the start
// of the run: each is bounded by what is left, and those left when it is up fail at once
// with NPT_ERROR_TIMEOUT.
class PLT_HttpClientTask final : public PLT_Task {
public:
    using Handler = std::function<void(const UPnPHttpFetcher::Request&, const UPnPHttpFetcher::Result&)>;

    explicit PLT_HttpClientTask(std::shared_ptr<UPnPHttpFetcher> fetcher);
    void AddRequest(UPnPHttpFetcher::Request request, Handler handler);
    size_t RequestCount() const;
    // Set before the task starts.
    void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    void SetCompletion(std::function<void()> completion) { completion_ = std::move(completion); }

protected:
    void DoRun() override;

private:
    std::shared_ptr<UPnPHttpFetcher> fetcher_;
    std::chrono::milliseconds timeLimit_{0};
    std::function<void()> completion_;
    mutable std::mutex mutex_;
    std::vector<std::pair<UPnPHttpFetcher::Request, Handler>> requests_;
};
