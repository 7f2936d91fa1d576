// A session's sound start in a process of its own, for the crash check: switches the output
// to the virtual device with the settings file given, says "configured" and waits to be killed.
//   sound_session_child <settings file> <support folder>

#include "engine/AudioDriverManager.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    platform::UserDefaults defaults(argv[1]);
    platform::HttpClient client;
    AudioDriverManager::Environment environment;
    environment.userDefaults = &defaults;
    environment.supportDirectory = argv[2];
    environment.audioDriversListURL = "https://127.0.0.1:9/audiodrivers.json";
    environment.httpClient = &client;
    AudioDriverManager manager(environment);
    if (!manager.configureSystemAudioOutputDevice()) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("configured\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) { // killed long before; never outlives a minute
        ::usleep(100'000);
    }
    return 0;
}
