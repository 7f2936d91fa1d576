/*
 * Turns a request into a libcurl easy handle and runs it either on the caller's thread or on one
 * background thread that drives a multi handle. Both ways share the same checks and options before
 * the transfer and the same translation of libcurl's result after it. Asynchronous requests and
 * cancellations reach the background thread through two lists under one mutex, followed by a
 * wakeup; only that thread adds handles to the multi handle or removes them. Finished transfers
 * move on to the completion queue, so a slow completion does not hold up other transfers. Shutdown
 * depends on order: stop the thread, drain the queue, then free the multi handle.
 */
#include "platform/HttpClient.h"
#include "platform/AsciiText.h"
#include "platform/OfflineSwitch.h"

#include "platform/MainLoop.h"
#include "platform/PlatformLog.h"
#include "platform/SerialQueue.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <unordered_map>

namespace platform {
// Owns everything one transfer needs. libcurl keeps raw pointers to this object, its error buffer,
// its header list and the request's body, so it must stay at one address until the easy handle is
// cleaned up; that is why it is passed around by unique_ptr.
struct HttpClient::Transfer {
    RequestId id = 0;
    HttpRequest request;
    HttpResponse response;
    Completion completion;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    bool tooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The easy handle goes first, because it still refers to the header list, which libcurl does
    // not copy.
    ~Transfer()
    {
        if (easy) {
            curl_easy_cleanup(easy);
        }
        if (headerList) {
            curl_slist_free_all(headerList);
        }
    }

    // Collects the body piece by piece. The limit is tested before the append, so the stored body
    // never exceeds it: with a limit of 1000 and 900 bytes held, a piece of 100 still fits and one
    // of 101 fails the transfer.
    static size_t onBody(char* data, size_t size, size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const size_t bytes = size * count;
        if (transfer->response.body.size() + bytes > transfer->request.maxResponseBytes) {
            // libcurl reports the abort only as a general write error; the flag lets collectResult
            // name the real cause.
            transfer->tooLarge = true;
            return 0; // aborts the transfer
        }
        transfer->response.body.append(data, bytes);
        return bytes;
    }

    // Called once per header line, status lines and the closing blank line included. The data has
    // no terminating zero, so the string is built from its length.
    static size_t onHeader(char* data, size_t size, size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const size_t bytes = size * count;
        const std::string line(data, bytes);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (after a redirect or an interim 100): keep only its fields.
            transfer->response.headers.clear();
            return bytes;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            transfer->response.headers.emplace_back(AsciiText::trimmed(line.substr(0, colon)), AsciiText::trimmed(line.substr(colon + 1)));
        }
        return bytes;
    }
};

