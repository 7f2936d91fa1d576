#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "Tavrimo/shell/AppcastItem.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class UpdateWindowController;
class UpdaterDelegate;
namespace platform {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
class SerialQueue;
class UserDefaults;
} // namespace platform

// The program's updater. It checks the update feed (Appcast) soon after launch and then
// every day while automatic checks are on, and whenever the user asks (checkForUpdates).
// A check asks the delegate for the feed's URL off the main loop, fetches the feed over
// https (kFetchTimeout, kMaxFeedBytes) and picks the newest release the running build may
// take; every step reaches the delegate as an event.
//
// What the user sees: a check the user asked for opens the update window with the release
// (or says that nothing is new, or that the check failed); a scheduled check that finds a
// release only tells the delegate, which raises the application's update flag, when the
// delegate takes gentle reminders. "Download Update" opens the release's https page in the
// browser: nothing is downloaded or installed here. "Skip This Version" keeps later
// scheduled checks off that release.
//
// Main loop only; its timers follow the main loop's clock.
class Updater {
public:
    static constexpr std::chrono::seconds kFirstCheckDelay{10};
    static constexpr std::chrono::hours kCheckInterval{24};
    static constexpr std::chrono::seconds kFetchTimeout{10};
    static constexpr size_t kMaxFeedBytes = 1024 * 1024;
    // The bundle information key under which the delegate leaves the feed's URL.
    static constexpr const char* kFeedURLKey = KRVNSettingsKeys::kUpdaterFeedURL;
    // The user default holding the build the user skipped.
    static constexpr const char* kSkippedVersionKey = KRVNSettingsKeys::kUpdaterSkippedVersion;
    // Set (to "1" or "YES"), the updater never reaches the feed: the test suite sets it.
    static constexpr const char* kOfflineEnvironmentVariable = "TAVRIMO_OFFLINE";

    struct Environment {
        platform::HttpClient* httpClient = nullptr;     // HttpClient::shared() when null
        platform::UserDefaults* userDefaults = nullptr; // the standard defaults when null
        // The running build; the bundle's "CFBundleVersion" when empty.
        std::optional<std::string> currentVersion;
        // The running kernel ("6.1.0"); the system's when empty.
        std::optional<std::string> runningKernelVersion;
        // Whether the feed is out of reach; TAVRIMO_OFFLINE when empty.
        std::optional<bool> offline;
        // Whether the update window is a real window (a logic test reads its controller).
        bool makesWindow = true;
    };

    Updater(UpdaterDelegate& delegate, Environment environment);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // On: a check kFirstCheckDelay from now, then every kCheckInterval after the last one.
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyChecksForUpdates() const { return automatic_; }
    // The user's check: its outcome shows in the update window. While a check runs it
    // becomes the user's; while the window offers a release it comes to the front.
    void checkForUpdates();
    // A scheduled check (nothing while another check or the window's offer is under way).
    void checkForUpdatesInBackground();
    bool sessionInProgress() const { return state_ != State::Idle; }

    UpdateWindowController& window() const { return *window_; }

    // A fetch of the feed: https only, also through redirects, within kFetchTimeout and
    // kMaxFeedBytes.
    static platform::HttpRequest feedRequest(const std::string& url);

private:
    enum class State { Idle, Checking, AwaitingChoice };

    void startCheck(bool userInitiated);
    void fetchFeed(const std::string& url);
    void feedFetched(const platform::HttpResponse& response);
    void abort(const std::string& error);
    void finishCycle(const std::string& error);
    void userChose(int choice);
    void scheduleCheck(std::chrono::seconds delay);
    void cancelScheduledCheck();

    UpdaterDelegate& delegate_;
    Environment environment_;
    std::function<platform::HttpClient&()> client_;
    std::function<platform::UserDefaults&()> defaults_;
    std::unique_ptr<UpdateWindowController> window_;
    std::unique_ptr<platform::SerialQueue> worker_;
    // Work posted back to the main loop runs only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    State state_ = State::Idle;
    bool userInitiated_ = false;
    bool automatic_ = false;
    uint64_t timer_ = 0;
    uint64_t feedRequest_ = 0;
    std::optional<AppcastItem> offered_;
};
