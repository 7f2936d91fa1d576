// A separate process for checks that need a restart:
//   platform_child write      stores settings in the standard suite and exits without
//                             an explicit synchronize (the exit flush must save them)
//   platform_child read       prints the standard suite's values as JSON
//   platform_child tempdir    prints this run's temporary folder, writes a file into its
//                             "MediaFiles" and exits (its exit removes the folder)
//   platform_child holdtempdir  the same, then waits for its end (a kill leaves the
//                             folder behind)
//   platform_child location   prints, as JSON, where it finds its own folder, its build
//                             tree's root (null outside one) and the resources folder

#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    if (std::strcmp(argv[1], "write") == 0) {
        defaults.setInteger("videoStreamHeight", 720);
        defaults.setBool("enableAudio", true);
        defaults.setString("originalAudioDevice", "alsa_output.pci-0000_00_1f.3.analog-stereo");
        defaults.setObject("KnownUPnPDevices", nlohmann::json::array({"uuid:1", "uuid:2"}));
        defaults.setDouble("aspectRatio", 1.7777);
        return 0;
    }
    if (std::strcmp(argv[1], "read") == 0) {
        nlohmann::json out;
        for (const char* key : {"videoStreamHeight", "enableAudio", "originalAudioDevice", "KnownUPnPDevices", "aspectRatio"}) {
            out[key] = defaults.objectForKey(key);
        }
        std::cout << out.dump() << std::endl;
        return 0;
    }
    const bool hold = std::strcmp(argv[1], "holdtempdir") == 0;
    if (std::strcmp(argv[1], "tempdir") == 0 || hold) {
        const auto root = platform::AppDelegate::httpServerRootDirectory();
        if (root) {
            std::ofstream(std::filesystem::path(*root) / "media1.mp4") << "a converted copy";
        }
        std::cout << platform::AppDelegate::temporaryDirectory().value_or("") << std::endl;
        while (hold) {
            ::pause();
        }
        return 0;
    }
    if (std::strcmp(argv[1], "location") == 0) {
        const auto root = platform::ProgramLocation::buildTreeRoot();
        nlohmann::json out{{"folder", platform::ProgramLocation::folder().string()},
                           {"root", root ? nlohmann::json(root->string()) : nlohmann::json()},
                           {"resources", platform::Bundle::resourcesDirectory().string()}};
        std::cout << out.dump() << std::endl;
        return 0;
    }
    return 2;
}
