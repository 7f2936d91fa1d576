#pragma once

// The virtual audio driver as the screens' models see it. AudioDriverManagerLink connects
// it to the application's AudioDriverManager; tests put a fake in its place.
class AudioDriverLink {
public:
    virtual ~AudioDriverLink() = default;
    // The virtual audio device exists, or the sound server answers and the program can
    // make it, and one of the listed drivers' capture devices is (or will be) there.
    virtual bool isValidAudioDriverInstalled() = 0;
    // The list of accepted driver versions: the cached (else the bundled) copy, then the
    // start of a refresh from the maker's storage (not awaited). Any thread.
    virtual void loadAudioDriversListFromCache() = 0;
    virtual void updateAudioDriversListFromServer() = 0;
};
