/*
 * Holds two flags whose setters store a differing value before signalling it, so listeners read
 * the new one and repeated values stay silent.
 */
#include "Tavrimo/screens/FilePlaybackStandIn.h"

void FilePlaybackStandIn::setShowInstallNativePlayer(bool value)
{
    if (value != showInstallNativePlayer_) {
        showInstallNativePlayer_ = value;
        emit showInstallNativePlayerChanged();
    }
}

void FilePlaybackStandIn::setShowRokuLimitedInstructions(bool value)
{
    if (value != showRokuLimitedInstructions_) {
        showRokuLimitedInstructions_ = value;
        emit showRokuLimitedInstructionsChanged();
    }
}
