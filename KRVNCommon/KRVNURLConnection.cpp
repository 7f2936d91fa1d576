/*
 * Sends one request through an HTTP client and turns the single response into a series of delegate
 * events. The client's completion posts deliver to the run loop, so the events run there. The
 * delegate is swapped out under the mutex by whichever comes first, deliver or cancel, and so gets
 * at most one series.
 */
#include "KRVNCommon/KRVNURLConnection.h"

#include "KRVNCommon/KRVNNetworking.h"

#include <boost/asio/post.hpp>

std::shared_ptr<KRVNURLConnection> KRVNURLConnection::create(platform::HttpRequest request,
                                                             std::shared_ptr<KRVNURLConnectionDelegate> delegate,
                                                             bool startImmediately)
{
    // The connection must already be owned by a shared_ptr before start, which calls
    // shared_from_this.
    std::shared_ptr<KRVNURLConnection> connection(new KRVNURLConnection(std::move(request), std::move(delegate)));
    if (startImmediately) {
        connection->start();
    }
    return connection;
}

KRVNURLConnection::KRVNURLConnection(platform::HttpRequest request,
                                     std::shared_ptr<KRVNURLConnectionDelegate> delegate)
    : request_(std::move(request)), delegate_(std::move(delegate))
{
}

KRVNURLConnection::~KRVNURLConnection() = default;

void KRVNURLConnection::start()
{
    if (started_.exchange(true) || cancelled_) {
        return;
    }
    if (!runLoop_) {
        runLoop_ = &KRVNNetworking::networkRunLoop();
    }
    platform::HttpClient& client = client_ ? *client_ : platform::HttpClient::shared();
    auto self = shared_from_this();
    requestId_ = client.performAsync(request_, [self](platform::HttpResponse response) {
        boost::asio::post(*self->runLoop_,
                          [self, response = std::move(response)]() mutable { self->deliver(std::move(response)); });
    });
}

void KRVNURLConnection::cancel()
{
    if (cancelled_.exchange(true)) {
        return;
    }
    // Takes the delegate out of the lock, so that its destructor, if this was the last reference,
    // does not run while mutex_ is held.
    std::shared_ptr<KRVNURLConnectionDelegate> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(delegate_);
    }
    if (started_ && requestId_ != 0) {
        (client_ ? *client_ : platform::HttpClient::shared()).cancel(requestId_);
    }
}

void KRVNURLConnection::deliver(platform::HttpResponse response)
{
    std::shared_ptr<KRVNURLConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate.swap(delegate_); // the last event: let go of the delegate afterwards
    }
    if (!delegate || cancelled_) {
        return;
    }
    if (!response.error.empty()) {
        delegate->connectionDidFailWithError(*this, response);
        return;
    }
    delegate->connectionDidReceiveResponse(*this, response);
    // A delegate may cancel from inside the event before, so the flag is read again ahead of each
    // further event. An empty body gives no data event.
    if (!cancelled_ && !response.body.empty()) {
        delegate->connectionDidReceiveData(*this, response.body);
    }
    if (!cancelled_) {
        delegate->connectionDidFinishLoading(*this);
    }
}
