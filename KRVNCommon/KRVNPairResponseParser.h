#pragma once

#include "KRVNCommon/KRVNPairParser.h"
#include "KRVNCommon/WebMethodResponseParser.h"

#include <memory>

// Reads a reply whose return elements are pairs (type "korvane.model.Pair"); a return
// element of any other type stops the parse.
class KRVNPairResponseParser : public WebMethodResponseParser {
public:
    using WebMethodResponseParser::WebMethodResponseParser;
    static constexpr const char* kPairType = "korvane.model.Pair";

    KRVNElementParser* parserForReturnType(const std::string& type) override;

    // The pairs among a parsed object's return values, in order.
    static std::vector<KRVNPair> pairs(const std::any& parsedObject);

private:
    std::unique_ptr<KRVNPairParser> pairParser_;
};
