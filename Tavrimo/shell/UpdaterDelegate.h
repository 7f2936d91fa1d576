#pragma once

#include "Tavrimo/shell/AppcastItem.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class AppController;
class Appcast;
namespace platform {
class HttpClient;
}

// The application's side of the updater: it chooses where the update feed is fetched
// from, raises the application's update flag when the updater found an update, answers
// that scheduled finds are gentle reminders the updater does not show by itself, and
// writes every update event into the program's log, each line led by kLogPrefix and the
// event's name. The feed is spoken over https only.
//
// feedURLString() blocks its caller for up to one fetch of the feed and never runs on the
// main loop; every other member runs on the main loop.
class UpdaterDelegate {
public:
    // The feed's host and path, without a scheme.
    static constexpr const char* kFeedAddress = "updates.korvane.tv/tavrimo/appcast.xml";
    static constexpr const char* kLogPrefix = "Updater: ";

    struct Environment {
        std::string feedAddress = kFeedAddress;
        platform::HttpClient* httpClient = nullptr; // HttpClient::shared() when null
        AppController* controller = nullptr;        // AppController::shared() when null
        // The running system's version for the version line; AppDelegate::macOSVersion
        // when empty.
        std::function<std::optional<std::string>()> systemVersion;
    };

    // How the user answered a found update.
    enum class Choice { Install = 0, RemindLater = 1, Skip = 2 };

    UpdaterDelegate();
    explicit UpdaterDelegate(Environment environment);
    ~UpdaterDelegate();
    UpdaterDelegate(const UpdaterDelegate&) = delete;
    UpdaterDelegate& operator=(const UpdaterDelegate&) = delete;

    // The feed's https URL, after proving that it answers (logged either way); it is
    // stored in the bundle's information under the updater's feed-URL key.
    std::string feedURLString();
    // Ends a fetch of feedURLString() at once (it then answers as when nothing answered),
    // and every later one; for the updater's end.
    void cancelFetches();

    void didFinishLoadingAppcast(const Appcast& appcast);
    // Logs the version line and raises the application's update flag.
    void didFindValidUpdate(const AppcastItem& item);
    void didNotFindUpdate();
    void didNotFindUpdate(const std::string& error);
    void userDidMakeChoice(Choice choice, const AppcastItem& item, const std::string& state);
    void willScheduleUpdateCheck(std::chrono::duration<double> delay);
    void willNotScheduleUpdateCheck() {}
    void didAbort(const std::string& error);
    // The error is empty when the check went through.
    void didFinishUpdateCycle(const std::string& error);

    // A scheduled find raises the flag only; the user opens the window through a check.
    bool supportsGentleScheduledUpdateReminders() const { return true; }
    bool shouldHandleShowingScheduledUpdate() const { return false; }
    void willHandleShowingUpdate(const AppcastItem&) {}

    // "<name> <short> (<build>)  |  <system>  |  update version = <display> (<build>)".
    std::string versionLine(const AppcastItem& item) const;

private:
    void logEvent(const std::string& text) const;
    // Whether the URL answers 2xx with a body, over https, within the limits.
    bool answers(const std::string& url);

    Environment environment_;
    std::function<platform::HttpClient&()> client_;
    std::function<AppController&()> controller_;
    std::mutex mutex_;
    std::condition_variable finished_;
    uint64_t fetch_ = 0; // the request in flight, 0 when none
    bool cancelled_ = false;
};
