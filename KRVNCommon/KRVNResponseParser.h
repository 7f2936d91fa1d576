#pragma once

#include <any>
#include <string>

// What a web-method call asks of the parser of its reply.
class KRVNResponseParser {
public:
    virtual ~KRVNResponseParser() = default;
    virtual void parseResponseData(const std::string& data) = 0;
    // The object built from the reply; empty when nothing was built.
    virtual std::any parsedResponseObject() const = 0;
    virtual void setMethodName(const std::string& methodName) = 0;
};
