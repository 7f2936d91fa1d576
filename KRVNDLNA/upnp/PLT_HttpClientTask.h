#pragma once

#include "KRVNDLNA/upnp/PLT_Task.h"
#include "KRVNDLNA/upnp/UPnPHttpFetcher.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A task that sends its queued HTTP requests one after another and hands each outcome
// to the request's handler (on the task's thread). An aborted task calls no handler.
class PLT_HttpClientTask final : public PLT_Task {
public:
    using Handler = std::function<void(const UPnPHttpFetcher::Request&, const UPnPHttpFetcher::Result&)>;

    explicit PLT_HttpClientTask(std::shared_ptr<UPnPHttpFetcher> fetcher);
    void AddRequest(UPnPHttpFetcher::Request request, Handler handler);
    size_t RequestCount() const;

protected:
    void DoRun() override;

private:
    std::shared_ptr<UPnPHttpFetcher> fetcher_;
    mutable std::mutex mutex_;
    std::vector<std::pair<UPnPHttpFetcher::Request, Handler>> requests_;
};
