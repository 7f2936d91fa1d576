#include "KRVNDLNA/upnp/PLT_HttpClientTask.h"

PLT_HttpClientTask::PLT_HttpClientTask(std::shared_ptr<UPnPHttpFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

void PLT_HttpClientTask::AddRequest(UPnPHttpFetcher::Request request, Handler handler)
{
    std::lock_guard lock(mutex_);
    requests_.emplace_back(std::move(request), std::move(handler));
}

size_t PLT_HttpClientTask::RequestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void PLT_HttpClientTask::DoRun()
{
    for (size_t index = 0;; ++index) {
        std::pair<UPnPHttpFetcher::Request, Handler> item;
        {
            std::lock_guard lock(mutex_);
            if (index >= requests_.size()) return;
            item = requests_[index];
        }
        if (IsAborting()) return;
        const UPnPHttpFetcher::Result result = fetcher_->perform(item.first, AbortFlag());
        if (IsAborting()) return;
        if (item.second) item.second(item.first, result);
    }
}
