#pragma once

#include "KRVNCommon/KRVNElementParser.h"
#include "KRVNCommon/KRVNResponseParser.h"

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reads a web-method reply: a top element "<method>Response" (from the method name's
// last path component) holding "return" elements, each read by the parser that
// parserForReturnType names for its "type" attribute. Any other element, or a return
// type without a parser, stops the parse; the values read up to then stay.
// The parsed object is a std::vector<std::any> of the return values in document order,
// empty (no object) when no response element was seen.
class WebMethodResponseParser : public KRVNElementParser, public KRVNResponseParser {
public:
    WebMethodResponseParser() = default;
    explicit WebMethodResponseParser(const std::string& methodName) { setMethodName(methodName); }

    void setMethodName(const std::string& methodName) override;
    const std::string& responseElementName() const { return responseElementName_; }
    void parseResponseData(const std::string& data) override { parseXML(data); }
    std::any parsedResponseObject() const override { return parsedObject(); }
    std::any parsedObject() const override;

    KRVNElementParser* parserForElementName(const std::string& elementName, const Attributes& attributes) override;
    void newElement() override { returnValues_.emplace(); }
    void didParseChildElement(KRVNElementParser& child) override;

    // The parser of one return element of that type: by default a plain element parser
    // for any type (the element's text is the value).
    virtual KRVNElementParser* parserForReturnType(const std::string& type);

    // The return values inside a parsed object, or null when it holds none.
    static const std::vector<std::any>* returnValues(const std::any& parsedObject);

private:
    std::optional<std::vector<std::any>> returnValues_;
    std::string responseElementName_;
    std::unique_ptr<KRVNElementParser> plainParser_;
};
