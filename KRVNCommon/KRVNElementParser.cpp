/*
 * Turns the XML reader's flat event stream into calls on a tree of element parsers. The driver
 * keeps the current parser, moves down when an element starts and back up to the parent when it
 * ends. Each parser gathers its text in text_ and publishes it as characters_ at the end of its
 * element, just before its parent is told. The date helpers at the end accept text only when the
 * whole string matches their pattern.
 */
#include "KRVNCommon/KRVNElementParser.h"

#include "KRVNCommon/KRVNLog.h"

#include <cstdio>
#include <ctime>

// Drives a tree of element parsers from the XML reader's events: the events go to the
// current parser, which changes as elements start and end.
class KRVNElementParserDriver : public platform::XMLParser::Delegate {
public:
    explicit KRVNElementParserDriver(KRVNElementParser* top) : current_(top) {}

    void didStartElement(platform::XMLParser& parser, const std::string& elementName, const std::string&,
                         const platform::XMLParser::Attributes& attributes) override
    {
        KRVNElementParser* next = current_->parserForElementName(elementName, attributes);
        if (!next) {
            parser.abortParsing();
            return;
        }
        // A parser that names itself is restarted in place with no parent, so current_ stays on it
        // when that element ends.
        if (next == current_) {
            current_->startNewElement(elementName, attributes, nullptr);
            return;
        }
        next->startNewElement(elementName, attributes, current_);
        current_ = next;
    }
    void foundCharacters(platform::XMLParser&, const std::string& text) override { current_->appendCharacters(text); }
    void didEndElement(platform::XMLParser&, const std::string&, const std::string&) override
    {
        // The order matters: the element's characters must be final before the parent reads them
        // in didParseChildElement. For "<a>x<b>y</b>z</a>" with plain parsers, b yields "y" and a
        // yields "xz".
        KRVNElementParser* ended = current_;
        ended->didEndElement();
        if (KRVNElementParser* parent = ended->parent()) {
            parent->didParseChildElement(*ended);
            current_ = parent;
        }
    }

private:
    KRVNElementParser* current_;
};

KRVNElementParser::~KRVNElementParser() = default;

bool KRVNElementParser::parseXML(const std::string& data)
{
    platform::XMLParser parser(data);
    KRVNElementParserDriver driver(this);
    parser.setDelegate(&driver);
    const bool complete = parser.parse();
    // A parse stopped on purpose also returns false but is not logged as unreadable.
    if (!complete && !parser.aborted()) {
        KRVNLog(this, "WARNING: The XML reply could not be read: {}", parser.errorDescription());
    }
    return complete;
}

KRVNElementParser* KRVNElementParser::parserForElementName(const std::string&, const Attributes&)
{
    // Created on first use, since each generic parser can own another one and building them
    // eagerly would never end. Siblings reuse the same object, so a parent must take a child's
    // result before the next sibling ends.
    if (!genericParser_) {
        genericParser_ = std::make_unique<KRVNElementParser>();
    }
    return genericParser_.get();
}

void KRVNElementParser::startNewElement(const std::string& elementName, const Attributes& attributes,
                                        KRVNElementParser* parent)
{
    elementName_ = elementName;
    attributes_ = attributes;
    parent_ = parent;
    text_.reset();
    newElement();
}

void KRVNElementParser::appendCharacters(const std::string& text)
{
    // The reader may deliver one element's text in several pieces. An unset text_ means no text
    // arrived at all, which parsedObject reports as an empty std::any.
    if (!text_) {
        text_ = text;
    } else {
        *text_ += text;
    }
}

void KRVNElementParser::didEndElement() { characters_ = text_; }

std::any KRVNElementParser::parsedObject() const
{
    if (!characters_) {
        return {};
    }
    return *characters_;
}

namespace {

std::optional<std::chrono::system_clock::time_point> utcTime(int year, int month, int day, int hour, int minute,
                                                             int second, int millis)
{
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute. It
    // likewise carries a day past the month's end, so 31 April becomes 1 May.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60 || millis < 0 || millis > 999) {
        return std::nullopt;
    }
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0: March 2025 is stored as 125 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t seconds = ::timegm(&fields);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

} // namespace

std::optional<std::chrono::system_clock::time_point> KRVNElementParser::dateFromString(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, consumed = 0;
    // %n is reached only after the final "Z" matches. Without that "Z" sscanf still returns 7, but
    // consumed stays 0 and the length check refuses the text.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour, &minute, &second,
                    &millis, &consumed) != 7 ||
        static_cast<size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    return utcTime(year, month, day, hour, minute, second, millis);
}

std::optional<std::chrono::system_clock::time_point> KRVNElementParser::dateFromShortString(const std::string& text)
{
    int year = 0, month = 0, day = 0, consumed = 0;
    // "3/1/25" passes with all 6 characters consumed; "3/1/2025" reads the year as 20, stops after
    // 6 of 8 characters and is refused.
    if (std::sscanf(text.c_str(), "%2d/%2d/%2d%n", &month, &day, &year, &consumed) != 3 ||
        static_cast<size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    // Two-digit years as the short style reads them: 00-49 this century's first half.
    year += year < 50 ? 2000 : 1900;
    return utcTime(year, month, day, 0, 0, 0, 0);
}
