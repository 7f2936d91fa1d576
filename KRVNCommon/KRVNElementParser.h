#pragma once

#include "platform/XMLParser.h"

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

// One node of a tree of element parsers that builds objects from an XML document. Each
// starting element is handed to the parser that the current one names for it
// (parserForElementName); that parser collects the element's text, and when the element
// ends its parent is told (didParseChildElement). A plain element parser hands every
// child to one generic parser of its own and yields its own text; subclasses decide what
// children mean. Answering no parser for an element stops the whole parse.
class KRVNElementParser {
public:
    using Attributes = platform::XMLParser::Attributes;

    KRVNElementParser() = default;
    virtual ~KRVNElementParser();
    KRVNElementParser(const KRVNElementParser&) = delete;
    KRVNElementParser& operator=(const KRVNElementParser&) = delete;

    // Reads the document (namespaces processed) with this parser at the top; false when
    // the document is malformed or the parse was stopped (what was built stays).
    bool parseXML(const std::string& data);

    // The parser for a starting element: this parser (it starts an element of its own),
    // another one (it starts the element as this parser's child), or none (stop).
    virtual KRVNElementParser* parserForElementName(const std::string& elementName, const Attributes& attributes);
    // An element of this parser starts.
    virtual void newElement() {}
    // This parser's element ended: its text becomes `characters`.
    virtual void didEndElement();
    // A child parser's element ended.
    virtual void didParseChildElement(KRVNElementParser& child) { (void)child; }
    // What this parser built: for a plain parser its `characters` (empty when none).
    virtual std::any parsedObject() const;

    const std::string& elementName() const { return elementName_; }
    const Attributes& attributes() const { return attributes_; }
    KRVNElementParser* parent() const { return parent_; }
    const std::optional<std::string>& characters() const { return characters_; }

    // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
    static std::optional<std::chrono::system_clock::time_point> dateFromString(const std::string& text);
    // The short date style "M/d/yy" in UTC.
    static std::optional<std::chrono::system_clock::time_point> dateFromShortString(const std::string& text);
    // True only for "true".
    static bool boolFromString(const std::string& text) { return text == "true"; }

private:
    friend class KRVNElementParserDriver;
    void startNewElement(const std::string& elementName, const Attributes& attributes, KRVNElementParser* parent);
    void appendCharacters(const std::string& text);

    std::string elementName_;
    Attributes attributes_;
    KRVNElementParser* parent_ = nullptr;
    std::unique_ptr<KRVNElementParser> genericParser_;
    std::optional<std::string> text_;
    std::optional<std::string> characters_;
};
