/*
 * Answers questions about a receiver from its alias, in two ways. The traitsOf lookups search one
 * constant table for a whole alias and return a reference into it, or to a shared set of defaults
 * when nothing matches. needsProxyByName and isRelayedByName skip the table and look for parts of
 * the name, so they also answer for aliases that have no row. Nothing here changes after start-up.
 */
#include "KRVNModel/KRVNReceiverFamily.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

using F = KRVNReceiverFamily;
using App = KRVNReceiverFamily::ReceiverApp;
using CMAF = KRVNReceiverFamily::CMAFSource;
using Tuning = KRVNReceiverFamily::VideoTuning;
using Brand = KRVNReceiverFamily::Brand;
using Help = KRVNReceiverFamily::InstallHelp;
using Icon = KRVNReceiverFamily::RowIcon;

// The array below takes its length from its rows, which is why each one spells out Row: the
// element type and count are deduced from them. Adding a family means adding a row, with no count
// to update.
struct Row {
    // The lookups stop at the first match, so a second row with the same alias would never be
    // reached.
    const char* alias;
    // Rows with empty braces carry the defaults only. Their traits equal those of an unlisted
    // alias, but the alias still appears in aliases().
    KRVNReceiverFamily::Traits traits;
};

// One row per alias; traits not named keep their defaults (designated initializers follow
// the order of the declarations in Traits).
const std::array kRows = {
    Row{F::kSamsungTV,
        {.slowStartOn2013Models = true, .describedAtTenFps = true, .videoTuning = Tuning::SamsungDLNA,
         .asksToAllowConnection = true, .showsAllowConnectionAlert = true, .samsungDLNADescription = true,
         .samsungFileRules = true, .brand = Brand::Samsung, .installHelp = Help::Samsung}},
    Row{F::kSamsungTVNative,
        {.samsungNative = true, .fragmentMaxMsWholeDisplay = 2000, .fragmentMaxMsWindow = 2000, .fragmentMinMs = 0,
         .startsAtFullRate = true, .receiverApp = App::Samsung, .cmaf = CMAF::SamsungDriver,
         .showsAllowConnectionAlert = true, .launchedOn2015And2016Models = true, .samsungFileRules = true,
         .brand = Brand::Samsung, .rowIcon = Icon::ReceiverApp}},
    Row{F::kSamsungTVNativeManual,
        {.samsungNative = true, .fragmentMaxMsWholeDisplay = 2000, .fragmentMaxMsWindow = 2000, .fragmentMinMs = 0,
         .startsAtFullRate = true, .receiverApp = App::Samsung, .samsungFileRules = true, .brand = Brand::Samsung,
         .rowIcon = Icon::ReceiverApp}},
    Row{F::kOONSamsung,
        {.samsungNative = true, .fragmentMaxMsWholeDisplay = 2000, .fragmentMaxMsWindow = 2000, .fragmentMinMs = 0,
         .capsMirrorRate = true, .brand = Brand::Samsung}},
    Row{F::kLGDLNATV,
        {.stopsWithDelay = true, .chunkedMirror = true, .videoTuning = Tuning::LGDLNA, .resetsForEachConnection = true,
         .lgDLNASteps = true, .fixedItemDurationSec = 82800, .lgFileRules = true, .brand = Brand::LG,
         .screenWaitsForStop = true}},
    Row{F::kLGTVNative,
        {.stopsWithDelay = true, .fragmentMaxMsWholeDisplay = 1000, .fragmentMaxMsWindow = 2000, .fragmentMinMs = 0,
         .videoTuning = Tuning::LGApp, .acceleratesCMAFAlways = true, .receiverApp = App::LG, .cmaf = CMAF::LGDriver,
         .mirrorStartsAtNextStep = true, .lgFileRules = true, .brand = Brand::LG, .rowIcon = Icon::ReceiverApp,
         .screenWaitsForStop = true}},
    Row{F::kOONCMAFLG,
        {.fragmentMaxMsWholeDisplay = 1000, .fragmentMaxMsWindow = 2000, .fragmentMinMs = 0, .capsMirrorRate = true,
         .videoTuning = Tuning::LGApp, .cmaf = CMAF::Always, .brand = Brand::LG}},
    Row{F::kOONTSLG, {.capsMirrorRate = true, .brand = Brand::LG}},
    Row{F::kOONRoku, {.capsMirrorRate = true, .brand = Brand::Roku}},
    Row{F::kOONTS, {.capsMirrorRate = true}},
    Row{F::kSonyTV,
        {.stopsWithDelay = true, .sonyFraming = true, .waitsSecondAfterCapture = true, .videoTuning = Tuning::Sony,
         .startsAtFullRate = true, .resetsForEachConnection = true, .sharesHostWithCompanion = true,
         .brand = Brand::Sony, .screenWaitsForStop = true}},
    Row{F::kPhilipsTV,
        {.videoTuning = Tuning::Philips, .startsAtFullRate = true, .keepsRateForTSBuffer = true,
         .sharesHostWithCompanion = true, .noSeekBar = true, .brand = Brand::Philips}},
    Row{F::kPanasonicTV,
        {.videoTuning = Tuning::Panasonic, .resetsForEachConnection = true, .sharesHostWithCompanion = true,
         .fixedItemDurationSec = 82800, .brand = Brand::Panasonic}},
    Row{F::kHisenseTV,
        {.stopsWithDelay = true, .chunkedMirror = true, .videoTuning = Tuning::Hisense, .sharesHostWithCompanion = true,
         .brand = Brand::Hisense, .screenWaitsForStop = true}},
    Row{F::kTCLTV,
        {.chunkedMirror = true, .mirrorEndsWhenIdle = true, .videoTuning = Tuning::TCL, .sharesHostWithCompanion = true,
         .fixedItemDurationSec = 10800, .remoteControlOnly = true, .noSeekBar = true, .brand = Brand::TCL}},
    Row{F::kToshibaTV,
        {.mirrorWithoutContentFeatures = true, .sharesHostWithCompanion = true, .trackDurationInMs = true,
         .noSeeking = true, .noSeekBar = true, .brand = Brand::Toshiba}},
    Row{F::kSharpTV,
        {.sharesHostWithCompanion = true, .mapsContentType = true, .refusesHighFrameRateFiles = true,
         .brand = Brand::Sharp}},
    Row{F::kArcelik, {.sharesHostWithCompanion = true, .arcelikCodecRules = true, .brand = Brand::Arcelik}},
    Row{F::kAndroidTV,
        {.stopsWithDelay = true, .videoTuning = Tuning::AndroidTV, .alwaysSafestSequence = true,
         .rowIcon = Icon::Android, .screenWaitsForStop = true}},
    Row{F::kWDTV, {.wildcardDLNAProfile = true}},
    Row{F::kIPIMediaRenderer, {}},
    Row{F::kRoku,
        {.stopsWithDelay = true, .videoTuning = Tuning::Roku, .keepsDriverAlias = true, .hasNativePlayer = true,
         .mayHaveLimitedAccess = true, .brand = Brand::Roku, .installHelp = Help::Roku, .screenWaitsForStop = true}},
    Row{F::kRokuManual, {.stopsWithDelay = true, .videoTuning = Tuning::Roku, .brand = Brand::Roku}},
    Row{F::kCast,
        {.videoTuning = Tuning::Cast, .startsAtFullRate = true, .castCodecRules = true, .waitsBeforeNextFile = true,
         .brand = Brand::Chromecast, .screenWaitsForStop = true}},
    Row{F::kCastGoogle,
        {.videoTuning = Tuning::Cast, .startsAtFullRate = true, .castCodecRules = true, .needsOriginalResolution = true,
         .waitsBeforeNextFile = true, .brand = Brand::Chromecast, .screenWaitsForStop = true}},
    Row{F::kFireTV,
        {.stopsWithDelay = true, .videoTuning = Tuning::FireTV, .alwaysSafestSequence = true, .playsHLSDirectly = true,
         .brand = Brand::FireTV, .installHelp = Help::FireTV, .screenWaitsForStop = true}},
    Row{F::kFireTVOON,
        {.stopsWithDelay = true, .videoTuning = Tuning::FireTV, .receiverApp = App::FireTV, .noUPnPRecord = true,
         .mirrorStartsAtNextStep = true, .brand = Brand::FireTV}},
    Row{F::kFireTVFling, {.matchedByFriendlyName = true, .nothingToStop = true, .brand = Brand::FireTV}},
    Row{F::kFireTVDial, {.nothingToStop = true, .brand = Brand::FireTV, .installHelp = Help::FireTV}},
    Row{F::kFireTVPL, {}},
    Row{F::kFireTVKO, {}},
    Row{F::kFireTVTR, {}},
    Row{F::kFireTVSA, {}},
    Row{F::kFireTVDORM, {}},
    Row{F::kDial, {}},
    Row{F::kXBMC, {}},
    Row{F::kPopcornHour, {}},
    Row{F::kXbox360, {}},
    Row{F::kWMP, {}},
    Row{F::kProximus, {}},
    Row{F::kRygel, {}},
};

