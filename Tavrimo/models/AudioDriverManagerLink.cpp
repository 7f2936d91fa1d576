/*
 * Passes each call unchanged to the wrapped manager, so results, threading and failures are those
 * of the manager itself.
 */
#include "Tavrimo/models/AudioDriverManagerLink.h"

#include "engine/AudioDriverManager.h"

bool AudioDriverManagerLink::isValidAudioDriverInstalled()
{
    return manager_.isValidAudioDriverInstalled();
}

void AudioDriverManagerLink::loadAudioDriversListFromCache() { manager_.loadAudioDriversListFromCache(); }

void AudioDriverManagerLink::updateAudioDriversListFromServer() { manager_.updateAudioDriversListFromServer(); }
