/*
 * Calls a named method of a web service, parses the reply and hands the outcome to a handler.
 * perform builds the request and starts a connection whose events arrive on the network thread;
 * the data gathers in responseData_, and parseResponse turns it into a status and an object, there
 * or on a shared parsing queue. A transport failure or a reply that yields no object goes to
 * retryOrFinish, and finish passes the handler to the executor chosen when it was set. Once
 * cancelled_ is set, no new try starts and handlers still queued do nothing.
 */
#include "KRVNCommon/KRVNWebMethodCall.h"
#include "platform/AsciiText.h"

#include "KRVNCommon/KRVNAssert.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworkIndicator.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNURLConnection.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"

#include <boost/asio/post.hpp>

#include <future>

namespace {

// Replies larger than this are refused.
constexpr size_t kMaxReplyBytes = 16u * 1024u * 1024u;
// How long cancel() waits for the network thread.
constexpr std::chrono::seconds kCancelWaitLimit{5};

bool onNetworkThread() { return std::this_thread::get_id() == KRVNNetworking::networkThread(); }

} // namespace

std::shared_ptr<KRVNWebMethodCall> KRVNWebMethodCall::callForMethodName(const std::string& methodName,
                                                                        ParserClass withResponseParserClass)
{
    auto call = std::make_shared<KRVNWebMethodCall>(methodName);
    call->setResponseParserClass(std::move(withResponseParserClass));
    return call;
}

KRVNWebMethodCall::KRVNWebMethodCall(std::string methodName) : methodName_(std::move(methodName))
{
    responseData_.reserve(2048);
}

KRVNWebMethodCall::~KRVNWebMethodCall()
{
    // The indicator is hidden here only if no earlier end of the call did so; the exchange keeps
    // Show and Hide in balance.
    if (connection_) {
        connection_->cancel();
    }
    if (activityShown_.exchange(false)) {
        KRVNNetworkIndicator::Hide();
    }
}

void KRVNWebMethodCall::addParameterWithName(const std::string& name, const std::optional<std::string>& value)
{
    parameters_.emplace_back(name, value.value_or(""));
}

std::optional<std::string> KRVNWebMethodCall::getPostBody() const
{
    // The text answered here has three blanks in front, while requestForURL sends body_ without
    // them.
    if (!body_) {
        return std::nullopt;
    }
    return "   " + *body_;
}

std::string KRVNWebMethodCall::parameterString() const
{
    // Joins the pairs in the order they were added: x with "a&b" and y without a value give
    // "x=a%26b&y=". Only values are escaped; names go in as they are and must already suit a URL.
    std::string result;
    for (const auto& [name, value] : parameters_) {
        if (!result.empty()) {
            result += '&';
        }
        // "+" would read as a blank in a form body, so it is escaped as well.
        std::string escaped = platform::AsciiText::replacingAll(platform::AsciiText::replacingAll(URLEncode(value), "?", "%3F"), "&", "%26");
        result += name + "=" + platform::AsciiText::replacingAll(std::move(escaped), "+", "%2B");
    }
    return result;
}

platform::HttpRequest KRVNWebMethodCall::requestForURL(const std::string& baseURL) const
{
    platform::HttpRequest request;
    std::string url = baseURL;
    if (!methodName_.empty()) {
        // Exactly one slash is added when the base lacks it: "host/api" and "host/api/" with the
        // method "Get" both give "host/api/Get".
        if (url.empty() || url.back() != '/') {
            url += '/';
        }
        url += methodName_;
    }
    const std::string parameters = parameterString();
    request.method = httpMethod_;
    if (httpMethod_ == "POST") {
        // Without a body of its own, a POST sends the parameters as the form. With one, the body
        // takes that place and the parameters move to the query, as they do for other methods.
        if (!body_) {
            request.body = parameters;
            request.headers.emplace_back("Content-type", "application/x-www-form-urlencoded");
        } else {
            if (!parameters_.empty()) {
                url += "?" + parameters;
            }
            request.body = *body_;
            request.headers.emplace_back("Content-type", "text/plain; charset=utf-8");
        }
        request.headers.emplace_back("Content-length", std::to_string(request.body.size()));
    } else if (!parameters_.empty()) {
        url += "?" + parameters;
    }
    request.url = url;
    request.timeout = timeout_;
    // Connecting gets at most ten seconds of the whole limit: a timeout of 30 s allows 10 s for
    // it, one of 4 s allows 4 s.
    request.connectTimeout = std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(10));
    request.maxResponseBytes = kMaxReplyBytes;
    return request;
}

