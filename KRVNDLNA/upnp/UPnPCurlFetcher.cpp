/*
 * Performs one blocking HTTP exchange per perform() call on a libcurl handle borrowed from a small
 * pool. The callbacks collect the answer into a Transfer on the caller's stack, and
 * UPnPHttpMessage::parse() then reads the collected head. A unique_ptr's deleter returns the
 * handle on every path once it was taken. Calls share only the pool, under poolMutex_, and the
 * constant limits, so several threads can be in perform() at once, each with its own handle.
 */
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "KRVNDLNA/upnp/UPnPText.h"
#include "platform/OfflineSwitch.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

namespace {

// The state that the callbacks of one transfer share through their user pointer. abort must be set
// before the transfer runs, as onProgress() reads through it unchecked.
struct Transfer {
    std::string body;
    std::vector<std::string> headerLines;
    size_t maxBody = 0;
    bool tooLarge = false;
    const std::atomic<bool>* abort = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Checked before appending, so the body never grows past maxBody. With a bound of 100, 60 + 40
    // bytes are kept and 60 + 41 end the transfer. tooLarge tells perform() why, since libcurl
    // itself reports just a write error.
    if (transfer->body.size() + bytes > transfer->maxBody) {
        transfer->tooLarge = true;
        return 0; // ends the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl hands over one header line per call, the status line and the closing empty line
// included. The full byte count is returned even for a line that is not kept, because any other
// count would fail the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) transfer->headerLines.clear(); // a new answer (after 100 Continue)
    // The empty line is left out, as perform() adds its own. Past 200 lines further ones are
    // ignored, which bounds the memory a long head can take.
    if (!line.empty() && transfer->headerLines.size() < 200) transfer->headerLines.push_back(std::move(line));
    return bytes;
}

// A nonzero return makes libcurl end the transfer. It calls this also while no data moves, so
// setting abort ends a stalled exchange too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->abort->load() ? 1 : 0;
}

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "http://host:port" of an absolute URL: the connections a transfer handle keeps are to it.
std::string originOf(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // The search starts behind the scheme's own slashes: for "http" the colon is at 4 and the
    // search begins at 7. Without a path find() gives npos and the whole URL is the origin.
    return url.substr(0, url.find('/', scheme + 3));
}

} // namespace

UPnPCurlFetcher::UPnPCurlFetcher() : UPnPCurlFetcher(Limits{}) {}

UPnPCurlFetcher::UPnPCurlFetcher(Limits limits) : limits_(limits)
{
    initialiseCurl();
}

// A handle still lent out would come back to a destroyed pool, so no perform() may be running any
// more.
UPnPCurlFetcher::~UPnPCurlFetcher()
{
    for (const auto& idle : idleHandles_) curl_easy_cleanup(idle.handle);
}