// Shared answer for an absent or unlisted alias. Callers always get a usable reference and need no
// null check, but they cannot tell an unlisted alias from a row without traits of its own.
const KRVNReceiverFamily::Traits kNone{};

} // namespace

const KRVNReceiverFamily::Traits& KRVNReceiverFamily::traitsOf(std::string_view alias)
{
    // Compares the whole text and respects case. The result refers to the table and not to the
    // argument, so it stays valid after the alias is gone.
    const auto row = std::find_if(kRows.begin(), kRows.end(), [alias](const Row& r) { return alias == r.alias; });
    return row == kRows.end() ? kNone : row->traits;
}

const KRVNReceiverFamily::Traits& KRVNReceiverFamily::traitsOf(const std::optional<std::string>& alias)
{
    // The explicit string_view selects the other overload. Passing the std::string itself would be
    // ambiguous, as it converts equally well to a string_view and to an optional.
    return alias ? traitsOf(std::string_view(*alias)) : kNone;
}

const KRVNReceiverFamily::Traits& KRVNReceiverFamily::traitsOfIgnoringCase(std::string_view alias)
{
    // Same search with letter case ignored. Should two aliases ever differ only in case, the
    // earlier row would win here, while traitsOf would keep them apart.
    const auto row = std::find_if(kRows.begin(), kRows.end(),
                                  [alias](const Row& r) { return platform::AsciiText::equalsIgnoringCase(alias, r.alias); });
    return row == kRows.end() ? kNone : row->traits;
}

