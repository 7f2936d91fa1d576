/*
 * Pins what KRVNReceiverFamily answers for a device's alias, by turning the traits into one line
 * of text and comparing it with a table of expected lines. describe() writes that text from a
 * Traits value, and memberCount() counts the members of Traits at compile time, so that a test can
 * tell whether describe() reads them all. The table kFamilies serves two tests: one looks up each
 * alias in several ways, the other checks that the class lists the same aliases. The remaining
 * tests cover aliases outside the table and the rules that go by part of a name.
 */
#include "KRVNModel/KRVNReceiverFamily.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>

namespace {

using F = KRVNReceiverFamily;

// Uses the enumerator's number as an index into names, so the names must stand in the enumerators'
// order and cover each value passed in. There is no bounds check; a new enumerator needs its name
// added at the same place in the caller's list.
template <class Kind>
std::string nameOf(Kind kind, std::initializer_list<const char*> names)
{
    return names.begin()[static_cast<int>(kind)];
}

// Stands for any one member in a brace initializer.
struct AnyMember {
    // Converts to whatever type the member being initialized has, so one placeholder fits bools,
    // ints and enums alike. memberCount() uses it inside a requires expression, which checks that
    // the braces compile and runs nothing.
    template <class T>
    operator T() const
    {
        return T{};
    }
};

// How many members an aggregate of scalars has: the most initializers its braces take.
template <class T, class... Members>
constexpr size_t memberCount()
{
    // Tries the braces with one placeholder more than last time, and recurses as long as that
    // compiles. For a struct of two ints, one and two placeholders compile and three do not, so
    // the call holding two in Members returns 2. The count relies on the members being scalars,
    // since a nested array could take several placeholders.
    if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
        return memberCount<T, Members..., AnyMember>();
    } else {
        return sizeof...(Members);
    }
}