// The handle leaves the pool and belongs to the caller until giveBack(); null means libcurl could
// not create one. Expired handles are only gathered under the lock and cleaned up after it, so
// that closing their connections does not hold up other threads.
CURL* UPnPCurlFetcher::takeHandle(const std::string& origin)
{
    std::vector<CURL*> expired;
    CURL* handle = nullptr;
    {
        std::lock_guard lock(poolMutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(idleHandles_, [&](const IdleHandle& idle) {
            if (now - idle.since < kIdleHandleLifetime) return false;
            expired.push_back(idle.handle);
            return true;
        });
        // The handle that last spoke to this device holds the connection to reuse; else the
        // most recently used one.
        auto chosen = std::find_if(idleHandles_.rbegin(), idleHandles_.rend(),
                                   [&](const IdleHandle& idle) { return idle.origin == origin; });
        if (chosen == idleHandles_.rend() && !idleHandles_.empty()) chosen = idleHandles_.rbegin();
        if (chosen != idleHandles_.rend()) {
            handle = chosen->handle;
            // erase() needs a forward iterator, and base() of a reverse iterator points one
            // element further on. For the element at index 2, chosen.base() is index 3 and
            // std::next(chosen).base() is index 2.
            idleHandles_.erase(std::next(chosen).base());
        }
    }
    for (CURL* old : expired) curl_easy_cleanup(old);
    return handle ? handle : curl_easy_init();
}

void UPnPCurlFetcher::giveBack(CURL* handle, const std::string& origin)
{
    // Its options point into the finished request: they go, its open connections stay.
    curl_easy_reset(handle);
    CURL* surplus = nullptr;
    {
        std::lock_guard lock(poolMutex_);
        // Appending under the lock keeps the list ordered from longest idle to most recently used.
        // takeHandle() relies on that when it searches from the back, and so does the removal of
        // the front element when a fifth handle arrives.
        idleHandles_.push_back({handle, origin, std::chrono::steady_clock::now()});
        if (idleHandles_.size() > kMaxIdleHandles) {
            surplus = idleHandles_.front().handle;
            idleHandles_.erase(idleHandles_.begin());
        }
    }
    if (surplus) curl_easy_cleanup(surplus);
}

UPnPHttpFetcher::Result UPnPCurlFetcher::perform(const Request& request, const std::atomic<bool>& abort)
{
    Result result;
    // Refused before a handle is taken; the result keeps its default NPT_FAILURE.
    if (!platform::OfflineSwitch::allowsURL(request.url)) {
        result.error = platform::OfflineSwitch::refusal(request.url);
        return result;
    }
    // Transfers run on pooled handles, so that requests to a device (a renderer is polled
    // several times a second) go over one kept-alive connection instead of a new one each.
    const std::string origin = originOf(request.url);
    CURL* pooled = takeHandle(origin);
    if (!pooled) {
        result.error = "cannot create a transfer";
        return result;
    }
    auto release = [this, &origin](CURL* handle) { giveBack(handle, origin); };
    // The deleter refers to origin, which therefore has to be declared earlier and outlive it.
    std::unique_ptr<CURL, decltype(release)> curl(pooled, release);
    Transfer transfer;
    transfer.maxBody = limits_.maxBodyBytes;
    transfer.abort = &abort;

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    platform::OfflineSwitch::restrictTransfer(handle);
    // Keeps libcurl from using signals for its timeouts, which does not work with transfers on
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The asterisk matches every host, so proxy settings from the environment are ignored.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(kConnectionMaxIdle.count()));
    // The first option passes over kept connections, the second closes the new one after the
    // exchange. Both are needed for a connection that serves this request alone.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, request.freshConnection ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, request.freshConnection ? 1L : 0L);
    // A request may ask for shorter bounds than the fetcher's, never for longer ones.
    const auto bound = [this](std::chrono::milliseconds asked) {
        return asked.count() > 0 ? std::min(asked, limits_.timeout) : limits_.timeout;
    };
    const std::chrono::milliseconds timeout = bound(request.timeout);
    // Connecting never gets longer than the whole exchange: with limits of 60 s, a request asking
    // for 8000 ms to connect and 5000 ms in all gets 5000 ms for both.
    const std::chrono::milliseconds connectTimeout = std::min(bound(request.connectTimeout), timeout);
    // Rounded up to whole seconds, so 1500 ms gives (1500 + 999) / 1000 = 2. At least 1, because
    // zero would switch the low-speed check off.
    const long seconds = static_cast<long>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    // Devices answer small documents on the local network: the whole exchange gets the
    // same bound as the connection, which also bounds every read.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    // Refuses an answer by its announced length before the body is read; onBody() bounds one that
    // announces none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default, and without them abort would go unnoticed.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    const std::string method = UPnPText::upper(request.method);
    if (method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps only this pointer, so the request's body must stay unchanged until the
        // transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        // This replaces only the method word, spelled as the caller gave it. A body, if there is
        // one, is still sent the way a POST sends it.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    // A name with nothing after the colon removes a header libcurl would add itself. Without this
    // one a larger POST could first wait for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers.headers()) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // libcurl does not copy the list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(handle);
    char* localIp = nullptr;
    // The string belongs to the handle, so it is copied before the handle goes back. It is read
    // ahead of the error check, so a failed exchange can report the address too.
    if (curl_easy_getinfo(handle, CURLINFO_LOCAL_IP, &localIp) == CURLE_OK && localIp) result.localAddress = localIp;

    if (code != CURLE_OK) {
        result.result = code == CURLE_OPERATION_TIMEDOUT ? NPT_ERROR_TIMEOUT : NPT_FAILURE;
        result.error = transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED
                           ? "answer larger than " + std::to_string(limits_.maxBodyBytes) + " bytes"
                           : curl_easy_strerror(code);
        return result;
    }
    std::string head;
    for (size_t i = 0; i < transfer.headerLines.size(); ++i) {
        // A stray line without a colon is skipped rather than failing the whole answer.
        if (i == 0 || transfer.headerLines[i].find(':') != std::string::npos) head += transfer.headerLines[i] + "\r\n";
    }
    // The added empty line closes the head, so parse() finds no body; the collected one is moved
    // in afterwards.
    auto response = UPnPHttpMessage::parse(head + "\r\n");
    if (!response || response->isRequest()) {
        result.error = "unreadable answer head";
        return result;
    }
    response->setBody(std::move(transfer.body));
    // Success means that an answer was read, whatever its status: a 404 or 500 arrives here too,
    // and the caller has to look at the status.
    result.result = NPT_SUCCESS;
    result.hasResponse = true;
    result.response = std::move(*response);
    return result;
}
