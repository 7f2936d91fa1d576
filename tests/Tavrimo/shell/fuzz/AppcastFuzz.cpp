// Fuzz target over the update feed (the appcast the updater fetches): the document is read
// and the release to offer is chosen from it, as the updater does. Besides crashes it
// checks that a release offered is newer than the running build, with an https page.

#include "Tavrimo/shell/Appcast.h"

#include "tests/support/FuzzSupport.h"

#include <cctype>
#include <cstdint>
#include <string>

using tavfuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const auto appcast = Appcast::parse(std::string(tavfuzz::textOf(data, size)), error);
    if (!appcast) {
        require(!error.empty());
        return 0;
    }
    (void)appcast->summary();
    for (const auto* skipped : {static_cast<const char*>(nullptr), "10"}) {
        Appcast::Criteria criteria;
        criteria.currentVersion = "9";
        criteria.runningKernelVersion = "6.1.0";
        if (skipped) criteria.skippedVersion = skipped;
        const auto best = appcast->bestValidUpdate(criteria, [](const AppcastItem&, const std::string& reason) {
            require(!reason.empty());
        });
        if (best) {
            require(Appcast::isValidVersion(best->versionString));
            require(Appcast::compareVersions(best->versionString, criteria.currentVersion) > 0);
            std::string scheme = best->link.substr(0, 8);
            for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            require(scheme == "https://");
        }
    }
    return 0;
}
