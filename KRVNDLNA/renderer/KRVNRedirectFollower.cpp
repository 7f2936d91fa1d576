/*
 * Resolves a media URL through its redirects on a detached thread and hands the final URL, with
 * what the last answer's headers announced, to one receiver: a block or a weakly held delegate.
 * Both resolve calls store the receiver and enter start(), whose thread runs the probe and posts
 * deliver() to the main loop. From there control goes to fail() or
 * sendToDelegateOrCompletionBlock(), which share reported_ so that only the first outcome is
 * passed on. The mutex guards the mutable fields and is not recursive, so receivers are called and
 * the locking getters are used with it released.
 */
#include "KRVNDLNA/renderer/KRVNRedirectFollower.h"
#include "platform/AsciiText.h"

#include "KRVNCommon/KRVNLog.h"

#include "platform/HttpRedirectProbe.h"
#include "platform/MainLoop.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace {

bool isHTML(const std::string& contentType)
{
    // A prefix match, so "text/html; charset=utf-8" counts as a page as well.
    return contentType.rfind("text/html", 0) == 0;
}

} // namespace

// The running transfer's side: its stop flag outlives the follower, so a transfer that
// ends after the follower was released touches nothing else.
struct KRVNRedirectFollower::Connection {
    std::atomic<bool> cancelled{false};
};

struct KRVNRedirectFollower::Outcome {
    platform::HttpRedirectProbe::Result result;
};

KRVNRedirectFollower::KRVNRedirectFollower(std::string url, Text userAgent)
    : initialURL_(std::move(url)), userAgent_(std::move(userAgent))
{
}

KRVNRedirectFollower::~KRVNRedirectFollower()
{
    // A transfer whose answer is pending holds a shared pointer to the follower, so dropping the
    // owner's pointer does not end it. Only an explicit closeConnection() does that.
    closeConnection();
}

std::shared_ptr<KRVNRedirectFollower> KRVNRedirectFollower::initWithURL(const std::string& url, const Text& userAgent)
{
    // The constructor is private, which std::make_shared cannot reach. The object must be owned by
    // a shared_ptr from the start because start() and deliver() call shared_from_this().
    return std::shared_ptr<KRVNRedirectFollower>(new KRVNRedirectFollower(url, userAgent));
}

std::shared_ptr<KRVNRedirectFollower> KRVNRedirectFollower::initWithURL(const std::string& url)
{
    return initWithURL(url, std::string(kDefaultUserAgent));
}

std::vector<std::pair<std::string, std::string>> KRVNRedirectFollower::requestHeaders() const
{
    std::vector<std::pair<std::string, std::string>> fields{
        {"getcontentFeatures.dlna.org", "1"}, {"transferMode.dlna.org", "Streaming"}, {"proxied", "YES"}};
    // Neither an absent nor an empty user agent produces a field, so start() then leaves
    // request.userAgent untouched.
    if (userAgent_ && !userAgent_->empty()) fields.emplace_back("User-Agent", *userAgent_);
    return fields;
}

void KRVNRedirectFollower::resolveWithDelegate(std::weak_ptr<RedirectFollowerDelegate> delegate,
                                               std::shared_ptr<void> userData)
{
    {
        std::lock_guard lock(mutex_);
        // The receiver and the user data are in place before start() launches the thread, which
        // may deliver at once.
        delegate_ = std::move(delegate);
        userData_ = std::move(userData);
    }
    start();
}

void KRVNRedirectFollower::resolveWithBlock(Completion completion, std::shared_ptr<void> userData)
{
    {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
    }
    // The empty delegate clears one set earlier, leaving the block as the sole receiver. The block
    // is stored first because this call starts the transfer.
    resolveWithDelegate({}, std::move(userData));
}

