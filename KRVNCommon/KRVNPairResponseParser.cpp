/*
 * Hands the base parser one pair parser, made on first use, and later picks the finished pairs out
 * of the type-erased return values.
 */
#include "KRVNCommon/KRVNPairResponseParser.h"

KRVNElementParser* KRVNPairResponseParser::parserForReturnType(const std::string& type)
{
    if (type != kPairType) {
        return nullptr;
    }
    if (!pairParser_) {
        pairParser_ = std::make_unique<KRVNPairParser>();
    }
    return pairParser_.get();
}

std::vector<KRVNPair> KRVNPairResponseParser::pairs(const std::any& parsedObject)
{
    std::vector<KRVNPair> result;
    if (const auto* values = returnValues(parsedObject)) {
        for (const auto& value : *values) {
            // The pointer form of any_cast gives null on another type, so such a value is skipped
            // without an exception.
            if (const auto* pair = std::any_cast<KRVNPair>(&value)) {
                result.push_back(*pair);
            }
        }
    }
    return result;
}
