/*
 * Supplies the updater with the feed's URL and records the events of a check in the log.
 * feedURLString() runs on the updater's worker and tries the address through answers(), which
 * makes an asynchronous request blocking. cancelFetches() may be called from another thread to end
 * that wait; mutex_ guards cancelled_, fetch_ and the outcome between them. Of the events,
 * didFindValidUpdate() also acts on the application, by raising its update flag.
 */
#include "Tavrimo/shell/UpdaterDelegate.h"

#include "KRVNCommon/KRVNLog.h"
#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/Appcast.h"
#include "Tavrimo/shell/Updater.h"
#include "platform/Bundle.h"
#include "platform/GivenOrOwn.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

#include <fmt/format.h>

#include <memory>

UpdaterDelegate::UpdaterDelegate() : UpdaterDelegate(Environment{}) {}

UpdaterDelegate::UpdaterDelegate(Environment environment)
    : environment_(std::move(environment)),
      client_(platform::givenOrOwn(environment_.httpClient, &platform::HttpClient::shared)),
      controller_(platform::givenOrOwn(environment_.controller, &AppController::shared))
{
    // versionLine() calls this without testing it, so it must be filled.
    if (!environment_.systemVersion) {
        environment_.systemVersion = &AppDelegate::macOSVersion;
    }
}

UpdaterDelegate::~UpdaterDelegate() { cancelFetches(); }

void UpdaterDelegate::logEvent(const std::string& text) const { KRVNLog(this, "{}{}", kLogPrefix, text); }

// True only for a 2xx response with a body: 200 with a feed counts, 204 without content does not.
// The caller's thread sleeps until the request completes, which on the main thread would stall the
// whole loop, so that is refused.
bool UpdaterDelegate::answers(const std::string& url)
{
    if (platform::MainLoop::onMainThread()) {
        KRVNLog(this, "ERROR: the update feed is never fetched on the main loop");
        return false;
    }
    const platform::HttpRequest request = Updater::feedRequest(url);
    platform::HttpClient& client = client_();

    struct Outcome {
        bool done = false;
        bool answered = false;
    };
    // Shared with the completion, which holds its own reference to it.
    auto outcome = std::make_shared<Outcome>();
    {
        // The lock is released again before the request starts, since the completion takes the
        // same mutex.
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return false;
        }
    }
    // The completion comes exactly once, also for a cancelled request, and this call waits
    // for it: the delegate outlives it.
    const auto id = client.performAsync(request, [this, outcome](platform::HttpResponse response) {
        std::lock_guard lock(mutex_);
        outcome->answered = response.ok() && response.status >= 200 && response.status < 300 && !response.body.empty();
        outcome->done = true;
        finished_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // The completion may have run already; done is then true and the wait below returns at once.
    fetch_ = id;
    // A cancelFetches() that came between the first test and this point found fetch_ still 0 and
    // could cancel nothing, so the request is cancelled here.
    if (cancelled_) {
        client.cancel(id);
    }
    finished_.wait(lock, [&] { return outcome->done; });
    // The id is spent; a later cancelFetches() must not use it.
    fetch_ = 0;
    return outcome->answered;
}

void UpdaterDelegate::cancelFetches()
{
    std::lock_guard lock(mutex_);
    // Stays set after this call, so answers() returns false from now on without starting a
    // request.
    cancelled_ = true;
    if (fetch_ != 0) {
        client_().cancel(fetch_);
    }
}

std::string UpdaterDelegate::feedURLString()
{
    // Only https: a feed that cannot be fetched over https keeps its https URL, and the
    // updater's own fetch then reports the failure.
    const std::string url = "https://" + environment_.feedAddress;
    if (answers(url)) {
        KRVNLog(this, "Verified HTTPS app cast URL: \"{}\"", url);
    } else {
        KRVNLog(this, "WARNING:  Cannot retrieve the app cast file with HTTPS: \"{}\"", url);
    }
    KRVNLog(this, "Set the app cast URL: \"{}\"", url);
    platform::Bundle::setInfoValue(Updater::kFeedURLKey, url);
    logEvent("feedURLString returns the feed URL: \"" + url + "\"");
    return url;
}

void UpdaterDelegate::didFinishLoadingAppcast(const Appcast& appcast)
{
    logEvent("didFinishLoadingAppcast:  appcast = " + appcast.summary());
}

// Gives, for example, "<name> 2.0 (200)  |  <system>  |  update version = 2.1 (210)"; the middle
// part is left out when the system version is unknown.
std::string UpdaterDelegate::versionLine(const AppcastItem& item) const
{
    std::string line = AppDelegate::applicationName();
    line += fmt::format(" {} ({})", platform::Bundle::infoString("CFBundleShortVersionString").value_or(""),
                        platform::Bundle::infoString("CFBundleVersion").value_or(""));
    const auto system = environment_.systemVersion();
    if (system) {
        line += "  |  " + *system;
    }
    line += fmt::format("  |  update version = {} ({})", item.displayVersionString, item.versionString);
    return line;
}

void UpdaterDelegate::didFindValidUpdate(const AppcastItem& item)
{
    logEvent("didFindValidUpdate:  " + versionLine(item));
    // Without an application delegate the find is only logged.
    if (AppDelegate* delegate = controller_().appDelegate()) {
        delegate->setUpdateAvailable(true);
    }
}

// Reached when the feed was read but held no release to offer; "ERROR" in this line does not mean
// that the check failed.
void UpdaterDelegate::didNotFindUpdate() { logEvent("didNotFindUpdate :  ERROR"); }

void UpdaterDelegate::didNotFindUpdate(const std::string& error) { logEvent("didNotFindUpdate :  ERROR:  " + error); }

void UpdaterDelegate::userDidMakeChoice(Choice choice, const AppcastItem& item, const std::string& state)
{
    logEvent(fmt::format("userDidMakeChoice:  choice = {}, updateItem = {}, state = {}", static_cast<int>(choice),
                         item.summary(), state));
}

void UpdaterDelegate::willScheduleUpdateCheck(std::chrono::duration<double> delay)
{
    // The first check logs "delay = 10.00 sec", the daily one "delay = 86400.00 sec".
    logEvent(fmt::format("willScheduleUpdateCheck : delay = {:.2f} sec", delay.count()));
}

// The updater then ends the cycle with the same error, so the log shows it twice.
void UpdaterDelegate::didAbort(const std::string& error) { logEvent("didAbort :  ERROR:  " + error); }

void UpdaterDelegate::didFinishUpdateCycle(const std::string& error)
{
    // A cycle that ended well logs "ERROR:  none".
    logEvent("didFinishUpdateCycle :  ERROR:  " + (error.empty() ? std::string("none") : error));
}