void KRVNWebMethodCall::setTargetHandler(Handler handler, std::any userInfo)
{
    // The completion goes back to the thread that asked for it, by that thread's loop.
    Executor executor;
    // The choice depends on the thread that calls this method, not on the one that calls perform.
    // A thread that is neither the main one nor a serial queue's gets its completion on the
    // network thread.
    if (platform::MainLoop::onMainThread()) {
        platform::MainLoop* loop = platform::MainLoop::main();
        executor = [loop](Task task) { loop->post(std::move(task)); };
    } else if (platform::SerialQueue* queue = platform::SerialQueue::current()) {
        executor = [queue](Task task) { queue->async(std::move(task)); };
    } else {
        executor = [](Task task) { runOnNetworkThread(std::move(task)); };
    }
    std::lock_guard lock(deliveryMutex_);
    target_ = std::move(handler);
    targetExecutor_ = std::move(executor);
    userInfo_ = std::move(userInfo);
}

void KRVNWebMethodCall::setCompletionHandlerBlock(Handler block, std::shared_ptr<platform::SerialQueue> queue)
{
    // Without a queue the call changes nothing, and a block set earlier stays in place.
    if (!queue) {
        return;
    }
    std::lock_guard lock(deliveryMutex_);
    block_ = std::move(block);
    blockExecutor_ = [queue](Task task) { queue->async(std::move(task)); };
}

void KRVNWebMethodCall::setCompletionHandlerBlock(Handler block, platform::MainLoop* queue)
{
    if (!queue) {
        return;
    }
    std::lock_guard lock(deliveryMutex_);
    block_ = std::move(block);
    blockExecutor_ = [queue](Task task) { queue->post(std::move(task)); };
}

void KRVNWebMethodCall::setResponseParser(std::unique_ptr<KRVNResponseParser> parser)
{
    // A call without a parser is a programming error of its maker.
    KRVNAssert(parser != nullptr && "KRVNResponseParser can't be nil");
    parser->setMethodName(methodName_);
    responseParser_ = std::move(parser);
}

void KRVNWebMethodCall::perform()
{
    const std::optional<std::string> base = webServiceURL();
    if (!base) {
        KRVNLog(this, "ERROR: WebMethodCall({}) has no service address", methodName_);
        // There is nothing to retry without an address, so this goes straight to finish. It is
        // posted so that the completion starts from the network thread, as after a transport
        // failure, and self keeps the call alive until then.
        status_ = KRVNWebMethodCallStatusFailed;
        returnedObject_.reset();
        auto self = shared_from_this();
        runOnNetworkThread([self] { self->finish(); });
        return;
    }
    performOnURL(*base);
}

void KRVNWebMethodCall::performWithBackgroundParsing()
{
    // The flag stays set, so the replies to later retries are parsed in the background too.
    parseInBackground_ = true;
    perform();
}

void KRVNWebMethodCall::retry()
{
    isRetry_ = true;
    perform();
}

