/*
 * Runs update checks as cycles on the main loop: from Idle to Checking, then back to Idle or on to
 * AwaitingChoice while the window offers a release. startCheck() gets the feed's URL from the
 * delegate on a worker, fetchFeed() loads the feed, feedFetched() parses it and picks a release,
 * and userChose() carries out the answer. A cycle ends in finishCycle(), which resets the state
 * and, with automatic checks on, sets the next timer. userInitiated_ decides whether an outcome
 * without an offer shows in the window.
 */
#include "Tavrimo/shell/Updater.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "Tavrimo/shell/Appcast.h"
#include "Tavrimo/shell/UpdateWindowController.h"
#include "Tavrimo/shell/UpdaterDelegate.h"
#include "platform/Bundle.h"
#include "platform/GivenOrOwn.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/SystemVersion.h"
#include "platform/UserDefaults.h"

Updater::Updater(UpdaterDelegate& delegate, Environment environment)
    : delegate_(delegate),
      environment_(std::move(environment)),
      client_(platform::givenOrOwn(environment_.httpClient, &platform::HttpClient::shared)),
      defaults_(platform::givenOrOwn(environment_.userDefaults, &platform::UserDefaults::standardUserDefaults)),
      window_(std::make_unique<UpdateWindowController>(environment_.makesWindow)),
      worker_(std::make_unique<platform::SerialQueue>("tv.korvane.tavrimo.updater"))
{
    // Settled once at construction, so the later reads of *environment_.offline have a value, and
    // a change of the variable during the run has no effect.
    if (!environment_.offline) {
        environment_.offline = KRVNCommon::EnvironmentVariableEnabled(kOfflineEnvironmentVariable);
    }
    QObject::connect(window_.get(), &UpdateWindowController::userChose, window_.get(),
                     [this](int choice) { userChose(choice); });
}

Updater::~Updater()
{
    // Goes first: callbacks already posted to the main loop then find alive_ gone and leave this
    // object alone. The job on the worker uses delegate_ without that test, so it has to be over
    // before the members go.
    alive_.reset();
    cancelScheduledCheck();
    // The feed choice in flight ends at once; the worker is then joined.
    delegate_.cancelFetches();
    worker_.reset();
    if (feedRequest_ != 0) {
        client_().cancel(feedRequest_);
    }
}

// The delegate's trial fetch uses this request too, so it runs under the same limits as the real
// one: 10 seconds and 1024 * 1024 = 1,048,576 bytes.
platform::HttpRequest Updater::feedRequest(const std::string& url)
{
    platform::HttpRequest request;
    request.url = url;
    request.timeout = kFetchTimeout;
    request.connectTimeout = kFetchTimeout;
    request.maxResponseBytes = kMaxFeedBytes;
    request.httpsOnly = true;
    return request;
}

void Updater::setAutomaticallyChecksForUpdates(bool on)
{
    automatic_ = on;
    if (on && *environment_.offline) {
        KRVNLog(this, "Automatic update checks are off: {} is set", kOfflineEnvironmentVariable);
        automatic_ = false;
    }
    if (!automatic_) {
        cancelScheduledCheck();
        delegate_.willNotScheduleUpdateCheck();
        return;
    }
    // During a check or an open offer no timer is set here; finishCycle() does it once the cycle
    // ends. Turning checks on again while idle restarts the 10 seconds.
    if (state_ == State::Idle) {
        scheduleCheck(kFirstCheckDelay);
    }
}

void Updater::scheduleCheck(std::chrono::seconds delay)
{
    // Keeps at most one timer pending, however often a check is scheduled.
    cancelScheduledCheck();
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        KRVNLog(this, "ERROR: no main loop to schedule the update check on");
        return;
    }
    delegate_.willScheduleUpdateCheck(delay);
    std::weak_ptr<int> alive = alive_;
    timer_ = loop->postAfter(delay, [this, alive] {
        if (alive.lock()) {
            // The timer is spent; clearing its id first keeps startCheck() from cancelling a timer
            // that has already fired.
            timer_ = 0;
            checkForUpdatesInBackground();
        }
    });
}

void Updater::cancelScheduledCheck()
{
    if (timer_ != 0) {
        if (platform::MainLoop* loop = platform::MainLoop::main()) {
            loop->cancelTimer(timer_);
        }
        timer_ = 0;
    }
}

void Updater::checkForUpdates()
{
    switch (state_) {
    case State::Checking:
        // The running check is not repeated: feedFetched() and abort() read this flag only at the
        // end, so the outcome now shows in the window.
        userInitiated_ = true;
        return;
    case State::AwaitingChoice:
        // feedFetched() fills offered_ before it enters this state.
        window_->showUpdateFound(*offered_);
        return;
    case State::Idle:
        startCheck(true);
        return;
    }
}

void Updater::checkForUpdatesInBackground()
{
    if (state_ != State::Idle) {
        return;
    }
    startCheck(false);
}

