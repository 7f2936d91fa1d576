#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The head of an HTTP/1.1 response: status and fields in the order they were set.
// Field names keep the spelling they were set with and compare without regard to case;
// setting an existing name replaces its value in place.
class KRVNHTTPMessageHead {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    explicit KRVNHTTPMessageHead(int status = 200) : status_(status) {}

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

    void set(const std::string& name, const std::string& value);
    // Sets the field in front of the field `before` when that one exists and the field is new.
    void setBefore(const std::string& name, const std::string& value, const std::string& before);
    void remove(const std::string& name);
    std::optional<std::string> get(const std::string& name) const;
    bool has(const std::string& name) const { return get(name).has_value(); }
    const Fields& fields() const { return fields_; }

    // "HTTP/1.1 <status> <reason>\r\n" + fields + "\r\n".
    std::string encode() const;
    static const char* reasonPhrase(int status);

private:
    Fields::iterator find(const std::string& name);
    Fields::const_iterator find(const std::string& name) const;

    int status_;
    Fields fields_;
};
