/*
 * Fills the pair from child elements; other names are ignored, and a repeated element overwrites
 * the earlier value.
 */
#include "KRVNCommon/KRVNPairParser.h"

void KRVNPairParser::didParseChildElement(KRVNElementParser& child)
{
    if (child.elementName() == "one") {
        pair_.setOne(child.characters());
    } else if (child.elementName() == "two") {
        pair_.setTwo(child.characters());
    }
}
