/*
 * Wraps remote URLs into local ones, turns them back, and rewrites HLS playlists so that a player
 * asks this program's server for what they name. Encoding puts the remote URL as Base64 in the
 * query and records it in a process-wide registry under one mutex. Decoding reads the query, and
 * isWrappedURL() then looks in the registry, so a URL must have been wrapped before a proxy
 * request fetches it. Rewriting a playlist wraps the URIs in it, which is what lets the player's
 * following requests pass that check.
 */
#include "KRVNDLNA/server/HLSm3u8Proxy.h"

#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNURLResolver.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// State shared by all callers, guarded by mutex. The counts in wrapped add up to the size of
// order, so a URL is in the map exactly as long as it is queued at least once.
struct Registry {
    std::mutex mutex;
    // Only compared, never followed; it tells whose provider is installed.
    const void* serverURLOwner = nullptr;
    std::function<std::optional<std::string>()> serverURL;
    // Remote URLs wrapped so far, oldest first, with how often each is queued.
    std::deque<std::string> order;
    std::unordered_map<std::string, size_t> wrapped;
};

Registry& registry()
{
    // Allocated once and never deleted, so it stays usable for threads and destructors that still
    // run while the program exits.
    static Registry* instance = new Registry();
    return *instance;
}

void remember(const std::string& remoteURL)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A URL wrapped again moves to the young end, so what is in use is not forgotten.
    r.order.push_back(remoteURL);
    // With a limit of 3, wrapping A, B, A, C queues four entries. The oldest A is dropped, but its
    // count only falls from 2 to 1, so A is still known; wrapping D next forgets B.
    ++r.wrapped[remoteURL];
    while (r.order.size() > HLSm3u8Proxy::kMaxRemembered) {
        auto it = r.wrapped.find(r.order.front());
        if (it != r.wrapped.end() && --it->second == 0) {
            r.wrapped.erase(it);
        }
        r.order.pop_front();
    }
}

bool isPathCharacter(unsigned char c)
{
    // The percent sign counts as allowed, so an escape already in a name is not escaped a second
    // time.
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@%").find(static_cast<char>(c)) != std::string::npos;
}

// Turns %XX escapes into bytes and leaves malformed ones as they are. A plus sign stays a plus,
// since it is a Base64 digit and not a blank here.
std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both characters were found to be hex digits, so stoi cannot throw.
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One URI attribute of a tag line: the letters URI in any case, any number of blanks, "=",
// any number of blanks, and a value in double quotes, which ends at the next double quote.
struct URIAttribute {
    // In the line #T:URI="x",B begin is 3, valueBegin 8, valueEnd 9 and end 10.
    size_t begin;      // the letters URI
    size_t end;        // just after the closing quote
    size_t valueBegin; // just after the opening quote
    size_t valueEnd;   // the closing quote
};

size_t findURILetters(std::string_view line, size_t from)
{
    for (size_t at = from; at + 3 <= line.size(); ++at) {
        if ((line[at] == 'U' || line[at] == 'u') && (line[at + 1] == 'R' || line[at + 1] == 'r') &&
            (line[at + 2] == 'I' || line[at + 2] == 'i')) {
            return at;
        }
    }
    return std::string_view::npos;
}

size_t skipBlanks(std::string_view line, size_t at)
{
    while (at < line.size() && line[at] == ' ') {
        ++at;
    }
    return at;
}

// The URI attributes of a line, left to right and without overlap, in one pass over it: a
// playlist line may be megabytes long (a pattern matcher that backtracks recursively runs
// out of stack on a quoted value of some 50,000 characters).
std::vector<URIAttribute> uriAttributesOf(std::string_view line)
{
    // Each search starts behind the last match or one character after letters that led to no
    // attribute, so the scan moves forward and ends.
    std::vector<URIAttribute> found;
    size_t from = 0;
    for (size_t letters = findURILetters(line, from); letters != std::string_view::npos;
         letters = findURILetters(line, from)) {
        size_t at = skipBlanks(line, letters + 3);
        if (at < line.size() && line[at] == '=') {
            at = skipBlanks(line, at + 1);
            if (at < line.size() && line[at] == '"') {
                const size_t close = line.find('"', at + 1);
                if (close == std::string_view::npos) {
                    break; // no later attribute can be closed either
                }
                found.push_back({letters, close + 1, at + 1, close});
                from = close + 1;
                continue;
            }
        }
        // No "=" or no opening quote followed these letters; the search goes on just behind the
        // first of them.
        from = letters + 1;
    }
    return found;
}

} // namespace

// Installing a provider replaces the one before it, whoever owned that.
void HLSm3u8Proxy::setServerURLProvider(const void* owner, std::function<std::optional<std::string>()> provider)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.serverURLOwner = owner;
    r.serverURL = std::move(provider);
}

