#pragma once

#include "KRVNCommon/KRVNMakerStorage.h"
#include "KRVNCommon/KRVNSettingsKeys.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ScreenBinding;

// The check for a news bulletin that the main screen starts each time it comes on screen
// while the engine is idle and no file plays. It fetches the feed "bulletin.json" from the
// maker's storage, keeps the bulletins meant for this installation (application, date
// window, shown once; the feed's system-version bounds, releases of another system, always
// hold), takes the one of lowest priority and, when it has a
// page in one of the user's languages or a default page, switches the panel to the bulletin
// screen with that page and records it as shown. After a bulletin was shown no check runs
// for a day. Failures end the check quietly; a failed download and a feed of the wrong
// shape leave one line in the log.
//
// One check runs at a time (a second one while the first is under way would show the same
// bulletin twice). The download, parsing and choice run off the main thread; the switch and
// the record of the shown bulletin on it.
//
// QML: the singleton `BulletinChecker` of "Tavrimo.Bulletin".
class BulletinChecker final : public QObject {
    Q_OBJECT

public:
    // The feed's object on the maker's storage.
    static constexpr const char* kFeedObject = "bulletin.json";
    // Settings: when the last bulletin was shown (seconds since 2001-01-01 00:00 UTC), and
    // the identifiers of the show-once bulletins shown so far.
    static constexpr const char* kLastShownKey = KRVNSettingsKeys::kLastShownBulletinDate;
    static constexpr const char* kAlreadyShownKey = KRVNSettingsKeys::kAlreadyShownBulletins;
    // The least time between two bulletins.
    static constexpr std::chrono::seconds kInterval{86400};
    // 2001-01-01 00:00:00 UTC in Unix time: the base of stored dates and of the feed's
    // cache-busting query.
    static constexpr std::chrono::seconds kReferenceDate{978307200};

    // What a check reads of the world; tests give their own.
    struct Environment {
        std::function<std::chrono::system_clock::time_point()> now;
        // The user's preferred languages, most preferred first ("en-US", "de-DE").
        std::function<QStringList()> preferredLanguages;
        std::function<std::optional<std::string>()> bundleIdentifier;
        // Where the feed comes from (the HTTP client, the base URL).
        KRVNMakerStorage::Options storage;
    };
    static Environment systemEnvironment();

    explicit BulletinChecker(QObject* parent = nullptr);
    explicit BulletinChecker(Environment environment, QObject* parent = nullptr);
    ~BulletinChecker() override;

    // The checker the screens use.
    static BulletinChecker& shared();

    // Starts a check unless a bulletin was shown less than a day ago or a check is under
    // way; returns at once. A bulletin found later switches `screen` to it, on the main
    // thread, whatever the panel shows then. Main thread only.
    Q_INVOKABLE void checkForBulletin(ScreenBinding* screen);
    bool isChecking() const { return checking_; }

    // Whether a bulletin with these "from" and "to" days ("yyyy-MM-dd", read as local
    // midnight) is shown at `now`. A text that reads as no date counts as absent.
    static bool isWithinDateRange(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                  std::chrono::system_clock::time_point now);
    // The page of a bulletin for these preferred languages: the first source, in feed
    // order, whose language begins one of them (case-insensitively); else the first source
    // without a language. None when the matching source's address is no http(s) URL.
    static std::optional<QUrl> sourceURL(const nlohmann::json& bulletin, const QStringList& preferredLanguages);
    // Records a shown bulletin: the time, and the identifier of a show-once bulletin.
    void markAsShown(const nlohmann::json& bulletin);

    // What a check knows of the installation when its feed arrives.
    struct Snapshot {
        std::chrono::system_clock::time_point now;
        QStringList languages;
        std::optional<std::string> bundleIdentifier;
        std::vector<std::string> alreadyShown;
    };
    // The bulletin to show and its page.
    struct Outcome {
        QUrl page;
        nlohmann::json bulletin;
    };
    // The step of a check that reads the feed's text and chooses the bulletin; none when the
    // feed is of the wrong shape (logged) or no bulletin is meant for the installation.
    static std::optional<Outcome> choose(const std::string& body, const Snapshot& snapshot);

signals:
    // A check ended: with a bulletin shown or without. Main thread.
    void checkEnded(bool shown);

private:
    static bool passesFilters(const nlohmann::json& bulletin, const Snapshot& snapshot);
    void finish(QPointer<ScreenBinding> screen, std::optional<Outcome> outcome);

    Environment environment_;
    KRVNMakerStorage storage_;
    bool checking_ = false;
    // Completions that arrive after the checker went find this gone.
    std::shared_ptr<BulletinChecker*> self_;
};
