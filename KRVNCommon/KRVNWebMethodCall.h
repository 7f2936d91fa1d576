#pragma once

#include "KRVNCommon/KRVNResponseParser.h"
#include "KRVNCommon/KRVNURLConnectionDelegate.h"
#include "platform/HttpClient.h"

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class MainLoop;
class SerialQueue;
} // namespace platform

class KRVNURLConnection;

// The outcome of a web-method call.
enum KRVNWebMethodCallStatus : int {
    KRVNWebMethodCallStatusOK = 0,           // a reply was parsed (also the value before any outcome)
    KRVNWebMethodCallStatusTimedOut = 1,     // the request timed out
    KRVNWebMethodCallStatusNoConnection = 2, // no network, or the connection was lost
    KRVNWebMethodCallStatusBadResponse = 3,  // a reply arrived and yielded nothing
    KRVNWebMethodCallStatusFailed = 4,       // any other failure
};

// One call of a method of an XML web service: an HTTP request to the method's path below
// the service's base address, its reply handed to a response parser. The connection's
// events, the parse (unless parsed in the background) and the end of the call run on the
// device layer's network thread; the completion reaches a target (on the thread that set
// it) or a block (on its queue), once, unless the call was cancelled.
//
// Calls live in shared pointers: a running call keeps itself alive until it ends.
class KRVNWebMethodCall : public KRVNURLConnectionDelegate, public std::enable_shared_from_this<KRVNWebMethodCall> {
public:
    using Handler = std::function<void(KRVNWebMethodCall&)>;
    using ParserClass = std::function<std::unique_ptr<KRVNResponseParser>()>;
    using Task = std::function<void()>;

    static constexpr std::chrono::milliseconds kTimeout{15000};

    template <class Parser>
    static ParserClass parserClass()
    {
        return [] { return std::make_unique<Parser>(); };
    }

    // A new call of that method whose reply is read by a parser of that class.
    static std::shared_ptr<KRVNWebMethodCall> callForMethodName(const std::string& methodName,
                                                                ParserClass withResponseParserClass);

    explicit KRVNWebMethodCall(std::string methodName);
    ~KRVNWebMethodCall() override;
    KRVNWebMethodCall(const KRVNWebMethodCall&) = delete;
    KRVNWebMethodCall& operator=(const KRVNWebMethodCall&) = delete;

    // Parameters in the order added; an absent value is sent empty.
    void addParameterWithName(const std::string& name, const std::optional<std::string>& value);
    void setHTTPMethod(const std::string& method) { httpMethod_ = method; }
    void setPostBody(const std::optional<std::string>& body) { body_ = body; }
    // The body preceded by three blanks, or none.
    std::optional<std::string> getPostBody() const;

    // "name=value" pairs joined by "&"; values percent-escaped, with "?", "&" and "+"
    // escaped too.
    std::string parameterString() const;
    // The request this call sends to a service at that base address.
    platform::HttpRequest requestForURL(const std::string& baseURL) const;

    // The completion as a method of a target, not owned (nothing is delivered once it is
    // gone), called on the thread that sets it: the main loop, the serial queue it runs
    // on (which must outlive the call), or else the network thread.
    template <class T>
    void setTarget(const std::shared_ptr<T>& target, void (T::*selector)(KRVNWebMethodCall&))
    {
        setTarget(target, selector, std::any());
    }
    template <class T>
    void setTarget(const std::shared_ptr<T>& target, void (T::*selector)(KRVNWebMethodCall&), std::any userInfo)
    {
        std::weak_ptr<T> weak = target;
        setTargetHandler(
            [weak, selector](KRVNWebMethodCall& call) {
                if (auto strong = weak.lock()) {
                    ((*strong).*selector)(call);
                }
            },
            std::move(userInfo));
    }
    // The completion as a block run on that queue (only when a queue is given).
    void setCompletionHandlerBlock(Handler block, std::shared_ptr<platform::SerialQueue> queue);
    void setCompletionHandlerBlock(Handler block, platform::MainLoop* queue);

    void setResponseParser(std::unique_ptr<KRVNResponseParser> parser);
    KRVNResponseParser* responseParser() const { return responseParser_.get(); }
    void setResponseParserClass(ParserClass parserClass) { responseParserClass_ = std::move(parserClass); }
    const std::string& methodName() const { return methodName_; }
    void setMethodName(const std::string& methodName) { methodName_ = methodName; }

    // The service's base address for perform(): none for a plain call.
    virtual std::optional<std::string> webServiceURL() const { return std::nullopt; }
    void perform();
    void performWithBackgroundParsing();
    void performOnURL(const std::string& baseURL);
    void retry();
    // Forgets the target and ends the request; waits (bounded) until the network thread
    // has done so. Nothing is delivered afterwards.
    void cancel();
    // Tells the user (through the facade's delegate) why the call failed.
    void doAlertUser();

    const std::any& returnedObject() const { return returnedObject_; }
    const std::any& userInfo() const { return userInfo_; }
    KRVNWebMethodCallStatus status() const { return status_.load(); }
    bool alertUser() const { return alertUser_; }
    void setAlertUser(bool alertUser) { alertUser_ = alertUser; }
    // Whether the reply came over a verified channel (https with a checked certificate);
    // replies that do not must not switch anything on.
    bool cameOverVerifiedChannel() const { return verifiedChannel_.load(); }

    // The client that carries the calls (the process's shared client unless set) and the
    // time limit of each request; for tests and special services.
    void setHttpClient(platform::HttpClient* client) { client_ = client; }
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // The serial queue on which replies are parsed in the background.
    static platform::SerialQueue& _parsingQueue();

    // KRVNURLConnectionDelegate (on the network thread).
    void connectionDidReceiveResponse(KRVNURLConnection& connection, const platform::HttpResponse& response) override;
    void connectionDidReceiveData(KRVNURLConnection& connection, const std::string& data) override;
    void connectionDidFailWithError(KRVNURLConnection& connection, const platform::HttpResponse& error) override;
    void connectionDidFinishLoading(KRVNURLConnection& connection) override;

private:
    using Executor = std::function<void(Task)>;
    void setTargetHandler(Handler handler, std::any userInfo);
    void parseResponse(std::string data);
    void retryOrFinish();
    void finish();
    void internalCancel();
    void endNetworkActivity();
    static void runOnNetworkThread(Task task);

    ParserClass responseParserClass_;
    std::unique_ptr<KRVNResponseParser> responseParser_;
    std::string responseData_;
    std::string methodName_;
    std::vector<std::pair<std::string, std::string>> parameters_;
    std::string httpMethod_ = "GET";
    std::optional<std::string> body_;
    std::string url_;
    std::shared_ptr<KRVNURLConnection> connection_;
    platform::HttpClient* client_ = nullptr;
    std::chrono::milliseconds timeout_ = kTimeout;

    std::mutex deliveryMutex_; // target, block and their executors
    Handler target_;
    Executor targetExecutor_;
    Handler block_;
    Executor blockExecutor_;
    std::any userInfo_;

    int64_t retryCount_ = 0;
    int64_t tryNumber_ = 0;
    bool alertUser_ = true;
    std::any returnedObject_;
    std::atomic<KRVNWebMethodCallStatus> status_{KRVNWebMethodCallStatusOK};
    std::atomic<bool> verifiedChannel_{false};
    bool parseInBackground_ = false;
    bool isRetry_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> activityShown_{false};
};