void HLSm3u8Proxy::removeServerURLProvider(const void* owner)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A server that has already been replaced must not take away its successor's provider, hence
    // the comparison of owners.
    if (r.serverURLOwner == owner) {
        r.serverURLOwner = nullptr;
        r.serverURL = nullptr;
    }
}

std::optional<std::string> HLSm3u8Proxy::defaultServerURL()
{
    Registry& r = registry();
    // Asked under the lock, so a server that removes itself is never called afterwards.
    std::lock_guard lock(r.mutex);
    // The provider runs with the mutex held, so it must not call back into functions here that
    // lock the registry: the mutex is not recursive and the thread would block itself.
    return r.serverURL ? r.serverURL() : std::nullopt;
}

// Makes a readable last path segment for the wrapped URL: "/v/Seg 1.TS?x=1" becomes "seg%201.ts".
// Lower case does no harm, because the exact URL travels in the query; the name mainly keeps the
// file extension.
std::string HLSm3u8Proxy::nameForRemoteURL(const std::string& url)
{
    std::string rest = url;
    if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
        const size_t path = rest.find_first_of("/?#");
        // After the host only a path can give a name. When a query or fragment follows directly,
        // or nothing does, the name is empty and the default below is used.
        rest = path == std::string::npos || rest[path] != '/' ? std::string() : rest.substr(path);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string name;
    size_t end = rest.size();
    // Slashes at the end are passed over, so "/a/b/" is named "b".
    while (end > 0 && rest[end - 1] == '/') {
        --end;
    }
    const size_t start = rest.rfind('/', end == 0 ? 0 : end - 1);
    name = rest.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    if (name.empty()) {
        return "data.ts";
    }
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (isPathCharacter(u)) {
            out.push_back(static_cast<char>(std::tolower(u)));
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

std::optional<std::string> HLSm3u8Proxy::encodeToLocalURL(const std::string& url, bool checkforProxy)
{
    // The lock is released again when defaultServerURL() returns, which the call below needs, as
    // it takes the same mutex in remember().
    const auto server = defaultServerURL();
    if (!server) {
        KRVNLog(KRVNLogClass<HLSm3u8Proxy>(), "ERROR: no server URL to wrap {} with", url);
        return std::nullopt;
    }
    return encodeToLocalURL(url, checkforProxy, *server);
}

std::string HLSm3u8Proxy::encodeToLocalURL(const std::string& url, bool, const std::string& serverURL)
{
    // The marker is tested first, so the blocking network probe runs only for URLs that carry it.
    // A URL returned as it is does not enter the registry.
    if (url.find(kNoProxyMarker) != std::string::npos && providesCORS(url)) {
        return url;
    }
    std::string base = serverURL;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    // Recorded before the wrapped URL is handed out, so that a request for it finds the entry.
    remember(url);
    return base + "/hlswrapper/" + nameForRemoteURL(url) + "?src=" +
           KRVNBase64::encode(reinterpret_cast<const uint8_t*>(url.data()), url.size());
}

std::optional<std::string> HLSm3u8Proxy::decodeTORemoteURL(const std::string& wrappedURL)
{
    const size_t question = wrappedURL.find('?');
    std::optional<std::string> value;
    if (question != std::string::npos) {
        std::string query = wrappedURL.substr(question + 1);
        query = query.substr(0, query.find('#'));
        // Only the first query item is read, and its name is not looked at.
        const std::string item = query.substr(0, query.find('&'));
        // Split at the first equals sign, so Base64 padding stays in the value: "src=QQ==" gives
        // "QQ==".
        if (const size_t equals = item.find('='); equals != std::string::npos && equals + 1 < item.size()) {
            value = percentDecode(item.substr(equals + 1));
        }
    }
    if (!value) {
        KRVNLog(KRVNLogClass<HLSm3u8Proxy>(), "We should not get here");
        return std::nullopt;
    }
    const auto bytes = KRVNBase64::decode(*value);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    std::string remote(bytes->begin(), bytes->end());
    // The length 4 is needed because the list begins with a NUL, at which a plain C string would
    // end. A URL with a NUL, line break or space is refused, as these have no place in a request
    // line.
    if (remote.find_first_of(std::string("\0\r\n ", 4)) != std::string::npos) {
        return std::nullopt;
    }
    return remote;
}

bool HLSm3u8Proxy::isWrappedURL(const std::string& remoteURL)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The text must match exactly; another spelling of the same address is not found, nor is one
    // that has been pushed out of the queue.
    return r.wrapped.count(remoteURL) != 0;
}

bool HLSm3u8Proxy::providesCORS(const std::string& url)
{
    // The probe waits for the network, so on the main thread the answer is no without asking, and
    // the URL is wrapped.
    if (!platform::HttpClient::isAllowedURL(url) || platform::MainLoop::onMainThread()) {
        return false;
    }
    platform::HttpRequest request;
    request.method = "OPTIONS";
    request.url = url;
    request.headers = {{"Origin", kProbeOrigin}, {"Access-Control-Request-Method", "GET"}};
    request.timeout = kProbeTimeout;
    request.connectTimeout = kProbeTimeout;
    request.maxResponseBytes = 64 * 1024;
    // The answer must come from the URL itself, since a redirect's target may allow something
    // else.
    request.followRedirects = false;
    const platform::HttpResponse response = platform::HttpClient::shared().perform(request);
    // Just the wildcard counts; a header that names a particular origin does not.
    return response.ok() && response.header("Access-Control-Allow-Origin").value_or("") == "*";
}

// Goes through the playlist line by line. Tag lines keep their text apart from URI attributes,
// other lines are taken as URIs and wrapped whole, and each line kept ends in a single newline.
std::string HLSm3u8Proxy::rewritePlaylist(const std::string& text, const std::string& playlistURL,
                                          const std::string& serverURL)
{
    std::string out;
    size_t start = 0;
    // The start passes the size after the last line, which ends the loop. A text ending in a
    // newline gives one more, empty line, and that is dropped as blank.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue; // blank lines are dropped
        }
        line = line.substr(first);
        if (line[0] == '#') {
            // The first attribute's value, wrapped, replaces every URI attribute of the line.
            const std::vector<URIAttribute> attributes = uriAttributesOf(line);
            if (!attributes.empty()) {
                const URIAttribute& firstAttribute = attributes.front();
                const std::string value =
                    line.substr(firstAttribute.valueBegin, firstAttribute.valueEnd - firstAttribute.valueBegin);
                const auto resolved = KRVNURLResolver::resolve(playlistURL, value);
                // The tag line stays as it was, unlike a plain URI line, which is left out when it
                // cannot be resolved.
                if (!resolved) {
                    KRVNLog(KRVNLogClass<HLSm3u8Proxy>(), "WARNING: the URI {} of a playlist line cannot be resolved",
                            value);
                } else {
                    const std::string replacement =
                        "URI=\"" + encodeToLocalURL(*resolved, false, serverURL) + "\"";
                    std::string rewritten;
                    // Index behind the last part of the old line already dealt with. For
                    // #T:URI="x",B the loop copies "#T:", adds the replacement and sets this to
                    // 10; the append after the loop brings ",B".
                    size_t copied = 0;
                    for (const URIAttribute& attribute : attributes) {
                        rewritten.append(line, copied, attribute.begin - copied);
                        rewritten += replacement;
                        copied = attribute.end;
                    }
                    rewritten.append(line, copied);
                    line = std::move(rewritten);
                }
            }
            out += line + "\n";
            continue;
        }
        const auto resolved = KRVNURLResolver::resolve(playlistURL, line);
        if (!resolved) {
            KRVNLog(KRVNLogClass<HLSm3u8Proxy>(), "WARNING: the playlist URI {} cannot be resolved; left out", line);
            continue;
        }
        out += encodeToLocalURL(*resolved, false, serverURL) + "\n";
    }
    return out;
}

