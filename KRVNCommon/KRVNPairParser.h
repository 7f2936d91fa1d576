#pragma once

#include "KRVNCommon/KRVNElementParser.h"
#include "KRVNCommon/KRVNPair.h"

// Reads one pair: a new pair for each element, its child "one" and "two" giving the two
// values; other children are passed over. The parsed object is the KRVNPair.
class KRVNPairParser : public KRVNElementParser {
public:
    void newElement() override { pair_ = KRVNPair(); }
    void didParseChildElement(KRVNElementParser& child) override;
    std::any parsedObject() const override { return pair_; }

private:
    KRVNPair pair_;
};
