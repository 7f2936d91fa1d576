/*
 * Answers whether a name is in a stored list by a case-sensitive linear search; an empty list
 * answers false.
 */
#include "KRVNModel/KRVNRendererWorkarounds.h"

#include <algorithm>

KRVNRendererWorkarounds::KRVNRendererWorkarounds(std::vector<std::string> workaroundsArray)
    : workarounds_(std::move(workaroundsArray))
{
}

bool KRVNRendererWorkarounds::isWorkaroundEnabled(const std::string& name) const
{
    return std::find(workarounds_.begin(), workarounds_.end(), name) != workarounds_.end();
}