void KRVNRedirectFollower::start()
{
    auto connection = std::make_shared<Connection>();
    {
        std::lock_guard lock(mutex_);
        // connection_ is set for as long as a resolve is pending and so serves as the busy mark.
        // Testing and setting it under one lock keeps two simultaneous calls from both starting a
        // thread.
        if (connection_) {
            KRVNLog(this, "WARNING: {} is already being resolved", initialURL_);
            return;
        }
        connection_ = connection;
    }
    platform::HttpRedirectProbe::Request request;
    request.url = initialURL_;
    for (auto& field : requestHeaders()) {
        // The probe takes the user agent as a setting of its own, so it is split off from the
        // ordinary header fields here.
        if (field.first == "User-Agent") {
            request.userAgent = field.second;
        } else {
            request.headers.push_back(std::move(field));
        }
    }
    request.timeout = kTimeout;
    request.maxRedirects = kMaxRedirects;
    request.maxBodyBytes = kMaxLoadedBytes;
    // Decides from the headers whether the body is worth loading. The first Content-Type field
    // settles it, and an answer without one is not loaded.
    request.loadBody = [](int, const platform::HttpRedirectProbe::Headers& headers) {
        for (const auto& [name, value] : headers)
            if (platform::AsciiText::equalsIgnoringCase(name, "content-type")) return isHTML(value);
        return false;
    };
    // The transfer keeps the follower until its answer is delivered, so that a follower
    // whose owner has moved on (a task already ended) still reports to its block.
    std::thread([connection, request = std::move(request), self = shared_from_this()]() mutable {
        // The probe gets a raw pointer to the stop flag. It stays valid through the run because
        // the thread's closure shares ownership of the connection.
        Outcome outcome{platform::HttpRedirectProbe::run(request, &connection->cancelled)};
        if (connection->cancelled.load()) return;
        auto deliver = [connection, self = std::move(self), outcome = std::move(outcome)] {
            // Checked again because closeConnection() may be called after the answer was posted
            // but before the main loop reaches it.
            if (connection->cancelled.load()) return;
            self->deliver(outcome);
        };
        if (platform::MainLoop* loop = platform::MainLoop::main()) {
            loop->post(std::move(deliver));
        } else {
            deliver();
        }
    }).detach();
}

void KRVNRedirectFollower::closeConnection()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out makes isResolving() false at once, even while the thread is still
        // winding down. A second call finds null and does nothing.
        connection = std::move(connection_);
    }
    if (connection) connection->cancelled.store(true);
}

bool KRVNRedirectFollower::isResolving() const
{
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

void KRVNRedirectFollower::deliver(const Outcome& outcome)
{
    const auto& result = outcome.result;
    KRVNLog(this, "{} : following redirection to {} ({}) -> {}", static_cast<const void*>(this), initialURL_, "GET",
            "(null)");
    for (const auto& hop : result.redirects) {
        KRVNLog(this, "{} : following redirection to {} ({}) -> {}", static_cast<const void*>(this), hop.url, hop.method,
                hop.location);
        KRVNLog(this, "respons code = {}", hop.status);
    }
    {
        std::lock_guard lock(mutex_);
        // Only the last hop counts: 301 then 302 gives true, 302 then 301 gives false, and no
        // redirect gives false. It is set before the failure check, so it is updated for failed
        // transfers too.
        isDestURLTemporary_ =
            !result.redirects.empty() && (result.redirects.back().status == 302 || result.redirects.back().status == 307);
    }
    if (!result.ok()) {
        KRVNLog(this, "URL Connection failed: {} ", result.error);
        fail(result.error);
        closeConnection();
        return;
    }
    KRVNLog(this, "{} : found destination URL: {}", static_cast<const void*>(this), result.finalUrl);
    {
        std::lock_guard lock(mutex_);
        destinationURL_ = result.finalUrl;
        httpStatus_ = result.status;
        // Cleared first, so that a header missing from this answer reads as none. In the loop
        // below, a repeated header leaves its last value.
        contentType_.reset();
        dlnaContentFeatures_ = false;
        dlnaContentFeaturesString_.reset();
    }
    KRVNLog(this, "respons code = {}", result.status);
    for (const auto& [name, value] : result.headers) {
        if (platform::AsciiText::equalsIgnoringCase(name, "content-type")) {
            KRVNLog(this, "content-type {}", value);
            std::lock_guard lock(mutex_);
            contentType_ = value;
        } else if (platform::AsciiText::equalsIgnoringCase(name, "contentFeatures.dlna.org")) {
            KRVNLog(this, "dlnaContentFeatures {}", value);
            std::lock_guard lock(mutex_);
            dlnaContentFeatures_ = true;
            dlnaContentFeaturesString_ = value;
        }
    }
    if (isHTML(contentType().value_or(""))) {
        // A page was loaded to its end (or to the bound): only its text goes to the log.
        KRVNLog(this, "redirect follower payload:\n{}", result.body);
    }
    // Closed before the receiver is called, so isResolving() already answers false inside the
    // found callback.
    closeConnection();
    const auto self = shared_from_this();
    sendToDelegateOrCompletionBlock(self, result.finalUrl);
}

void KRVNRedirectFollower::fail(const std::string& error)
{
    std::shared_ptr<RedirectFollowerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The same flag is tested in sendToDelegateOrCompletionBlock(), so a failure after a found
        // report, or a second failure, is dropped.
        if (reported_) return;
        reported_ = true;
        // Only a strong pointer is taken under the lock. The call itself comes after it, so the
        // delegate may use this follower's getters without deadlocking.
        delegate = delegate_.lock();
    }
    // A follower resolved with a block has no delegate: its failure reaches nobody.
    if (delegate) delegate->redirectFollowerFailedWithError(shared_from_this(), error);
}