// The traits that are on, by name; numbers and kinds where they differ from the default.
// membersNamed counts the members of Traits that the description reads.
std::string describe(const KRVNReceiverFamily::Traits& t, size_t* membersNamed = nullptr)
{
    std::string text;
    // Counts the members before looking at the flag, so a trait that is off still counts as read.
    // The text gets only the traits that are on, with a single space between them and none at the
    // ends, because the tests compare whole strings.
    const auto add = [&text, membersNamed](bool on, const std::string& name, size_t members = 1) {
        if (membersNamed) *membersNamed += members;
        if (!on) return;
        if (!text.empty()) text += ' ';
        text += name;
    };
    add(t.stopsWithDelay, "stopsWithDelay");
    add(t.sonyFraming, "sonyFraming");
    add(t.waitsSecondAfterCapture, "waitsSecondAfterCapture");
    add(t.chunkedMirror, "chunkedMirror");
    add(t.mirrorEndsWhenIdle, "mirrorEndsWhenIdle");
    add(t.mirrorWithoutContentFeatures, "mirrorWithoutContentFeatures");
    add(t.slowStartOn2013Models, "slowStartOn2013Models");
    add(t.samsungNative, "samsungNative");
    // Three members share one entry, hence the 3 at the end. If one of them differs from its
    // default, all three are written: 2000, 2000 and 0 give fragments=2000/2000/0. The values 200,
    // 200 and 150 must match the defaults in Traits, or a plain renderer would no longer give an
    // empty text.
    add(t.fragmentMaxMsWholeDisplay != 200 || t.fragmentMaxMsWindow != 200 || t.fragmentMinMs != 150,
        "fragments=" + std::to_string(t.fragmentMaxMsWholeDisplay) + "/" + std::to_string(t.fragmentMaxMsWindow) + "/" +
            std::to_string(t.fragmentMinMs),
        3);
    add(t.describedAtTenFps, "describedAtTenFps");
    add(t.capsMirrorRate, "capsMirrorRate");
    // nameOf() runs even when the flag is false, because the arguments are evaluated before the
    // call. The default therefore needs its name in the list too, and it holds its place so that
    // the names after it line up.
    add(t.videoTuning != F::VideoTuning::Common, "videoTuning=" + nameOf(t.videoTuning,
        {"Common", "SamsungDLNA", "LGDLNA", "LGApp", "Sony", "Philips", "Roku", "Cast", "Panasonic", "AndroidTV",
         "FireTV", "Hisense", "TCL"}));
    add(t.startsAtFullRate, "startsAtFullRate");
    add(t.keepsRateForTSBuffer, "keepsRateForTSBuffer");
    add(t.acceleratesCMAFAlways, "acceleratesCMAFAlways");
    add(t.receiverApp != F::ReceiverApp::None, "receiverApp=" + nameOf(t.receiverApp,
        {"None", "Samsung", "LG", "FireTV"}));
    add(t.cmaf != F::CMAFSource::Kind, "cmaf=" + nameOf(t.cmaf, {"Kind", "LGDriver", "SamsungDriver", "Always"}));
    add(t.noUPnPRecord, "noUPnPRecord");
    add(t.mirrorStartsAtNextStep, "mirrorStartsAtNextStep");
    add(t.resetsForEachConnection, "resetsForEachConnection");
    add(t.alwaysSafestSequence, "alwaysSafestSequence");
    add(t.playsHLSDirectly, "playsHLSDirectly");
    add(t.wildcardDLNAProfile, "wildcardDLNAProfile");
    add(t.lgDLNASteps, "lgDLNASteps");
    add(t.asksToAllowConnection, "asksToAllowConnection");
    add(t.showsAllowConnectionAlert, "showsAllowConnectionAlert");
    add(t.launchedOn2015And2016Models, "launchedOn2015And2016Models");
    add(t.samsungDLNADescription, "samsungDLNADescription");
    add(t.sharesHostWithCompanion, "sharesHostWithCompanion");
    // Zero is the default and is left out. The table's 82800 is 23 hours in seconds, and 10800 is
    // 3 hours.
    add(t.fixedItemDurationSec != 0, "fixedItemDurationSec=" + std::to_string(t.fixedItemDurationSec));
    add(t.mapsContentType, "mapsContentType");
    add(t.keepsDriverAlias, "keepsDriverAlias");
    add(t.trackDurationInMs, "trackDurationInMs");
    add(t.matchedByFriendlyName, "matchedByFriendlyName");
    add(t.nothingToStop, "nothingToStop");
    add(t.samsungFileRules, "samsungFileRules");
    add(t.lgFileRules, "lgFileRules");
    add(t.castCodecRules, "castCodecRules");
    add(t.arcelikCodecRules, "arcelikCodecRules");
    add(t.refusesHighFrameRateFiles, "refusesHighFrameRateFiles");
    add(t.needsOriginalResolution, "needsOriginalResolution");
    add(t.hasNativePlayer, "hasNativePlayer");
    add(t.mayHaveLimitedAccess, "mayHaveLimitedAccess");
    add(t.waitsBeforeNextFile, "waitsBeforeNextFile");
    add(t.remoteControlOnly, "remoteControlOnly");
    add(t.noSeeking, "noSeeking");
    add(t.noSeekBar, "noSeekBar");
    add(t.brand != F::Brand::None, "brand=" + nameOf(t.brand,
        {"None", "Samsung", "LG", "Chromecast", "Roku", "Sony", "Philips", "FireTV", "Panasonic", "Arcelik",
         "Hisense", "TCL", "Sharp", "Toshiba"}));
    add(t.installHelp != F::InstallHelp::None, "installHelp=" + nameOf(t.installHelp,
        {"None", "Roku", "FireTV", "Samsung"}));
    add(t.rowIcon != F::RowIcon::Kind, "rowIcon=" + nameOf(t.rowIcon, {"Kind", "ReceiverApp", "Android"}));
    add(t.screenWaitsForStop, "screenWaitsForStop");
    return text;
}

// The traits are compared as one string, so the words of a row must stand in the order of the
// add() calls in describe(). An empty string means that nothing differs from the defaults.
struct Case {
    const char* alias;
    const char* traits;
};

