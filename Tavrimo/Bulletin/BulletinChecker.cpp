/*
 * Carries one bulletin check from the main thread to the download's queue and back.
 * checkForBulletin applies the one-day limit, sets checking_ and takes a Snapshot, so that choose,
 * called in the download's completion, touches no member or setting. The Outcome, or none, is
 * queued to the application's thread, where finish clears checking_, switches the screen and has
 * markAsShown write the settings that the next check reads. The small readers at the top turn
 * missing or wrongly typed members into "none", which the filters can then treat as absent.
 */
#include "Tavrimo/Bulletin/BulletinChecker.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

using Json = nlohmann::json;

// The member of a JSON object, when it is there and of the wanted kind.
std::optional<std::string> textMember(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<int64_t> integerMember(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, and is_number_integer holds
    // for both, so this branch has to rule out the unsigned kind. An unsigned value above
    // 9223372036854775807 does not fit int64_t and gives none, as do 5.0 and "5".
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<int64_t>();
    if (found->is_number_unsigned() && found->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return int64_t(found->get<uint64_t>());
    return std::nullopt;
}

bool isTrue(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// An array all of whose elements are texts.
std::optional<std::vector<std::string>> textsOf(const Json& value)
{
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : value) {
        // One element that is no text voids the whole list: ["a", 1] gives none, while [] gives an
        // empty list. passesFilters depends on the difference, since none lifts its restriction
        // and an empty list matches nothing.
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

std::vector<std::string> alreadyShown()
{
    // A setting that is missing or no list of texts reads as empty, so show-once bulletins then
    // count as not yet shown.
    return textsOf(platform::UserDefaults::standardUserDefaults().objectForKey(BulletinChecker::kAlreadyShownKey))
        .value_or(std::vector<std::string>{});
}

// A page address the bulletin screen may show: an http or https URL.
std::optional<QUrl> pageURL(const std::string& text)
{
    // Strict mode refuses malformed addresses instead of repairing them. The host test below also
    // drops text such as "https:page", which has a fitting scheme but names no server.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) return std::nullopt;
    return url;
}

// Local midnight at the start of a "yyyy-MM-dd" day; none when the text is no such day.
std::optional<QDateTime> localDay(const std::string& text)
{
    const QDate day = QDate::fromString(QString::fromStdString(text), QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid()) return std::nullopt;
    // startOfDay gives the first moment the day really has, which matters where a clock change
    // skips midnight.
    return day.startOfDay();
}

double secondsSinceReferenceDate(std::chrono::system_clock::time_point time)
{
    // Fractions are kept: Unix time 978307261.5 gives 61.5.
    return std::chrono::duration<double>(time.time_since_epoch() - BulletinChecker::kReferenceDate).count();
}

} // namespace

// What a check reads on the main thread before it starts: the rest runs elsewhere.
BulletinChecker::Environment BulletinChecker::systemEnvironment()
{
    Environment environment;
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
    environment.bundleIdentifier = [] { return platform::Bundle::infoString("CFBundleIdentifier"); };
    return environment;
}

BulletinChecker::BulletinChecker(QObject* parent) : BulletinChecker(systemEnvironment(), parent) {}

BulletinChecker::BulletinChecker(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), storage_([this] {
          // environment_ is declared before storage_ in the class and is therefore already set
          // here; with the declarations swapped this would read an unconstructed member.
          auto options = environment_.storage;
          options.ignoreCaches = true; // each check reads the feed as it is now
          return options;
      }()),
      self_(std::make_shared<BulletinChecker*>(this))
{
}

// self_ is the last member and so the first destroyed: a completion arriving while storage_ is
// torn down already finds its weak pointer expired.
BulletinChecker::~BulletinChecker() = default;

BulletinChecker& BulletinChecker::shared()
{
    static auto* checker = new BulletinChecker(); // never released
    return *checker;
}

void BulletinChecker::checkForBulletin(ScreenBinding* screen)
{
    if (!screen || checking_) {
        return;
    }
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    const auto now = environment_.now();
    const Json last = defaults.objectForKey(kLastShownKey);
    if (last.is_number()) {
        // A date in the future (the clock was set back) counts from that date.
        const double since = secondsSinceReferenceDate(now) - last.get<double>();
        // With the last bulletin shown at second 1000, a check at 87399 stops here (86399 < 86400)
        // and one at 87400 goes on. Without a stored number, as before the first bulletin, the
        // test is skipped.
        if (since < double(kInterval.count())) {
            return;
        }
    }
    // finish alone clears this again, so each path through the completion below has to queue a
    // call to it, even when there is no outcome.
    checking_ = true;
    const Snapshot snapshot{now, environment_.preferredLanguages(), environment_.bundleIdentifier(), alreadyShown()};
    // Whole seconds since the reference date make the query differ from one second to the next:
    // Unix time 978307260 gives "nocache=60".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - kReferenceDate);
    std::weak_ptr<BulletinChecker*> checker = self_;
    QPointer<ScreenBinding> binding(screen);
    storage_.fetchObject(
        kFeedObject,
        [checker, binding, snapshot](KRVNMakerStorage::Result result) {
            // The HTTP client's completion queue.
            std::optional<Outcome> outcome;
            if (!result.body) {
                KRVNObjCTools::log("BulletinChecker ERROR: Failed to download the bulletin file: " + result.error);
            } else {
                outcome = choose(*result.body, snapshot);
            }
            // The weak pointer is locked inside the queued call, not here, so that the test for a
            // living checker and the call to finish happen together on the application's thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [checker, binding, outcome = std::move(outcome)] {
                    if (const auto alive = checker.lock()) (*alive)->finish(binding, outcome);
                },
                Qt::QueuedConnection);
        },
        "nocache=" + std::to_string(seconds.count()));
}

std::optional<BulletinChecker::Outcome> BulletinChecker::choose(const std::string& body, const Snapshot& snapshot)
{
    const Json feed = KRVNJSON::parse(body);
    const auto bulletins = feed.is_object() ? feed.find("bulletins") : feed.end();
    // A single element that is no object rejects the whole feed, which spares the later steps that
    // test. An empty array is well shaped and ends at the empty test below, without a log line.
    const bool shaped = feed.is_object() && bulletins != feed.end() && bulletins->is_array() &&
                        std::all_of(bulletins->begin(), bulletins->end(), [](const Json& b) { return b.is_object(); });
    if (!shaped) {
        KRVNObjCTools::log("BulletinChecker ERROR: Failed to parse the JSON bulletin");
        return std::nullopt;
    }
    // These pointers lead into feed and are good only within this method, which is why the Outcome
    // takes a copy of the chosen bulletin.
    std::vector<const Json*> kept;
    for (const auto& bulletin : *bulletins) {
        if (passesFilters(bulletin, snapshot)) kept.push_back(&bulletin);
    }
    if (kept.empty()) return std::nullopt;
    const auto rank = [](const Json* bulletin) {
        return integerMember(*bulletin, "priority").value_or(std::numeric_limits<int64_t>::max());
    };
    // Stability keeps feed order among equals, and a bulletin without a whole-number priority
    // ranks last: priorities 5, none, -1, 5 become -1, the first 5, the second 5, none.
    std::stable_sort(kept.begin(), kept.end(), [&](const Json* a, const Json* b) { return rank(a) < rank(b); });
    // Only the chosen bulletin's sources count: one without a usable page shows nothing.
    const auto page = sourceURL(*kept.front(), snapshot.languages);
    if (!page) return std::nullopt;
    return Outcome{*page, *kept.front()};
}

bool BulletinChecker::passesFilters(const Json& bulletin, const Snapshot& snapshot)
{
    if (const auto ids = bulletin.find("bundle_ids"); ids != bulletin.end()) {
        // Only a proper list of texts restricts; a misshapen "bundle_ids" is passed over like an
        // absent one. Given a list, an installation without an identifier fails as one with a
        // different identifier does.
        if (const auto texts = textsOf(*ids)) {
            if (!snapshot.bundleIdentifier ||
                std::find(texts->begin(), texts->end(), *snapshot.bundleIdentifier) == texts->end())
                return false;
        }
    }
    // "minOSversion" and "maxOSversion" are releases of the other desktop system the feed
    // also serves; they say nothing of a Linux computer, so they hold here.
    if (!isWithinDateRange(textMember(bulletin, "from"), textMember(bulletin, "to"), snapshot.now)) return false;
    if (isTrue(bulletin, "show_once")) {
        // Without a text "bulletinID" there is nothing to look up, and markAsShown records nothing
        // either, so such a bulletin passes here each time.
        if (const auto id = textMember(bulletin, "bulletinID")) {
            if (std::find(snapshot.alreadyShown.begin(), snapshot.alreadyShown.end(), *id) != snapshot.alreadyShown.end())
                return false;
        }
    }
    return true;
}

bool BulletinChecker::isWithinDateRange(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                        std::chrono::system_clock::time_point now)
{
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    // Both bounds are inclusive moments: "from" the 10th and "to" the 12th cover the midnight that
    // opens the 10th up to the midnight that opens the 12th, so the 11th is the last full day.
    if (from) {
        if (const auto first = localDay(*from); first && *first > moment) return false;
    }
    if (to) {
        if (const auto end = localDay(*to)) return *end >= moment;
    }
    return true;
}

std::optional<QUrl> BulletinChecker::sourceURL(const Json& bulletin, const QStringList& preferredLanguages)
{
    const auto sources = bulletin.find("sources");
    if (sources == bulletin.end() || !sources->is_array() || sources->empty() ||
        !std::all_of(sources->begin(), sources->end(), [](const Json& s) { return s.is_object(); }))
        return std::nullopt;
    std::optional<QUrl> fallback;
    for (const auto& source : *sources) {
        const auto location = textMember(source, "location");
        if (!location) continue;
        if (const auto language = textMember(source, "language")) {
            // The source's language is the prefix: "en" matches "en-US", but "en-GB" does not.
            // Feed order outranks the user's order: with de-DE before en-US preferred, and sources
            // en then de, the en page is taken.
            const QString prefix = QString::fromStdString(*language).toUpper();
            const bool matches = std::any_of(preferredLanguages.begin(), preferredLanguages.end(),
                                             [&](const QString& preferred) { return preferred.toUpper().startsWith(prefix); });
            // The first source in the user's languages decides, usable or not.
            if (matches) return pageURL(*location);
        } else if (!fallback) {
            // An unusable address leaves this empty, so a later source without a language can
            // still fill it. It is returned only after the loop, as a matching language further on
            // takes precedence.
            fallback = pageURL(*location);
        }
    }
    return fallback;
}

void BulletinChecker::markAsShown(const Json& bulletin)
{
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // The clock is read anew, so the interval counts from the showing and not from the start of a
    // possibly slow download.
    defaults.setDouble(kLastShownKey, secondsSinceReferenceDate(environment_.now()));
    const auto id = textMember(bulletin, "bulletinID");
    if (id && isTrue(bulletin, "show_once")) {
        auto shown = alreadyShown();
        shown.push_back(*id);
        defaults.setObject(kAlreadyShownKey, shown);
    }
}

void BulletinChecker::finish(QPointer<ScreenBinding> screen, std::optional<Outcome> outcome)
{
    // Cleared first, so that a listener to checkEnded can start another check at once.
    checking_ = false;
    // The pointer is null when the screen binding went during the download. Nothing is recorded
    // then, and the bulletin stays eligible for a later check.
    const bool shown = outcome && screen;
    if (shown) {
        screen->set(WidgetScreen::bulletin(outcome->page));
        markAsShown(outcome->bulletin);
    }
    emit checkEnded(shown);
}
