#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One exchange of the media proxy with a remote HTTP or HTTPS server: it resolves and
// connects, sends the request head, and reports the response head, each piece of the
// body as it arrives, the end, or a failure. Everything, the callbacks included, runs on
// the executor it was made with (the proxy connection's strand); after cancel() no
// callback comes any more.
//
// Time limit: every step (resolving, connecting, the TLS handshake, each read) must
// finish within the request's time-out, so a server that goes silent for that long
// fails the request with timedOut set. TLS always verifies the server's certificate and
// host name. A server that answers in the Shoutcast manner ("ICY 200 OK" in place of an
// HTTP status line) is reported as a 200 response without fields whose body is the raw
// stream, Shoutcast head included.
class KRVNProxyRemoteRequest : public std::enable_shared_from_this<KRVNProxyRemoteRequest> {
public:
    using Bytes = std::vector<uint8_t>;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    static constexpr size_t kPieceSize = 64 * 1024;
    static constexpr size_t kHeaderLimit = 64 * 1024;

    struct Request {
        std::string url;
        std::string method = "GET";
        Fields fields; // sent exactly as given, in order
        std::chrono::milliseconds timeout{10000};
    };
    struct Response {
        int status = 0;
        Fields fields;
        bool shoutcast = false;
        // The first field of that name, compared without regard to case.
        std::optional<std::string> field(const std::string& name) const;
    };
    struct Callbacks {
        std::function<void(const Response&)> didReceiveResponse;
        std::function<void(Bytes)> didReceiveData;
        std::function<void()> didFinishLoading;
        std::function<void(const std::string& error, bool timedOut)> didFailWithError;
    };
    // The parts of an http or https URL.
    struct Target {
        std::string scheme; // "http" or "https"
        std::string host;   // without brackets for IPv6
        std::string port;   // as named, or the scheme's default
        bool portNamed = false;
        std::string target; // path and query ("/" at least)
    };
    // None for anything but an absolute http or https URL with a host.
    static std::optional<Target> parseURL(const std::string& url);

    static std::shared_ptr<KRVNProxyRemoteRequest> create(boost::asio::any_io_executor executor,
                                                          boost::asio::ssl::context& tls, Request request,
                                                          Callbacks callbacks);
    ~KRVNProxyRemoteRequest();
    KRVNProxyRemoteRequest(const KRVNProxyRemoteRequest&) = delete;
    KRVNProxyRemoteRequest& operator=(const KRVNProxyRemoteRequest&) = delete;

    const Request& request() const { return request_; }
    // Both on the executor.
    void start();
    void cancel();

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
    using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    KRVNProxyRemoteRequest(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls, Request request,
                           Callbacks callbacks);
    boost::beast::tcp_stream& tcp();
    template <class Function> void withStream(Function&& function);

    void onResolved(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void onConnected(boost::system::error_code ec);
    void sendHead();
    void readFirstBytes();
    void readHead();
    void readBody();
    void readRaw();
    void fail(boost::system::error_code ec, const char* step);
    void finish();

    boost::asio::any_io_executor executor_;
    boost::asio::ssl::context& tlsContext_;
    const Request request_;
    Callbacks callbacks_;
    std::optional<Target> target_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer resolveTimer_;
    bool resolveTimedOut_ = false;
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<TLSStream> tls_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string head_;
    Bytes piece_;
    bool cancelled_ = false;
    bool ended_ = false;
};