// Every alias a driver or the capabilities list gives a device, with what its family does
// differently from a plain DLNA renderer.
const Case kFamilies[] = {
    {"SamsungTV", "slowStartOn2013Models describedAtTenFps videoTuning=SamsungDLNA asksToAllowConnection "
                  "showsAllowConnectionAlert samsungDLNADescription samsungFileRules brand=Samsung installHelp=Samsung"},
    {"SamsungTVNative", "samsungNative fragments=2000/2000/0 startsAtFullRate receiverApp=Samsung cmaf=SamsungDriver "
                        "showsAllowConnectionAlert launchedOn2015And2016Models samsungFileRules brand=Samsung "
                        "rowIcon=ReceiverApp"},
    {"SamsungTVNative_Manual",
     "samsungNative fragments=2000/2000/0 startsAtFullRate receiverApp=Samsung samsungFileRules brand=Samsung "
     "rowIcon=ReceiverApp"},
    {"OONSamsung", "samsungNative fragments=2000/2000/0 capsMirrorRate brand=Samsung"},
    {"LGDLNATV", "stopsWithDelay chunkedMirror videoTuning=LGDLNA resetsForEachConnection lgDLNASteps "
                 "fixedItemDurationSec=82800 lgFileRules brand=LG screenWaitsForStop"},
    {"LGTVNative", "stopsWithDelay fragments=1000/2000/0 videoTuning=LGApp acceleratesCMAFAlways receiverApp=LG "
                   "cmaf=LGDriver mirrorStartsAtNextStep lgFileRules brand=LG rowIcon=ReceiverApp screenWaitsForStop"},
    {"OONCMAFLG", "fragments=1000/2000/0 capsMirrorRate videoTuning=LGApp cmaf=Always brand=LG"},
    {"OONTSLG", "capsMirrorRate brand=LG"},
    {"OONRoku", "capsMirrorRate brand=Roku"},
    {"OONTS", "capsMirrorRate"},
    {"SonyTV", "stopsWithDelay sonyFraming waitsSecondAfterCapture videoTuning=Sony startsAtFullRate "
               "resetsForEachConnection sharesHostWithCompanion brand=Sony screenWaitsForStop"},
    {"PhilipsTV",
     "videoTuning=Philips startsAtFullRate keepsRateForTSBuffer sharesHostWithCompanion noSeekBar brand=Philips"},
    {"PanasonicTV", "videoTuning=Panasonic resetsForEachConnection sharesHostWithCompanion fixedItemDurationSec=82800 "
                    "brand=Panasonic"},
    {"HisenseTV",
     "stopsWithDelay chunkedMirror videoTuning=Hisense sharesHostWithCompanion brand=Hisense screenWaitsForStop"},
    {"TCLTV", "chunkedMirror mirrorEndsWhenIdle videoTuning=TCL sharesHostWithCompanion fixedItemDurationSec=10800 "
              "remoteControlOnly noSeekBar brand=TCL"},
    {"ToshibaTV",
     "mirrorWithoutContentFeatures sharesHostWithCompanion trackDurationInMs noSeeking noSeekBar brand=Toshiba"},
    {"SharpTV", "sharesHostWithCompanion mapsContentType refusesHighFrameRateFiles brand=Sharp"},
    {"ARCELIK", "sharesHostWithCompanion arcelikCodecRules brand=Arcelik"},
    {"ANDROIDTV", "stopsWithDelay videoTuning=AndroidTV alwaysSafestSequence rowIcon=Android screenWaitsForStop"},
    {"WDTV", "wildcardDLNAProfile"},
    {"IPIMediaRenderer", ""},
    {"ROKU", "stopsWithDelay videoTuning=Roku keepsDriverAlias hasNativePlayer mayHaveLimitedAccess brand=Roku "
             "installHelp=Roku screenWaitsForStop"},
    {"ROKU_Manual", "stopsWithDelay videoTuning=Roku brand=Roku"},
    {"CAST", "videoTuning=Cast startsAtFullRate castCodecRules waitsBeforeNextFile brand=Chromecast screenWaitsForStop"},
    {"CASTGoogle", "videoTuning=Cast startsAtFullRate castCodecRules needsOriginalResolution waitsBeforeNextFile "
                   "brand=Chromecast screenWaitsForStop"},
    {"FireTV", "stopsWithDelay videoTuning=FireTV alwaysSafestSequence playsHLSDirectly brand=FireTV "
               "installHelp=FireTV screenWaitsForStop"},
    {"FireTVOON",
     "stopsWithDelay videoTuning=FireTV receiverApp=FireTV noUPnPRecord mirrorStartsAtNextStep brand=FireTV"},
    {"FireTVFling", "matchedByFriendlyName nothingToStop brand=FireTV"},
    {"FIRETVDIAL", "nothingToStop brand=FireTV installHelp=FireTV"},
    {"FireTVPL", ""},
    {"FireTVKO", ""},
    {"FireTVTR", ""},
    {"FireTVSA", ""},
    {"FireTVDORM", ""},
    {"DIAL", ""},
    {"XBMC", ""},
    {"PopcornHour", ""},
    {"Xbox360", ""},
    {"WMP", ""},
    {"Proximus", ""},
    {"Rygel", ""},
};

} // namespace