void KRVNWebMethodCall::performOnURL(const std::string& baseURL)
{
    // A cancelled call returns without telling any handler.
    if (cancelled_) {
        return;
    }
    KRVNLog(this, "url {}", baseURL);
    platform::HttpRequest request = requestForURL(baseURL);
    // Kept before the start, because connectionDidReceiveResponse falls back on it when the
    // response names no effective URL.
    url_ = request.url;
    verifiedChannel_ = false;
    // The previous connection, if any, has ended: it is dropped, not cancelled.
    connection_ = KRVNURLConnection::create(std::move(request), shared_from_this(), false);
    // The client and the run loop have to be set before start, which is why the connection is
    // created without starting at once.
    connection_->setHttpClient(client_);
    connection_->scheduleInRunLoop(KRVNNetworking::networkRunLoop());
    // Retries run without the indicator: the end of the first try has already hidden it, and
    // isRetry_ prevents a second Show.
    if (!isRetry_ && !activityShown_.exchange(true)) {
        KRVNNetworkIndicator::Show();
    }
    connection_->start();
}

void KRVNWebMethodCall::connectionDidReceiveResponse(KRVNURLConnection&, const platform::HttpResponse& response)
{
    // The client checks every https peer's certificate and host name.
    const std::string& effective = response.effectiveUrl.empty() ? url_ : response.effectiveUrl;
    // With position 0, rfind tests only the beginning of the address. After a redirect the
    // effective URL decides, so a call that began on https and ended on http does not count as
    // verified.
    verifiedChannel_ = effective.rfind("https://", 0) == 0;
}

void KRVNWebMethodCall::connectionDidReceiveData(KRVNURLConnection&, const std::string& data)
{
    responseData_ += data;
}

void KRVNWebMethodCall::connectionDidFinishLoading(KRVNURLConnection&)
{
    endNetworkActivity();
    // The connection outlives this reset, since the task running deliver holds its own reference
    // to it.
    connection_.reset();
    std::string data;
    // Swapping leaves the buffer empty, so that a retry does not append its reply to this one.
    data.swap(responseData_);
    responseData_.reserve(2048);
    parseResponse(std::move(data));
}

void KRVNWebMethodCall::connectionDidFailWithError(KRVNURLConnection&, const platform::HttpResponse& error)
{
    KRVNLog(this, "WebMethodCall({}) failed with error: {}", methodName_, error.error);
    endNetworkActivity();
    connection_.reset();
    responseData_.clear();
    using Kind = platform::HttpResponse::ErrorKind;
    switch (error.errorKind) {
    case Kind::TimedOut:
        status_ = KRVNWebMethodCallStatusTimedOut;
        break;
    case Kind::NetworkUnreachable:
    case Kind::ConnectionLost:
        status_ = KRVNWebMethodCallStatusNoConnection;
        break;
    default:
        status_ = KRVNWebMethodCallStatusFailed;
        break;
    }
    returnedObject_.reset();
    retryOrFinish();
}

void KRVNWebMethodCall::parseResponse(std::string data)
{
    // The reply counts as bad until a parser yields an object. An empty reply, a missing parser
    // and a parser without a result therefore all keep this status and may be retried.
    status_ = KRVNWebMethodCallStatusBadResponse;
    // The parser is made at the first reply and kept, so retries use the same one again.
    if (!responseParser_ && responseParserClass_) {
        responseParser_ = responseParserClass_();
        if (responseParser_) {
            responseParser_->setMethodName(methodName_);
        }
    }
    auto self = shared_from_this();
    auto parse = [self, data = std::move(data)] {
        if (!data.empty() && self->responseParser_) {
            self->responseParser_->parseResponseData(data);
            std::any parsed = self->responseParser_->parsedResponseObject();
            if (parsed.has_value()) {
                self->status_ = KRVNWebMethodCallStatusOK;
                self->returnedObject_ = std::move(parsed);
                self->finish();
                return;
            }
        }
        // Parsing may have run on the parsing queue, so the next step is posted to the network
        // thread, where internalCancel also works on connection_.
        runOnNetworkThread([self] { self->retryOrFinish(); });
    };
    if (parseInBackground_) {
        _parsingQueue().async(std::move(parse));
    } else {
        parse();
    }
}

void KRVNWebMethodCall::retryOrFinish()
{
    // Counts the retries and not the first try: from tryNumber_ 0 with a retryCount_ of 2, the
    // tests 0 < 2 and 1 < 2 each allow one more, and 2 < 2 ends in finish.
    if (tryNumber_ < retryCount_ && !cancelled_) {
        KRVNLog(this, "WebMethodCall: retrying");
        ++tryNumber_;
        retry();
        return;
    }
    finish();
}

