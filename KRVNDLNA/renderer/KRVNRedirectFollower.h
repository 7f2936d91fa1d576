#pragma once

#include "KRVNDLNA/renderer/RedirectFollowerDelegate.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Opens a media URL the way a DLNA player does (with the DLNA request fields), follows
// its HTTP redirects and reports the final URL with the content type and the DLNA content
// features its server announces. An answer that is not "text/html" is reported as soon as
// its header arrives and the transfer ends there; a "text/html" answer is loaded (bounded)
// and logged first. The status of the final answer is not judged: a 404 counts as found,
// with its content type. Transport failures (unreachable host, TLS, time limit, a redirect
// to a scheme other than http or https, too many redirects) reach the delegate.
//
// The transfer runs on a thread of its own and keeps the follower alive until its answer
// is delivered, on the main loop (on the transfer's thread when the process has none).
// A follower resolves once. closeConnection() ends a transfer still running; its answer
// is then never delivered. The delegate is held weakly.
class KRVNRedirectFollower : public RedirectFollowerDelegate,
                             public std::enable_shared_from_this<KRVNRedirectFollower> {
public:
    using Completion = std::function<void(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                          const std::string& destinationURL)>;
    using Text = std::optional<std::string>;

    static constexpr const char* kDefaultUserAgent = "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
    // Bounds of one resolve.
    static constexpr std::chrono::seconds kTimeout{20};
    static constexpr long kMaxRedirects = 10;
    static constexpr size_t kMaxLoadedBytes = 256u * 1024u;

    static std::shared_ptr<KRVNRedirectFollower> initWithURL(const std::string& url, const Text& userAgent);
    static std::shared_ptr<KRVNRedirectFollower> initWithURL(const std::string& url);
    ~KRVNRedirectFollower() override;
    KRVNRedirectFollower(const KRVNRedirectFollower&) = delete;
    KRVNRedirectFollower& operator=(const KRVNRedirectFollower&) = delete;

    void resolveWithDelegate(std::weak_ptr<RedirectFollowerDelegate> delegate, std::shared_ptr<void> userData);
    void resolveWithBlock(Completion completion, std::shared_ptr<void> userData);
    // Ends the transfer; nothing is delivered afterwards.
    void closeConnection();
    bool isResolving() const;

    const std::string& initialURL() const { return initialURL_; }
    std::string destinationURL() const;
    bool isDestURLTemporary() const;
    int httpStatus() const;
    Text contentType() const;
    bool dlnaContentFeatures() const;
    Text dlnaContentFeaturesString() const;
    std::shared_ptr<void> userData() const;
    const Text& userAgent() const { return userAgent_; }
    // The request's fields, in order.
    std::vector<std::pair<std::string, std::string>> requestHeaders() const;

    // The completion when one is set, else the delegate's found call.
    void sendToDelegateOrCompletionBlock(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                         const std::string& withDestination);

    // Acting for another follower: its findings become this one's and go to this one's receiver.
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                             const std::string& destinationURL) override;
    void redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                         const std::string& error) override;

private:
    struct Connection;
    struct Outcome;
    KRVNRedirectFollower(std::string url, Text userAgent);
    void start();
    // On the delivering thread.
    void deliver(const Outcome& outcome);
    void fail(const std::string& error);

    const std::string initialURL_;
    const Text userAgent_;
    mutable std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    std::weak_ptr<RedirectFollowerDelegate> delegate_;
    Completion completion_;
    std::shared_ptr<void> userData_;
    std::string destinationURL_;
    bool isDestURLTemporary_ = false;
    int httpStatus_ = 0;
    Text contentType_;
    bool dlnaContentFeatures_ = false;
    Text dlnaContentFeaturesString_;
    bool reported_ = false;
};
