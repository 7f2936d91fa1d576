/*
 * Works through the queued requests by index against one shared deadline, so a request added
 * during the run, even by a handler, is still sent.
 */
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
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeLimit_;
    for (size_t index = 0;; ++index) {
        std::pair<UPnPHttpFetcher::Request, Handler> item;
        {
            // Copied under the lock and used outside it: a handler may call AddRequest(), which
            // takes this mutex and may move the vector's storage.
            std::lock_guard lock(mutex_);
            if (index >= requests_.size()) break;
            item = requests_[index];
        }
        if (IsAborting()) return;
        UPnPHttpFetcher::Result result;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (timeLimit_.count() > 0 && left.count() <= 0) {
            result.result = NPT_ERROR_TIMEOUT;
            result.error = "no time left of " + std::to_string(timeLimit_.count()) + " ms";
        } else {
            // A request timeout of 0 counts as none set. With 3 s left, 0 and 5 s both become 3 s,
            // while 2 s stays.
            if (timeLimit_.count() > 0 && (item.first.timeout.count() == 0 || left < item.first.timeout))
                item.first.timeout = left;
            result = fetcher_->perform(item.first, AbortFlag());
        }
        // An abort may come while perform() runs; its result must then not reach the handler.
        if (IsAborting()) return;
        if (item.second) item.second(item.first, result);
    }
    if (completion_ && !IsAborting()) completion_();
}
