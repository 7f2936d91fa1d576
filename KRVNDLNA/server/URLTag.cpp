/*
 * Writes a tag and its URI as two lines, without a trailing newline.
 */
#include "KRVNDLNA/server/URLTag.h"

std::string URLTag::stringValue() const
{
    if (!urlString_) {
        return tag();
    }
    return tag() + "\n" + *urlString_;
}
