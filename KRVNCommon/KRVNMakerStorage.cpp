/*
 * Builds the URL of a stored document and fetches it asynchronously. urlForObject picks the base
 * address and joins the name and query; fetchObject passes that URL through an https check before
 * handing a bounded request to the HTTP client. The outcome reaches the caller as a Result, also
 * when the URL is refused.
 */
#include "KRVNCommon/KRVNMakerStorage.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/UserDefaults.h"

KRVNMakerStorage::KRVNMakerStorage() : KRVNMakerStorage(Options{}) {}

KRVNMakerStorage::KRVNMakerStorage(Options options) : options_(std::move(options)) {}

std::string KRVNMakerStorage::urlForObject(const std::string& name, const std::string& query) const
{
    // An empty base, whether given or read from the setting, falls back to the built-in default.
    std::string base = options_.baseURL.value_or(platform::UserDefaults::standardUserDefaults().stringForKey(
        options_.sibling ? kSiblingBaseURLSetting : kBaseURLSetting));
    if (base.empty()) base = options_.sibling ? kDefaultSiblingBaseURL : kDefaultBaseURL;
    if (!base.ends_with('/')) base += '/';
    std::string url = base + name;
    if (!query.empty()) url += (query.front() == '?' ? "" : "?") + query;
    return url;
}

void KRVNMakerStorage::fetchObject(const std::string& name, Completion completion, const std::string& query) const
{
    const std::string url = urlForObject(name, query);
    // A refused URL completes on the calling thread, before fetchObject returns.
    if (!url.starts_with("https://")) {
        KRVNLog(this, "ERROR: the maker's storage is reached over HTTPS only; {} is not fetched", url);
        if (completion) completion(Result{std::nullopt, 0, "not an https URL"});
        return;
    }
    platform::HttpRequest request;
    request.url = url;
    request.timeout = options_.timeout;
    request.maxResponseBytes = options_.maxBytes;
    request.httpsOnly = true; // no redirect leads to a plain-HTTP request
    if (options_.ignoreCaches) request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    auto& http = options_.http ? *options_.http : platform::HttpClient::shared();
    http.performAsync(request, [completion](platform::HttpResponse response) {
        Result result;
        result.status = response.status;
        result.error = response.error;
        // A failed answer keeps its status and error but carries no body.
        if (response.ok()) result.body = std::move(response.body);
        if (completion) completion(std::move(result));
    });
}
