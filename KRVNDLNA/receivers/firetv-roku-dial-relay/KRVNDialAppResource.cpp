/*
 * Builds and sends the HTTP requests of DIAL and turns the client's responses into plain answers.
 * A caller first has the announced Application-URL checked, then joins the application name to it,
 * then sends to the result, waiting or not. Nothing is kept between calls, and the sending methods
 * do not repeat the URL check, so that order is the caller's to keep.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

namespace {

// Both ways of sending build their request here, so the same limits hold for each.
platform::HttpRequest makeRequest(const std::string& url, const std::string& method)
{
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = KRVNDialAppResource::kRequestTimeLimit;
    request.connectTimeout = KRVNDialAppResource::kConnectTimeLimit;
    request.maxResponseBytes = KRVNDialAppResource::kMaxAnswerBytes;
    request.followRedirects = false;
    return request;
}

KRVNDialAppResource::Answer answerOf(const platform::HttpResponse& response)
{
    KRVNDialAppResource::Answer answer;
    answer.transportError = !response.ok();
    answer.status = response.status;
    answer.body = response.body;
    answer.error = response.error;
    // A failed request always carries some text, so a log line about it is never blank.
    if (answer.transportError && answer.error.empty()) answer.error = "no answer";
    return answer;
}

} // namespace

std::optional<std::string> KRVNDialAppResource::checkedApplicationURL(const std::optional<std::string>& applicationURL,
                                                                      const std::optional<std::string>& descriptionLocation)
{
    if (!applicationURL || applicationURL->empty()) return std::nullopt;
    const auto application = UPnPUrl::parse(*applicationURL);
    const auto location = descriptionLocation ? UPnPUrl::parse(*descriptionLocation) : std::nullopt;
    // Only the hosts are compared, ignoring case, so the application may be served on another port
    // than the description. A missing or unparsable description URL fails the check too, as there
    // is then no host to compare with.
    if (application && application->isHttp() && application->isValid() && location && location->isValid() &&
        UPnPText::iequals(application->host(), location->host())) {
        return *applicationURL;
    }
    KRVNLog(KRVNLogClass<KRVNDialAppResource>(),
            "WARNING: ignoring DIAL Application-URL {}: not an http URL on the address of {}", *applicationURL,
            descriptionLocation.value_or("(no description URL)"));
    return std::nullopt;
}

std::string KRVNDialAppResource::resourceURL(const std::string& applicationURL, const std::string& applicationName)
{
    // An Application-URL ending in "/apps" and one ending in "/apps/" both give "/apps/Name". An
    // empty one gives the bare name, without a slash.
    if (!applicationURL.empty() && applicationURL.back() != '/') return applicationURL + "/" + applicationName;
    return applicationURL + applicationName;
}

void KRVNDialAppResource::send(const std::string& url, const std::string& method, Completion completion)
{
    platform::HttpClient::shared().performAsync(makeRequest(url, method),
                                                [completion = std::move(completion)](platform::HttpResponse response) {
                                                    completion(answerOf(response));
                                                });
}

KRVNDialAppResource::Answer KRVNDialAppResource::sendAndWait(const std::string& url, const std::string& method)
{
    // Waiting here could stall the main loop for as long as the request time limit. The refusal
    // has status 0 and transportError set, so callers handle it like a device that did not answer.
    if (platform::MainLoop::onMainThread()) {
        KRVNLog(KRVNLogClass<KRVNDialAppResource>(), "ERROR: DIAL {} {} asked for on the main loop; not sent", method,
                url);
        Answer refused;
        refused.transportError = true;
        refused.error = "not sent on the main loop";
        return refused;
    }
    return answerOf(platform::HttpClient::shared().perform(makeRequest(url, method)));
}

std::string KRVNDialAppResource::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "unknown";
    }
}
