/*
 * Follows a URL through its redirects and records each one, then reports the final answer's status
 * and headers and, if the caller wants it, a bounded part of its body. One blocking libcurl
 * transfer does the work; its callbacks share a collector on the caller's stack. The header
 * callback decides at each blank line whether the answer was interim, a redirect or the final one.
 * Callbacks may end the transfer on purpose, so the code after it must tell those endings from
 * real failures.
 */
#include "platform/HttpRedirectProbe.h"
#include "platform/AsciiText.h"

#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/OfflineSwitch.h"
#include "platform/PlatformLog.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

// The statuses that send a client to another address; 300 and 304 are left out, so such an answer
// counts as final.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one transfer collect.
struct Probe {
    const HttpRedirectProbe::Request* request = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    CURL* easy = nullptr;
    HttpRedirectProbe::Result result;
    // The answer whose header is being read.
    int status = 0;
    HttpRedirectProbe::Headers headers;
    bool finalSeen = false;   // the final answer's header is complete
    bool stoppedAtHeader = false;
    bool loading = false;

    // The name must be given in lower case, as only the received field is lowered. A missing field
    // and an empty one both give "".
    std::string fieldOf(const std::string& name) const
    {
        for (const auto& [field, value] : headers)
            if (AsciiText::lowered(field) == name) return value;
        return "";
    }

    // During the header callback libcurl has not yet moved on to the redirect's target, so this is
    // the address that sent the current answer.
    std::string currentURL() const
    {
        char* url = nullptr;
        return curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url ? url : "";
    }

    // The header of one answer is complete.
    bool headerDone()
    {
        if (status < 200) return true; // an interim answer ("100 Continue")
        // A redirect status without a usable Location leads nowhere, so it is treated as the final
        // answer.
        const std::string location = fieldOf("location");
        if (isRedirectStatus(status) && !location.empty()) {
            result.redirects.push_back({currentURL(), "GET", status, location});
            return true;
        }
        finalSeen = true;
        result.status = status;
        result.headers = headers;
        result.finalUrl = currentURL();
        // Without a loadBody function the answer is no, and the probe ends at the header. The
        // function sees status and headers first, so it can choose by content type, for example.
        loading = request->loadBody && request->loadBody(status, headers);
        if (!loading) {
            stoppedAtHeader = true;
            return false; // ends the transfer before any body byte
        }
        return true;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* context)
    {
        auto* probe = static_cast<Probe*>(context);
        const size_t bytes = size * count;
        const std::string line(data, bytes);
        if (line.rfind("HTTP/", 0) == 0) {
            probe->headers.clear();
            const size_t space = line.find(' ');
            // In "HTTP/1.1 302 Found" the first space is at index 8, so the number is read from
            // index 9 and gives 302. Without a space the status is 0, which headerDone passes over
            // like an interim answer.
            probe->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            return bytes;
        }
        // The blank line closes a header. Returning 0 instead of the length makes libcurl stop
        // with a write error, which run recognises by stoppedAtHeader.
        if (AsciiText::trimmed(line).empty()) return probe->headerDone() ? bytes : 0;
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0)
            probe->headers.emplace_back(AsciiText::trimmed(line.substr(0, colon)), AsciiText::trimmed(line.substr(colon + 1)));
        return bytes;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* context)
    {
        auto* probe = static_cast<Probe*>(context);
        const size_t bytes = size * count;
        // Bodies of redirect answers are skipped; only a loaded final answer is kept.
        if (!probe->finalSeen) return bytes;
        auto& body = probe->result.body;
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
        // bytes held, room is 10: a piece of 20 adds 10, sets bodyCut and ends the transfer, while
        // a piece of exactly 10 fills the body without a cut.
        const size_t room = probe->request->maxBodyBytes - std::min(body.size(), probe->request->maxBodyBytes);
        body.append(data, std::min(room, bytes));
        if (bytes > room) {
            probe->result.bodyCut = true;
            return 0;
        }
        return bytes;
    }

    // libcurl calls this regularly, also while no data flows, so a stalled transfer can be
    // cancelled. A nonzero answer aborts it; a null flag means it cannot be cancelled.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* probe = static_cast<Probe*>(context);
        return probe->cancelled && probe->cancelled->load() ? 1 : 0;
    }
};

} // namespace

// The optional present flag tells a missing field from one sent with an empty value, since both
// return "".
std::string HttpRedirectProbe::Result::header(const std::string& name, bool* present) const
{
    const std::string wanted = AsciiText::lowered(name);
    for (const auto& [field, value] : headers) {
        if (AsciiText::lowered(field) == wanted) {
            if (present) *present = true;
            return value;
        }
    }
    if (present) *present = false;
    return "";
}

// Runs on the calling thread until the transfer ends; the request and the cancel flag must live
// that long, because the callbacks read them through pointers. Refusals come back as a result with
// only the error set.
HttpRedirectProbe::Result HttpRedirectProbe::run(const Request& request, const std::atomic<bool>* cancelled)
{
    Result failed;
    if (MainLoop::onMainThread()) {
        PlatformLog::write("ERROR: redirect probe of " + request.url + " refused on the main loop");
        failed.error = "refused on the main loop";
        return failed;
    }
    if (!HttpClient::isAllowedURL(request.url)) {
        failed.error = "URL scheme not allowed: only http and https are fetched";
        return failed;
    }
    if (!OfflineSwitch::allowsURL(request.url)) {
        failed.error = OfflineSwitch::refusal(request.url);
        return failed;
    }
    HttpClient::initialiseLibrary();
    CURL* easy = curl_easy_init();
    if (!easy) {
        failed.error = "could not create a transfer";
        return failed;
    }
    Probe probe;
    probe.request = &request;
    probe.cancelled = cancelled;
    probe.easy = easy;

    curl_slist* fields = nullptr;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        if (line.find_first_of("\r\n") != std::string::npos) {
            // The list and the handle are plain libcurl pointers here, so this early return must
            // free both itself.
            curl_slist_free_all(fields);
            curl_easy_cleanup(easy);
            failed.error = "header field holds a line break";
            return failed;
        }
        fields = curl_slist_append(fields, line.c_str());
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // Going over the limit is an error, but the redirects seen so far are kept: with a limit of 2,
    // the third redirect answer is recorded before libcurl gives up.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (!request.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.c_str());
    if (fields) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    OfflineSwitch::restrictTransfer(easy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Probe::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Probe::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &probe);
    // libcurl leaves progress reporting off by default; without this line onProgress would not run
    // and cancelling would have no effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Probe::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &probe);

    const CURLcode code = curl_easy_perform(easy);
    Result result = std::move(probe.result);
    // A write error is expected when a callback stopped the transfer itself. bodyCut is read from
    // result because the probe's own copy has just been moved away.
    const bool endedOnPurpose = code == CURLE_WRITE_ERROR && (probe.stoppedAtHeader || result.bodyCut);
    if (code != CURLE_OK && !endedOnPurpose) {
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            result.error = "cancelled";
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            result.error = "URL scheme not allowed: only http and https are fetched";
        } else {
            result.error = curl_easy_strerror(code);
            if (errorBuffer[0]) result.error += std::string(": ") + errorBuffer;
        }
        // Clears a status already noted when the transfer broke later, for example while the body
        // was loading, so a failed probe does not look answered.
        result.status = 0;
    } else if (!probe.finalSeen) {
        result.error = "no answer";
    }
    // Freed only now, since libcurl uses the list during the transfer without copying it.
    curl_slist_free_all(fields);
    curl_easy_cleanup(easy);
    return result;
}

} // namespace platform