// Lowers both sides for the comparison but returns the value unchanged. When a field occurs
// several times, the later ones can be reached only through the list itself.
std::optional<std::string> HttpResponse::header(const std::string& name) const
{
    const std::string wanted = AsciiText::lowered(name);
    for (const auto& [field, value] : headers) {
        if (AsciiText::lowered(field) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

void HttpClient::initialiseLibrary()
{
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the set-up is done.
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

bool HttpClient::isAllowedURL(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return false;
    }
    const std::string scheme = AsciiText::lowered(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

bool HttpClient::isHttpsURL(const std::string& url)
{
    const size_t colon = url.find("://");
    return colon != std::string::npos && AsciiText::lowered(url.substr(0, colon)) == "https";
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), completions_(std::make_unique<SerialQueue>("HttpClient completions"))
{
    initialiseLibrary();
    multi_ = curl_multi_init();
    // Started last, since the loop uses the multi handle and the completion queue from its first
    // round.
    thread_ = std::thread([this] { loop(); });
}

// Sets the flag under the lock, then wakes the loop so that it need not sit out its poll. After
// the join nothing else touches the multi handle, and the loop has already queued a "cancelled"
// answer for each transfer it still held.
HttpClient::~HttpClient()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (thread_.joinable()) {
        thread_.join();
    }
    // Every completion handed to the queue runs before the queue goes away.
    completions_->sync([] {});
    completions_.reset();
    // Comes after the queue is gone: by then the transfers the queue held have cleaned up their
    // easy handles.
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpClient& HttpClient::shared()
{
    // Never deleted, so no destructor has to join the thread and run completions while the
    // process's other statics are being torn down.
    static HttpClient* client = new HttpClient();
    return *client;
}

// Builds a transfer ready to run, or returns null with the reason in failure.error. The error kind
// is filled in here only for the offline refusal; the callers supply one for the other refusals.
// An early return after the transfer exists frees its handle and list through the destructor.
std::unique_ptr<HttpClient::Transfer> HttpClient::prepare(const HttpRequest& request, HttpResponse& failure)
{
    if (!isAllowedURL(request.url)) {
        failure.error = "URL scheme not allowed: only http and https are fetched";
        return nullptr;
    }
    if (request.httpsOnly && !isHttpsURL(request.url)) {
        failure.error = "URL scheme not allowed: only https is fetched";
        return nullptr;
    }
    if (!OfflineSwitch::allowsURL(request.url)) {
        failure.error = OfflineSwitch::refusal(request.url);
        failure.errorKind = HttpResponse::ErrorKind::NetworkUnreachable;
        return nullptr;
    }
    auto transfer = std::make_unique<Transfer>();
    // The options below must point into this copy and not into the caller's request, which may be
    // gone before an asynchronous transfer ends.
    transfer->request = request;
    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
        failure.error = "could not create a transfer";
        return nullptr;
    }
    CURL* easy = transfer->easy;
    const HttpRequest& own = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, own.url.c_str());
    const char* protocols = own.httpsOnly ? "https" : "http,https";
    // The scheme check above sees just the first URL; these two options hold libcurl to the same
    // schemes there and on each redirect, so an httpsOnly request cannot be led to plain HTTP.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, own.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, own.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caInfoFile) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caInfoFile->c_str());
    }
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(own.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(own.connectTimeout.count()));
    // Lets libcurl refuse early when the server announces too large a length; onBody still counts
    // what arrives, for answers that announce none.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(own.maxResponseBytes));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    // The way back from an easy handle to its transfer when the loop reads a completion message.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    OfflineSwitch::restrictTransfer(easy);

    const std::string method = own.method.empty() ? "GET" : own.method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST sets its body even when empty, since libcurl would otherwise ask its read callback
    // for the data. The size is given explicitly because the body may hold zero bytes, and libcurl
    // does not copy the data.
    if (!own.body.empty() || method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, own.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(own.body.size()));
    }
    for (const auto& [name, value] : own.headers) {
        const std::string line = name + ": " + value;
        // A line break inside a name or value would end the field and start another one on the
        // wire, so the whole request is refused.
        if (line.find_first_of("\r\n") != std::string::npos) {
            failure.error = "header field holds a line break";
            return nullptr;
        }
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    if (transfer->headerList) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    }
    return transfer;
}

namespace {

// Fills in the outcome once libcurl is done. Status and final URL are read on failure too, as an
// answer may have begun before the transfer broke. An HTTP error such as 404 is still CURLE_OK
// here: error stays empty and the caller must look at the status.
void collectResult(CURL* easy, CURLcode code, bool tooLarge, const char* detail, const HttpRequest& request,
                   HttpResponse& response)
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        response.effectiveUrl = effective;
    }
    if (code == CURLE_OK) {
        return;
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        response.errorKind = HttpResponse::ErrorKind::TimedOut;
        break;
    case CURLE_COULDNT_CONNECT: {
        // libcurl has one code for all failed connections; the system's errno separates a missing
        // network from a host that refuses.
        long osError = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
        response.errorKind = osError == ENETUNREACH ? HttpResponse::ErrorKind::NetworkUnreachable
                                                    : HttpResponse::ErrorKind::CannotConnect;
        break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        response.errorKind = HttpResponse::ErrorKind::CannotConnect;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        response.errorKind = HttpResponse::ErrorKind::ConnectionLost;
        break;
    default:
        response.errorKind = HttpResponse::ErrorKind::Other;
        break;
    }
    // Two ways lead here: the announced length was over the limit, or onBody stopped after
    // counting too much. Both keep the kind Other from the switch.
    if (tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        response.error = "response larger than " + std::to_string(request.maxResponseBytes) + " bytes";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        response.error = request.httpsOnly ? "URL scheme not allowed: only https is fetched"
                                           : "URL scheme not allowed: only http and https are fetched";
    } else {
        // The general text comes first, then the detail libcurl wrote to the error buffer, if it
        // wrote any.
        response.error = curl_easy_strerror(code);
        if (detail && *detail) {
            response.error += std::string(": ") + detail;
        }
    }
}

} // namespace

// Blocks until the transfer ends, using its own easy handle apart from the multi handle, so
// callers on different threads do not wait for the loop or for one another. The main loop is
// refused because it would stand still for as long as the request's timeout.
HttpResponse HttpClient::perform(const HttpRequest& request)
{
    HttpResponse failure;
    if (MainLoop::onMainThread()) {
        PlatformLog::write("ERROR: HTTP request for " + request.url + " refused on the main loop");
        failure.error = "synchronous request on the main loop";
        failure.errorKind = HttpResponse::ErrorKind::Other;
        return failure;
    }
    auto transfer = prepare(request, failure);
    if (!transfer) {
        failure.errorKind = HttpResponse::ErrorKind::Other;
        return failure;
    }
    const CURLcode code = curl_easy_perform(transfer->easy);
    collectResult(transfer->easy, code, transfer->tooLarge, transfer->errorBuffer, transfer->request,
                  transfer->response);
    return std::move(transfer->response);
}

