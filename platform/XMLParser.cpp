/*
 * Runs one in-memory document through expat and turns expat's C callbacks into delegate calls.
 * parse() resets the state, registers the static handlers and passes itself as their user data, so
 * each handler can find its object again. The handlers keep the nesting depth, split the names and
 * forward the event. error_ and aborted_ carry the reason for a stop out of the handlers to
 * parse(), which reads them once XML_Parse returns.
 */
#include "platform/XMLParser.h"

#include <expat.h>

#include <climits>
#include <memory>

namespace platform {

namespace {

// Separates a namespace URI from the local name in expat's names.
constexpr char kNamespaceSeparator = '\x01';

// Expat joins a name as URI, separator, local name: "urn:a", \x01 and "item" give the URI "urn:a"
// and the local name "item". A name in no namespace has no separator and gets an empty URI.
void splitName(const char* name, std::string& localName, std::string& namespaceURI)
{
    const std::string full(name);
    const size_t separator = full.rfind(kNamespaceSeparator);
    if (separator == std::string::npos) {
        localName = full;
        namespaceURI.clear();
    } else {
        namespaceURI = full.substr(0, separator);
        localName = full.substr(separator + 1);
    }
}

} // namespace

XMLParser::XMLParser(std::string data) : data_(std::move(data)) {}

void XMLParser::abortParsing()
{
    // parser_ is set just while parse() runs, so a call at another time does nothing. XML_FALSE
    // makes the stop final rather than a pause.
    if (parser_ && !aborted_) {
        aborted_ = true;
        XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
    }
}

void XMLParser::onStart(void* user, const char* name, const char** attributes)
{
    auto* self = static_cast<XMLParser*>(user);
    // The root counts as 1, so element 256 of a nesting passes and 257 stops the parse. The
    // message is set before the abort so that parse() keeps it instead of "aborted".
    if (++self->depth_ > kMaxDepth) {
        self->error_ = "elements nested more than " + std::to_string(kMaxDepth) + " deep";
        self->abortParsing();
        return;
    }
    std::string localName;
    std::string namespaceURI;
    splitName(name, localName, namespaceURI);
    Attributes attributeMap;
    // Expat passes names and values alternately and ends the list with a null, hence the step of
    // two.
    for (size_t i = 0; attributes && attributes[i]; i += 2) {
        std::string attributeName;
        std::string attributeNamespace;
        splitName(attributes[i], attributeName, attributeNamespace);
        attributeMap.emplace(attributeName, attributes[i + 1] ? attributes[i + 1] : "");
    }
    if (self->delegate_) {
        self->delegate_->didStartElement(*self, localName, namespaceURI, attributeMap);
    }
}

void XMLParser::onEnd(void* user, const char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->depth_ > 0) {
        --self->depth_;
    }
    std::string localName;
    std::string namespaceURI;
    splitName(name, localName, namespaceURI);
    if (self->delegate_) {
        self->delegate_->didEndElement(*self, localName, namespaceURI);
    }
}

void XMLParser::onText(void* user, const char* text, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    if (self->delegate_ && length > 0) {
        self->delegate_->foundCharacters(*self, std::string(text, static_cast<size_t>(length)));
    }
}

bool XMLParser::parse()
{
    error_.clear();
    aborted_ = false;
    depth_ = 0;
    // XML_Parse takes the length as an int, so a longer document would not survive the cast below.
    if (data_.size() > static_cast<size_t>(INT_MAX)) {
        error_ = "document too large";
        return false;
    }
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator),
                                                                    &XML_ParserFree);
    if (!parser) {
        error_ = "out of memory";
        return false;
    }
    parser_ = parser.get();
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &XMLParser::onStart, &XMLParser::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &XMLParser::onText);
    // The whole document goes in as one final piece, so a truncated one is reported as an error.
    const XML_Status status =
        XML_Parse(parser.get(), data_.data(), static_cast<int>(data_.size()), XML_TRUE);
    // A message set by a handler wins over "aborted", and that over expat's own text.
    if (status != XML_STATUS_OK && error_.empty()) {
        if (aborted_) {
            error_ = "aborted";
        } else {
            const XML_Error code = XML_GetErrorCode(parser.get());
            error_ = std::string(XML_ErrorString(code)) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get()));
        }
    }
    // Cleared before the parser is freed on return, so a later abortParsing() cannot reach it.
    parser_ = nullptr;
    return status == XML_STATUS_OK && !aborted_;
}

} // namespace platform
