/*
 * Formats a pair for reading: "7" with no second value gives "Pair (7, (null))".
 */
#include "KRVNCommon/KRVNPair.h"

#include <fmt/format.h>

std::string KRVNPair::description() const
{
    return fmt::format("Pair ({}, {})", one_.value_or("(null)"), two_.value_or("(null)"));
}