// Looks each alias up as a plain string, as an optional, and in upper case both with and without
// regard to case. The lookups must agree on the traits, except for the case-sensitive one when
// upper-casing has changed the alias.
TEST(KRVNReceiverFamilyTest, EveryFamilyHasItsTraits)
{
    for (const auto& c : kFamilies) {
        EXPECT_EQ(describe(F::traitsOf(c.alias)), c.traits) << c.alias;
        EXPECT_EQ(describe(F::traitsOf(std::optional<std::string>(c.alias))), c.traits) << c.alias;
        std::string shouted = c.alias;
        // toupper() takes an unsigned char value or EOF; a negative char passed straight in would
        // be undefined behaviour.
        for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(describe(F::traitsOfIgnoringCase(shouted)), c.traits) << shouted;
        // traitsOf() tells cases apart: SONYTV finds nothing, while ROKU is already upper case and
        // still finds its row. This holds because no alias in the table is the upper-case form of
        // another.
        EXPECT_EQ(describe(F::traitsOf(shouted)), shouted == c.alias ? c.traits : "") << shouted;
    }
}

TEST(KRVNReceiverFamilyTest, TheDescriptionReadsEveryTrait)
{
    // A trait that describe() does not read would go unpinned by the rows above.
    size_t named = 0;
    // Default traits will do, because the count does not depend on which traits are on. The text
    // itself is dropped.
    describe(F::Traits{}, &named);
    // A member added to Traits raises memberCount() but not named, so this fails until describe()
    // has an add() call for it.
    EXPECT_EQ(named, memberCount<F::Traits>()) << "describe() must name every member of KRVNReceiverFamily::Traits";
}

TEST(KRVNReceiverFamilyTest, TheTableListsExactlyTheFamiliesAboveOnceWhateverTheCase)
{
    // A multiset keeps duplicates, so an alias that the class lists twice makes the comparison
    // with the table fail.
    std::multiset<std::string> listed;
    std::set<std::string> shouted;
    for (const auto alias : F::aliases()) {
        listed.emplace(alias);
        std::string upper(alias);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        shouted.insert(upper);
    }
    std::multiset<std::string> expected;
    for (const auto& c : kFamilies) expected.emplace(c.alias);
    EXPECT_EQ(listed, expected);
    // The set merges aliases that differ only in case. Equal sizes mean there are none, so a
    // lookup that ignores case can have one answer at most.
    EXPECT_EQ(shouted.size(), listed.size());
}

TEST(KRVNReceiverFamilyTest, AnAliasNotListedHasNoTraits)
{
    // A renderer the table does not know, or none at all, is a plain DLNA renderer.
    for (const char* alias : {"", "sonytv", "SonyTV ", "Samsung", "OONFuture", "FireTVX"}) {
        // These are near misses: wrong case, a trailing space, a bare beginning, an unknown
        // ending. The lookup takes the whole alias exactly and neither trims it nor matches by
        // prefix.
        EXPECT_EQ(describe(F::traitsOf(alias)), "") << alias;
    }
    // Ignoring case does not extend to ignoring spaces.
    EXPECT_EQ(describe(F::traitsOfIgnoringCase("SonyTV ")), "");
    EXPECT_EQ(describe(F::traitsOf(std::optional<std::string>())), "");
}

TEST(KRVNReceiverFamilyTest, RulesByPartOfTheAliasHoldForAliasesNotListed)
{
    // needsProxy has three answers: yes, no, and empty when the name does not decide.
    struct NameCase {
        const char* alias;
        std::optional<bool> needsProxy;
        bool relayed;
    };
    // The proxy rule looks for parts of the name in either case: firetvdial and
    // samsungTVNative_Manual still match, and so does SonyTV2, although no family has that alias.
    // The LG aliases split, with LGDLNATV needing the proxy and LGTVNative left undecided. The
    // relay rule finds OON at the start, as in OONSamsung, or at the end, as in FireTVOON.
    const NameCase cases[] = {
        {"FireTV", false, false},
        {"FireTVOON", false, true},
        {"firetvdial", false, false},
        {"MyFireTVSamsung", false, false}, // a Fire TV first
        {"SamsungTV", true, false},
        {"OONSamsung", true, true},
        {"samsungTVNative_Manual", true, false},
        {"PanasonicTV", true, false},
        {"IPIMediaRenderer", true, false},
        {"SharpTV", true, false},
        {"ToshibaTV", true, false},
        {"TCLTV", true, false},
        {"SonyTV2", true, false},
        {"LGDLNATV", true, false},
        {"LGTVNative", std::nullopt, false},
        {"OONCMAFLG", std::nullopt, true},
        {"PhilipsTV", std::nullopt, false},
        {"ROKU", std::nullopt, false},
        {"oonts", std::nullopt, false}, // the relay's mark is upper-case
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Comparing optionals keeps an empty answer apart from false, so a name left undecided
        // cannot pass for one that needs no proxy.
        EXPECT_EQ(F::needsProxyByName(c.alias), c.needsProxy) << c.alias;
        EXPECT_EQ(F::isRelayedByName(c.alias), c.relayed) << c.alias;
    }
}
