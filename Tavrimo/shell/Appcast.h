#pragma once

#include "Tavrimo/shell/AppcastItem.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The update feed: an RSS 2.0 document whose channel lists the releases as items, each with
// "title", "pubDate", "description" (the release notes, plain text) and "link" (the
// release's https page), and, in the namespace kNamespace (any prefix):
//     version                 the build number ("2", "1.0.17"): digits and dots
//     shortVersionString      the version people see ("0.2.0")
//     minimumKernelVersion    optional: the oldest Linux kernel the release runs on
//
//   <rss version="2.0" xmlns:tavrimo="https://korvane.tv/xmlns/appcast">
//     <channel><title>Tavrimo</title>
//       <item><title>Tavrimo 0.2.0</title><link>https://…/0.2.0</link>
//             <tavrimo:version>2</tavrimo:version>…</item>
//     </channel>
//   </rss>
class Appcast {
public:
    static constexpr const char* kNamespace = "https://korvane.tv/xmlns/appcast";

    // The feed's items in document order, or none with the reason in `error`.
    static std::optional<Appcast> parse(const std::string& xml, std::string& error);

    explicit Appcast(std::vector<AppcastItem> items) : items_(std::move(items)) {}
    const std::vector<AppcastItem>& items() const { return items_; }
    // "2 items: 0.2.0 (2), 0.1.0 (1)", for the log.
    std::string summary() const;

    // What a release must have to be offered.
    struct Criteria {
        std::string currentVersion;       // the running build
        std::string runningKernelVersion; // "6.1.0"
        std::optional<std::string> skippedVersion; // the user skipped this build and older ones
    };
    // Called for each release newer than the running build that is passed over, with why.
    using SkipNote = std::function<void(const AppcastItem& item, const std::string& reason)>;
    // The release with the highest build above the running one whose link is an https
    // address and whose minimum kernel is met; none when it is not above a skipped build.
    // Items whose build is no version are passed over (noted).
    std::optional<AppcastItem> bestValidUpdate(const Criteria& criteria, const SkipNote& note = {}) const;

    // Digits and dots, starting and ending with a digit, no two dots together.
    static bool isValidVersion(const std::string& version);
    // Compares two valid versions part by part as whole numbers of any length; missing
    // parts count as 0 ("1.2" equals "1.2.0"). Negative, zero or positive.
    static int compareVersions(const std::string& left, const std::string& right);

private:
    std::vector<AppcastItem> items_;
};