std::vector<std::string_view> KRVNReceiverFamily::aliases()
{
    std::vector<std::string_view> all;
    // The views point at the alias texts of the rows without copying them, in table order,
    // including rows that have only default traits.
    for (const Row& row : kRows) all.emplace_back(row.alias);
    return all;
}

double KRVNReceiverFamily::firstPlayLimitSec(const std::optional<std::string>& alias,
                                             const std::optional<std::string>& productCap)
{
    // All three conditions must hold, and productCap is checked before it is read. Of the rows,
    // only kSamsungTV names slowStartOn2013Models. For that alias, a productCap containing "Y2013"
    // anywhere gives the 2013 limit, while "Y2014", "y2013" or an absent text gives the usual one.
    const bool slow2013Model =
        traitsOf(alias).slowStartOn2013Models && productCap && productCap->find("Y2013") != std::string::npos;
    return slow2013Model ? kFirstPlayLimitOn2013ModelsSec : kFirstPlayLimitSec;
}

std::optional<bool> KRVNReceiverFamily::needsProxyByName(std::string_view alias)
{
    // Uppercasing makes the search ignore case, which works only while the parts searched for are
    // themselves written in capitals.
    const std::string name = platform::AsciiText::uppercased(alias);
    // Tested before the list so that it takes precedence: a name holding both "FIRETV" and
    // "SAMSUNG" answers false.
    if (name.find("FIRETV") != std::string::npos) {
        return false;
    }
    // Keep the 8 in step with the entries. A size larger than the list would leave empty views at
    // the end, and since an empty text is found in every name, every alias that gets this far
    // would answer true.
    static constexpr std::array<std::string_view, 8> proxiedFamilies = {
        "SAMSUNG", "PANASONICTV", "IPIMEDIARENDERER", "SHARPTV", "TOSHIBATV", "TCLTV", "SONYTV", "LGDLNATV"};
    for (std::string_view part : proxiedFamilies) {
        // A part may stand anywhere in the name, but it must be complete: "MySonyTV2" matches
        // "SONYTV", while "Sony" alone does not.
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    // None means that the name settles nothing, which differs from false; the caller has to decide
    // by other means.
    return std::nullopt;
}

bool KRVNReceiverFamily::isRelayedByName(std::string_view alias)
{
    // Case counts here, unlike in needsProxyByName: "OONRoku" answers true and "oonRoku" false.
    // The three letters may stand anywhere, so a new alias that happens to contain them would
    // count as relayed too.
    return alias.find("OON") != std::string_view::npos;
}
