/*
 * Adapts a manager held by reference to the models' interface; ownership stays with the caller,
 * and the manager must outlive this object.
 */
#pragma once

#include "Tavrimo/models/AudioDriverLink.h"

class AudioDriverManager;

// The application's AudioDriverManager behind the models' seam.
class AudioDriverManagerLink final : public AudioDriverLink {
public:
    explicit AudioDriverManagerLink(AudioDriverManager& manager) : manager_(manager) {}
    bool isValidAudioDriverInstalled() override;
    void loadAudioDriversListFromCache() override;
    void updateAudioDriversListFromServer() override;

private:
    AudioDriverManager& manager_;
};
