#pragma once

#include <optional>
#include <string>

// One release in the update feed.
struct AppcastItem {
    std::string title;
    std::string pubDate;
    // The release notes (the item's description), plain text.
    std::string releaseNotes;
    // The release's page, where the user downloads it.
    std::string link;
    // The build number, compared part by part with the running build's.
    std::string versionString;
    // The version people see ("0.2.0"); the build number when the feed gives none.
    std::string displayVersionString;
    // The oldest Linux kernel the release runs on, when it needs a newer one than any.
    std::optional<std::string> minimumKernelVersion;

    // "0.2.0 (2) <https://…>", for the log.
    std::string summary() const
    {
        return displayVersionString + " (" + versionString + ") <" + link + ">";
    }
};