void Updater::startCheck(bool userInitiated)
{
    // Set before the early exits below, so that abort() and finishCycle() also see a proper cycle
    // with its initiator.
    state_ = State::Checking;
    userInitiated_ = userInitiated;
    cancelScheduledCheck();
    if (*environment_.offline) {
        abort(std::string("update checks are off: ") + kOfflineEnvironmentVariable + " is set");
        return;
    }
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        abort("there is no main loop to finish the check on");
        return;
    }
    // The delegate's choice of the feed fetches it once: never on the main loop.
    std::weak_ptr<int> alive = alive_;
    // feedURLString() blocks until its own trial fetch is over, hence the worker. Only the posted
    // part goes on with the check, back on the main loop, where state_ and the window may be
    // touched.
    worker_->async([this, alive, loop] {
        std::string url = delegate_.feedURLString();
        loop->post([this, alive, url = std::move(url)] {
            if (alive.lock()) {
                fetchFeed(url);
            }
        });
    });
}

void Updater::fetchFeed(const std::string& url)
{
    if (!platform::HttpClient::isHttpsURL(url)) {
        abort("the update feed's URL is no https address: \"" + url + "\"");
        return;
    }
    std::weak_ptr<int> alive = alive_;
    platform::MainLoop* loop = platform::MainLoop::main();
    // The id is kept so that the destructor can cancel the fetch; it is cleared once the response
    // reaches the main loop.
    feedRequest_ = client_().performAsync(feedRequest(url), [this, alive, loop](platform::HttpResponse response) {
        loop->post([this, alive, response = std::move(response)] {
            if (alive.lock()) {
                feedRequest_ = 0;
                feedFetched(response);
            }
        });
    });
}

void Updater::feedFetched(const platform::HttpResponse& response)
{
    if (!response.ok()) {
        abort("the update feed could not be fetched: " + response.error);
        return;
    }
    // A completed request may still carry an error page: 200 to 299 passes, while 404 ends the
    // check with "HTTP status 404".
    if (response.status < 200 || response.status >= 300) {
        abort("the update feed could not be fetched: HTTP status " + std::to_string(response.status));
        return;
    }
    std::string error;
    const auto appcast = Appcast::parse(response.body, error);
    if (!appcast) {
        // A feed that arrived but cannot be parsed is reported as no update found with a reason,
        // not through abort().
        delegate_.didNotFindUpdate(error);
        if (userInitiated_) {
            window_->showCheckFailed(error);
        }
        finishCycle(error);
        return;
    }
    delegate_.didFinishLoadingAppcast(*appcast);

    Appcast::Criteria criteria;
    criteria.currentVersion =
        environment_.currentVersion.value_or(platform::Bundle::infoString("CFBundleVersion").value_or("0"));
    criteria.runningKernelVersion =
        environment_.runningKernelVersion.value_or(platform::SystemVersion::current().text());
    // The user's own check offers a skipped release again.
    if (const std::string skipped = defaults_().stringForKey(kSkippedVersionKey); !userInitiated_ && !skipped.empty()) {
        criteria.skippedVersion = skipped;
    }
    const auto found = appcast->bestValidUpdate(criteria, [this](const AppcastItem& item, const std::string& reason) {
        KRVNLog(this, "The release {} is passed over: {}", item.summary(), reason);
    });
    if (!found) {
        delegate_.didNotFindUpdate();
        if (userInitiated_) {
            window_->showUpToDate();
        }
        finishCycle({});
        return;
    }
    delegate_.didFindValidUpdate(*found);
    // A scheduled find stays out of the window only if the delegate supports gentle reminders and
    // declines to have it shown. The cycle then ends without offered_, so a later check by the
    // user fetches the feed anew.
    const bool gentle =
        delegate_.supportsGentleScheduledUpdateReminders() && !delegate_.shouldHandleShowingScheduledUpdate();
    if (!userInitiated_ && gentle) {
        finishCycle({});
        return;
    }
    // Both are set before the window opens, because userChose() ignores an answer that finds no
    // offer waiting.
    offered_ = *found;
    state_ = State::AwaitingChoice;
    delegate_.willHandleShowingUpdate(*found);
    window_->showUpdateFound(*found);
}

void Updater::abort(const std::string& error)
{
    delegate_.didAbort(error);
    // Has to come before finishCycle(), which clears userInitiated_.
    if (userInitiated_) {
        window_->showCheckFailed(error);
    }
    finishCycle(error);
}

void Updater::userChose(int choice)
{
    if (state_ != State::AwaitingChoice || !offered_) {
        return;
    }
    const AppcastItem item = *offered_;
    const auto answer = static_cast<UpdaterDelegate::Choice>(choice);
    switch (answer) {
    case UpdaterDelegate::Choice::Install:
        // The link was checked to be an https address when the release was picked.
        UrlOpener::shared().openURL(item.link);
        break;
    case UpdaterDelegate::Choice::Skip:
        // One build is remembered: skipping 210 and later 220 leaves only 220 stored.
        defaults_().setString(kSkippedVersionKey, item.versionString);
        break;
    case UpdaterDelegate::Choice::RemindLater:
        // Nothing is stored, so the next check can offer the same release again.
        break;
    }
    delegate_.userDidMakeChoice(answer, item, userInitiated_ ? "user-initiated check" : "scheduled check");
    offered_.reset();
    finishCycle({});
}

void Updater::finishCycle(const std::string& error)
{
    // The delegate hears of the end while state_ is not yet Idle, so a background check requested
    // from within this call is ignored.
    delegate_.didFinishUpdateCycle(error);
    state_ = State::Idle;
    userInitiated_ = false;
    if (automatic_) {
        // Counted from the end of the cycle: an offer found at 10:00 and answered at 15:00 puts
        // the next check at 15:00 the following day.
        scheduleCheck(kCheckInterval);
    }
}
