#pragma once

#include "KRVNCommon/KRVNURLConnectionDelegate.h"
#include "platform/HttpClient.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>

// One HTTP request whose events reach a delegate on a chosen Asio run loop (the device
// layer's network thread unless scheduled elsewhere). It keeps the request it was made
// with. While loading, the connection keeps itself and its delegate alive; after the
// last event, or a cancel, it lets go of the delegate. After cancel() no event is
// delivered any more.
class KRVNURLConnection : public std::enable_shared_from_this<KRVNURLConnection> {
public:
    static std::shared_ptr<KRVNURLConnection> create(platform::HttpRequest request,
                                                     std::shared_ptr<KRVNURLConnectionDelegate> delegate,
                                                     bool startImmediately);
    ~KRVNURLConnection();
    KRVNURLConnection(const KRVNURLConnection&) = delete;
    KRVNURLConnection& operator=(const KRVNURLConnection&) = delete;

    const platform::HttpRequest& request() const { return request_; }

    // Where the events run (before start).
    void scheduleInRunLoop(boost::asio::io_context& runLoop) { runLoop_ = &runLoop; }
    // The client carrying the request (the process's shared client unless set; before start).
    void setHttpClient(platform::HttpClient* client) { client_ = client; }

    // Sends the request once; later calls do nothing.
    void start();
    // Ends the request; no event reaches the delegate after this returns when called on
    // the connection's run loop, nor any event that had not begun when called elsewhere.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    KRVNURLConnection(platform::HttpRequest request, std::shared_ptr<KRVNURLConnectionDelegate> delegate);
    void deliver(platform::HttpResponse response);

    platform::HttpRequest request_;
    std::mutex mutex_;
    std::shared_ptr<KRVNURLConnectionDelegate> delegate_; // guarded by mutex_
    boost::asio::io_context* runLoop_ = nullptr;
    platform::HttpClient* client_ = nullptr;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<platform::HttpClient::RequestId> requestId_{0};
};
