#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

class SerialQueue;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};        // the whole transfer
    std::chrono::milliseconds connectTimeout{10000}; // the connection alone
    size_t maxResponseBytes = 64u * 1024u * 1024u;   // a larger body fails the request
    bool followRedirects = true;
    long maxRedirects = 5;
    // Only https, also through redirects: no plain-HTTP request is ever made.
    bool httpsOnly = false;
};

struct HttpResponse {
    // What kind of transport failure ended the request.
    enum class ErrorKind {
        None,
        TimedOut,           // the time limit ran out
        NetworkUnreachable, // no route to any network
        CannotConnect,      // name not found, connection refused
        ConnectionLost,     // the connection broke or the peer sent nothing
        Cancelled,
        Other,
    };
    int status = 0; // HTTP status; 0 when no response arrived
    // Header fields of the final response, in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string effectiveUrl; // after redirects
    std::string error;        // empty on success; a transport failure otherwise
    ErrorKind errorKind = ErrorKind::None;
    bool ok() const { return error.empty() && status > 0; }
    // The first header field of that name (compared without regard to case).
    std::optional<std::string> header(const std::string& name) const;
};

// Outbound HTTP and HTTPS over libcurl for every request the program makes. Only http
// and https are spoken, also through redirects; TLS peer and host verification are always
// on; every request has a time limit and a body size limit. Requests never run on the
// main loop: perform() refuses to run there, and performAsync() runs transfers on the
// client's own thread and calls completions on the client's completion queue.
class HttpClient {
public:
    using Completion = std::function<void(HttpResponse)>;
    using RequestId = uint64_t;

    struct Options {
        // A PEM file of certificate authorities trusted in place of the system's.
        std::optional<std::string> caInfoFile;
        std::string userAgent = "KorvaneTV";
    };

    HttpClient();
    explicit HttpClient(Options options);
    // Cancels what is still running; its completions get the error "cancelled".
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The process's client with the system's trust store.
    static HttpClient& shared();

    // Runs the request on the calling thread and answers its response.
    HttpResponse perform(const HttpRequest& request);
    // Starts the request; the completion runs later on the completion queue, exactly once.
    RequestId performAsync(HttpRequest request, Completion completion);
    // Ends a request early; its completion gets the error "cancelled". Unknown ids are ignored.
    void cancel(RequestId id);

    // libcurl's process-wide set-up, done once whoever asks first.
    static void initialiseLibrary();
    // Whether the URL's scheme is one the client speaks (http or https).
    static bool isAllowedURL(const std::string& url);
    // Whether the URL's scheme is https.
    static bool isHttpsURL(const std::string& url);

private:
    struct Transfer;
    void loop();
    std::unique_ptr<Transfer> prepare(const HttpRequest& request, HttpResponse& failure);
    void finish(std::unique_ptr<Transfer> transfer, HttpResponse response);

    Options options_;
    void* multi_ = nullptr; // CURLM
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::vector<RequestId> cancelled_;
    bool stopping_ = false;
    RequestId nextId_ = 1;
    std::unique_ptr<SerialQueue> completions_;
    std::thread thread_;
};

} // namespace platform