void KRVNWebMethodCall::finish()
{
    if (!cancelled_) {
        Handler target;
        Executor targetExecutor;
        Handler block;
        Executor blockExecutor;
        {
            // The handlers are taken under the lock but passed on after it is released, so an
            // executor that runs its task at once cannot deadlock with a handler that sets another
            // one.
            std::lock_guard lock(deliveryMutex_);
            target = target_;
            targetExecutor = targetExecutor_;
            // The block is moved out and so delivered at most once, while the target stays for
            // later completions. When both are set the target wins, and the block is dropped.
            block.swap(block_);
            blockExecutor.swap(blockExecutor_);
        }
        auto self = shared_from_this();
        if (target && targetExecutor) {
            targetExecutor([self, target] {
                // A cancel may come between queueing and running, so the flag is tested again on
                // the handler's own thread.
                if (!self->cancelled_) {
                    target(*self);
                }
            });
        } else if (block && blockExecutor) {
            blockExecutor([self, block] {
                if (!self->cancelled_) {
                    block(*self);
                }
            });
        }
    }
    endNetworkActivity();
}

void KRVNWebMethodCall::cancel()
{
    {
        // Dropping the target also releases what it captured. Copies that finish has already
        // queued are stopped by cancelled_ instead.
        std::lock_guard lock(deliveryMutex_);
        target_ = nullptr;
        targetExecutor_ = nullptr;
    }
    cancelled_ = true;
    // Waiting here would block the very thread that has to do the work, so on the network thread
    // the cancel runs directly.
    if (onNetworkThread()) {
        internalCancel();
        return;
    }
    // The promise is shared with the posted task, because the wait below may give up first and the
    // task must still have something to set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto self = shared_from_this();
    runOnNetworkThread([self, done] {
        self->internalCancel();
        done->set_value();
    });
    // After the limit the caller goes on with only a warning; the posted task stays queued and
    // cancels the connection once the thread gets to it.
    if (finished.wait_for(kCancelWaitLimit) != std::future_status::ready) {
        KRVNLog(this, "WARNING: WebMethodCall({}) could not reach the network thread to cancel", methodName_);
    }
}

void KRVNWebMethodCall::internalCancel()
{
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    endNetworkActivity();
}

void KRVNWebMethodCall::endNetworkActivity()
{
    // One end for the one start of the call, however the call ends.
    if (activityShown_.exchange(false)) {
        KRVNNetworkIndicator::Hide();
    }
}

void KRVNWebMethodCall::doAlertUser()
{
    // Statuses without a case of their own, such as failed and no connection, share the text about
    // an unreachable server.
    switch (status_.load()) {
    case KRVNWebMethodCallStatusTimedOut:
        KRVNCommon::showAlertWithType(0, "Click Retry to try again.", std::string("Click Retry to try again."));
        break;
    case KRVNWebMethodCallStatusBadResponse:
        KRVNCommon::showAlertWithType(0, "The KorvaneTV server gave a bad response.",
                                      std::string("Please try again later."));
        break;
    default:
        KRVNCommon::showAlertWithType(0, "The KorvaneTV server cannot be reached at this moment.",
                                      std::string("Please try again later."));
        break;
    }
}

platform::SerialQueue& KRVNWebMethodCall::_parsingQueue()
{
    // One queue serves the background parsing of all calls. It is created at first use and never
    // deleted, so no destructor runs for it at exit while work may still be queued.
    static platform::SerialQueue* queue = new platform::SerialQueue("com.korvanetv.XMLParsing");
    return *queue;
}

// A posted task never runs inside this call, even on the network thread itself, so the caller's
// remaining lines are not interrupted by it.
void KRVNWebMethodCall::runOnNetworkThread(Task task) { boost::asio::post(KRVNNetworking::networkRunLoop(), std::move(task)); }
