/*
 * Collects the return values of a web-method reply while the element parser reports what it meets.
 * This object reads the response element itself and lends a second parser to the "return"
 * elements, whose values didParseChildElement takes over. returnValues_ has no list until
 * newElement creates one, which tells a missing response from one without values.
 */
#include "KRVNCommon/WebMethodResponseParser.h"

void WebMethodResponseParser::setMethodName(const std::string& methodName)
{
    // A name such as "service/GetItem" gives "GetItemResponse"; a name without a slash is used
    // whole.
    const size_t slash = methodName.rfind('/');
    responseElementName_ = (slash == std::string::npos ? methodName : methodName.substr(slash + 1)) + "Response";
}

std::any WebMethodResponseParser::parsedObject() const
{
    if (!returnValues_) {
        return {};
    }
    return *returnValues_;
}

KRVNElementParser* WebMethodResponseParser::parserForElementName(const std::string& elementName,
                                                                 const Attributes& attributes)
{
    if (elementName == responseElementName_) {
        return this;
    }
    if (elementName == "return" && returnValues_) {
        const auto type = attributes.find("type");
        return parserForReturnType(type == attributes.end() ? std::string() : type->second);
    }
    return nullptr;
}

void WebMethodResponseParser::didParseChildElement(KRVNElementParser& child)
{
    std::any value = child.parsedObject();
    if (value.has_value() && returnValues_) {
        returnValues_->push_back(std::move(value));
    }
}

KRVNElementParser* WebMethodResponseParser::parserForReturnType(const std::string&)
{
    if (!plainParser_) {
        // Created at first need, then lent to later return elements too; this object keeps
        // ownership, so callers must not delete it.
        plainParser_ = std::make_unique<KRVNElementParser>();
    }
    return plainParser_.get();
}

const std::vector<std::any>* WebMethodResponseParser::returnValues(const std::any& parsedObject)
{
    // The pointer form of any_cast gives null for another type instead of throwing. The result
    // points into parsedObject and is valid only as long as that is.
    return std::any_cast<std::vector<std::any>>(&parsedObject);
}
