#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Opens a URL the way a media player does and follows its HTTP redirects, reporting each
// redirect answer on the way and the final answer's status and header fields. The final
// answer's body is loaded only when the caller asks for it (after seeing its fields);
// otherwise the transfer ends right after the header, so a video file or a live stream is
// never downloaded. Only http and https are spoken, also for redirect targets; TLS is
// verified; the whole probe, the number of redirects and a loaded body are bounded.
class HttpRedirectProbe {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string url;
        Headers headers;
        std::string userAgent; // no User-Agent field when empty
        std::chrono::milliseconds timeout{20000};       // the whole probe
        std::chrono::milliseconds connectTimeout{8000}; // each connection
        long maxRedirects = 10;
        size_t maxBodyBytes = 256u * 1024u; // a loaded body is cut here
        // Asked with the final answer's status and fields: load its body?
        std::function<bool(int status, const Headers& headers)> loadBody;
    };

    // One redirect answer: the URL asked, the method, the status and its Location field.
    struct Hop {
        std::string url;
        std::string method;
        int status = 0;
        std::string location;
    };

    struct Result {
        std::vector<Hop> redirects;
        std::string finalUrl;
        int status = 0; // 0 when no final answer arrived
        Headers headers; // of the final answer, names as sent
        std::string body; // only when loaded
        bool bodyCut = false;
        std::string error; // empty on success
        bool ok() const { return error.empty() && status > 0; }
        // The first field of that name, compared without regard to case; empty when absent.
        std::string header(const std::string& name, bool* present = nullptr) const;
    };

    // Runs on the calling thread, which must not be the main loop's. A set `cancelled`
    // flag ends the probe within a second with the error "cancelled".
    static Result run(const Request& request, const std::atomic<bool>* cancelled = nullptr);
};

} // namespace platform
