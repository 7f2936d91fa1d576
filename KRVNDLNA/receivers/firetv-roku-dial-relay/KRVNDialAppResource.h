#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The HTTP side of DIAL for one application on a DIAL server: the application's resource
// (the server's Application-URL followed by the application name), its status GET and its
// launch POST. Requests go through the process's HTTP client, never on the main loop, with
// a short time limit, a small body limit and no redirects (a DIAL answer never needs one,
// and a redirect could lead away from the device).
class KRVNDialAppResource {
public:
    struct Answer {
        bool transportError = false; // no HTTP answer at all (refused, timed out, cut off)
        int status = 0;              // HTTP status of the answer
        std::string body;            // the answer's body, read as UTF-8 text
        std::string error;           // what went wrong, for the log
    };
    using Completion = std::function<void(Answer)>;

    static constexpr std::chrono::seconds kRequestTimeLimit{5};
    static constexpr std::chrono::seconds kConnectTimeLimit{3};
    static constexpr size_t kMaxAnswerBytes = 64 * 1024;

    // The Application-URL that a DIAL server announced, when it may be used: an http URL
    // whose host is the host of the device description the server answered from. None
    // (and a warning in the log) otherwise, and for an absent or empty URL.
    static std::optional<std::string> checkedApplicationURL(const std::optional<std::string>& applicationURL,
                                                            const std::optional<std::string>& descriptionLocation);
    // The application's resource: the Application-URL, a "/" when it does not end in one,
    // and the application name.
    static std::string resourceURL(const std::string& applicationURL, const std::string& applicationName);

    // Sends the request ("GET" or "POST", no body, no extra headers); the completion runs
    // once, on the HTTP client's completion thread.
    static void send(const std::string& url, const std::string& method, Completion completion);
    // The same, waiting for the answer; refused on the main loop (answers a transport error).
    static Answer sendAndWait(const std::string& url, const std::string& method);

    // The standard reason phrase of an HTTP status ("Not Found"), "unknown" for others.
    static std::string reasonPhrase(int status);
};
