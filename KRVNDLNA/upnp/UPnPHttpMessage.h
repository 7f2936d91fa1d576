#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP message of the UPnP runtime: an SSDP datagram, a request to the event server,
// a request we send, or an answer we got. Header names keep their spelling and order;
// look-ups ignore case.
class UPnPHttpMessage {
public:
    using Header = std::pair<std::string, std::string>;

    // A request: method, request target, protocol.
    static UPnPHttpMessage request(std::string method, std::string target, std::string protocol = "HTTP/1.1");
    // An answer: status and reason.
    static UPnPHttpMessage response(int status, std::string reason, std::string protocol = "HTTP/1.1");

    // Reads a whole message (start line, headers, optional body after the blank line).
    // Lines may end in CRLF or LF. None when the start line or a header line is malformed.
    static std::optional<UPnPHttpMessage> parse(std::string_view text);

    bool isRequest() const { return isRequest_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::string& protocol() const { return protocol_; }
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    void setStatus(int status, std::string reason)
    {
        status_ = status;
        reason_ = std::move(reason);
    }

    const std::vector<Header>& headers() const { return headers_; }
    // The first header of that name (ignoring case), or nullptr.
    const std::string* header(std::string_view name) const;
    // Replaces the first header of that name or appends it.
    void setHeader(const std::string& name, std::string value);
    void addHeader(std::string name, std::string value);

    const std::string& body() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }

    // The message as it goes on the wire (start line, headers in order, blank line, body).
    std::string serialize() const;

private:
    bool isRequest_ = false;
    std::string method_;
    std::string target_;
    std::string protocol_ = "HTTP/1.1";
    int status_ = 0;
    std::string reason_;
    std::vector<Header> headers_;
    std::string body_;
};