void KRVNRedirectFollower::sendToDelegateOrCompletionBlock(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                                           const std::string& withDestination)
{
    Completion completion;
    std::shared_ptr<RedirectFollowerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (reported_) return;
        reported_ = true;
        // Copied out so that the block runs without the mutex and stays alive for the call after
        // completion_ is cleared. Clearing it also breaks a cycle if the block captured this
        // follower.
        completion = completion_;
        delegate = delegate_.lock();
    }
    {
        // Delivered once: the block's captures go now.
        std::lock_guard lock(mutex_);
        completion_ = nullptr;
    }
    if (completion) {
        completion(follower, withDestination);
    } else if (delegate) {
        delegate->redirectFollowerFoundDestinationURL(follower, withDestination);
    }
}

void KRVNRedirectFollower::redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                                               const std::string& destinationURL)
{
    KRVNLog(this, "{}", destinationURL);
    if (follower) {
        // The follower must be a different object, since its getters lock its own mutex while this
        // one's is held. Status and the temporary flag are not taken over. With a null follower
        // the stored findings stay as they are, but the URL is still passed on.
        std::lock_guard lock(mutex_);
        contentType_ = follower->contentType();
        dlnaContentFeatures_ = follower->dlnaContentFeatures();
        dlnaContentFeaturesString_ = follower->dlnaContentFeaturesString();
        destinationURL_ = destinationURL;
    }
    sendToDelegateOrCompletionBlock(shared_from_this(), destinationURL);
}

void KRVNRedirectFollower::redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>&,
                                                           const std::string& error)
{
    fail(error);
}

std::string KRVNRedirectFollower::destinationURL() const
{
    std::lock_guard lock(mutex_);
    return destinationURL_;
}

bool KRVNRedirectFollower::isDestURLTemporary() const
{
    std::lock_guard lock(mutex_);
    return isDestURLTemporary_;
}

int KRVNRedirectFollower::httpStatus() const
{
    std::lock_guard lock(mutex_);
    return httpStatus_;
}

KRVNRedirectFollower::Text KRVNRedirectFollower::contentType() const
{
    std::lock_guard lock(mutex_);
    return contentType_;
}

bool KRVNRedirectFollower::dlnaContentFeatures() const
{
    std::lock_guard lock(mutex_);
    return dlnaContentFeatures_;
}

KRVNRedirectFollower::Text KRVNRedirectFollower::dlnaContentFeaturesString() const
{
    std::lock_guard lock(mutex_);
    return dlnaContentFeaturesString_;
}

std::shared_ptr<void> KRVNRedirectFollower::userData() const
{
    std::lock_guard lock(mutex_);
    return userData_;
}