void HLSm3u8Proxy::proxyDataForM3U8URL(const std::string& wrappedURL, const std::string& serverURL,
                                       HLSProxyDataProvider::Completion response)
{
    const auto remote = decodeTORemoteURL(wrappedURL);
    // Checked before the fetch, with the same empty result for an undecodable URL as for one not
    // remembered.
    if (!remote || !isWrappedURL(*remote)) {
        response({});
        return;
    }
    HLSProxyDataProvider::fetch(*remote, true, [serverURL, response](HLSProxyDataProvider::Result fetched) {
        if (!fetched.ok()) {
            // The status is passed on, but the body of an error answer is no playlist and is not
            // handed to the player.
            fetched.body.clear();
            response(std::move(fetched));
            return;
        }
        // Relative URIs are relative to where the playlist was found, after redirects.
        const std::string base = fetched.url;
        const std::string text(fetched.body.begin(), fetched.body.end());
        const std::string rewritten = rewritePlaylist(text, base, serverURL);
        HLSProxyDataProvider::Result result;
        result.status = fetched.status;
        result.url = fetched.url;
        result.body.assign(rewritten.begin(), rewritten.end());
        // Set whatever type the remote server gave, so the player recognises the rewritten text as
        // an HLS playlist.
        result.contentType = "application/vnd.apple.mpegurl";
        response(std::move(result));
    });
}
