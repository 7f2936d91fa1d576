/*
 * Forwards to the shared KRVNCore, so each Show needs its Hide.
 */
#include "KRVNCommon/KRVNNetworkIndicator.h"

#include "KRVNCommon/KRVNCore.h"

void KRVNNetworkIndicator::Show() { KRVNCore::krvnCore().didStartNetworkActivity(); }

void KRVNNetworkIndicator::Hide() { KRVNCore::krvnCore().didStopNetworkActivity(); }