// Gives out an id even when the request is refused, and reports the refusal through the
// completion. The transfer is prepared before the lock is taken, which keeps the locked part
// short.
HttpClient::RequestId HttpClient::performAsync(HttpRequest request, Completion completion)
{
    HttpResponse failure;
    auto transfer = prepare(request, failure);
    RequestId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // Tested under the same lock as the push: the loop takes the list and the flag together,
        // so a transfer accepted here is still seen by the loop's last round.
        if (transfer && !stopping_) {
            transfer->id = id;
            transfer->completion = std::move(completion);
            incoming_.push_back(std::move(transfer));
        } else if (transfer) {
            failure.error = "cancelled";
            failure.errorKind = HttpResponse::ErrorKind::Cancelled;
        }
    }
    // A set error means the request was not handed to the loop; in that case the completion was
    // not moved away above and is still there to be called.
    if (!failure.error.empty()) {
        if (failure.errorKind == HttpResponse::ErrorKind::None) {
            failure.errorKind = HttpResponse::ErrorKind::Other;
        }
        completions_->async([completion = std::move(completion), failure = std::move(failure)]() mutable {
            if (completion) {
                completion(std::move(failure));
            }
        });
        return id;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    return id;
}

// Only notes the id, because the multi handle belongs to the loop's thread. If the transfer
// finishes first, the id is no longer found and the completion keeps its real result.
void HttpClient::cancel(RequestId id)
{
    {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(id);
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Takes a transfer that is already off the multi handle, as its easy handle may be cleaned up on
// the queue's thread. Shared ownership makes the closure copyable, which a captured unique_ptr
// would prevent.
void HttpClient::finish(std::unique_ptr<Transfer> transfer, HttpResponse response)
{
    std::shared_ptr<Transfer> owned(std::move(transfer));
    completions_->async([owned, response = std::move(response)]() mutable {
        if (owned->completion) {
            owned->completion(std::move(response));
        }
    });
}

// Each round takes over new work, applies cancellations, lets libcurl progress, delivers what is
// done and then sleeps. The map of active transfers is local to this thread and needs no lock.
void HttpClient::loop()
{
    auto* multi = static_cast<CURLM*>(multi_);
    std::unordered_map<RequestId, std::unique_ptr<Transfer>> active;
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> added;
        std::vector<RequestId> cancelled;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            // Swapping empties the shared lists at once, so the lock is not held during any
            // libcurl call.
            added.swap(incoming_);
            cancelled.swap(cancelled_);
            stopping = stopping_;
        }
        // Additions come before cancellations, so a request started and cancelled between two
        // rounds is found below and gets its answer.
        for (auto& transfer : added) {
            const RequestId id = transfer->id;
            curl_multi_add_handle(multi, transfer->easy);
            active.emplace(id, std::move(transfer));
        }
        // Stopping cancels everything active, including what was just added. An id the caller had
        // cancelled too is then listed twice; its second lookup finds nothing and is skipped, so
        // the completion still runs once.
        if (stopping) {
            for (const auto& entry : active) {
                cancelled.push_back(entry.first);
            }
        }
        for (RequestId id : cancelled) {
            auto found = active.find(id);
            if (found == active.end()) {
                continue;
            }
            curl_multi_remove_handle(multi, found->second->easy);
            HttpResponse response;
            response.error = "cancelled";
            response.errorKind = HttpResponse::ErrorKind::Cancelled;
            finish(std::move(found->second), std::move(response));
            active.erase(found);
        }
        if (stopping) {
            return;
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // Both values are copied out first, because removing the handle invalidates the
            // message.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            Transfer* raw = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
            curl_multi_remove_handle(multi, easy);
            if (!raw) {
                continue;
            }
            auto found = active.find(raw->id);
            if (found == active.end()) {
                continue;
            }
            // raw stays valid until the map entry is handed to finish, so the response and the
            // details are taken from it before that.
            HttpResponse response = std::move(raw->response);
            collectResult(easy, code, raw->tooLarge, raw->errorBuffer, raw->request, response);
            finish(std::move(found->second), std::move(response));
            active.erase(found);
        }
        // Sleeps until a socket is ready, a libcurl timer is due, a wakeup arrives or a second has
        // passed. A wakeup sent before the poll begins is not lost: it makes this poll return at
        // once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

} // namespace platform
