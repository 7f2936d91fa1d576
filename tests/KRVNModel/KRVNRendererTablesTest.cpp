/*
 * Checks the small lookup tables that describe how a renderer family behaves: its capabilities per
 * media kind, the steps for changing items, response timeouts, action names and workarounds. The
 * first three are built from JSON dictionaries and then queried, and the tests concentrate on what
 * happens when an entry is missing, misspelt or of the wrong type. Sequences are resolved in two
 * stages, from a transition to a sequence name and from that name to its steps in a separate list
 * of descriptions.
 */
#include "KRVNModel/KRVNRendererCapabilityList.h"
#include "KRVNModel/KRVNRendererResponseTimeouts.h"
#include "KRVNModel/KRVNRendererSequences.h"
#include "KRVNModel/KRVNRendererUPnPActions.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"

#include <gtest/gtest.h>

#include <memory>

using Dictionary = nlohmann::ordered_json;
using Steps = KRVNRendererSequences::Steps;

TEST(KRVNRendererCapabilityListTest, CapabilityTextsGiveTheirBits)
{
    struct Case {
        const char* text;
        int bits;
    };
    // The rows fit together as bits: VOLUME 1, the three kinds of seeking 2, 4 and 8, PAUSE 16,
    // SHOW_POSITION 32 and MUTE 64. SEEK stands for its three kinds, 14, so the first row is
    // 1+64+16+14+32 = 127. With SEEK_PLAYING alone, 8 replaces the 14 and gives 121. Doubled and
    // trailing commas produce pieces that add nothing.
    const Case cases[] = {
        {"VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION", 127},
        {"VOLUME, MUTE", 1}, // the piece with a leading blank names nothing
        {"", 0},
        {"SEEK", 14},
        {"SEEK_TRANS,SEEK_PAUSED", 6},
        {"VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK_PLAYING", 121},
        {"volume,Mute", 0}, // case-sensitive
        {"VOLUME,,MUTE,", 65},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KRVNRendererCapabilityList::capabilitiesFromString(c.text), c.bits) << c.text;
    }
}

TEST(KRVNRendererCapabilityListTest, EntryMapsMediaKindsAndPassesOverOtherKeys)
{
    // "locale" and "MaxVolume" name no media kind: whether they come before or after
    // "Video", the Video bits stay.
    for (const bool otherKeysLast : {false, true}) {
        // The ordered JSON type keeps insertion order, which is what makes the two passes differ;
        // a sorting dictionary would present the same sequence both times.
        Dictionary entry = Dictionary::object();
        if (!otherKeysLast) {
            entry["MaxVolume"] = "100";
            entry["locale"] = "**";
        }
        entry["Video"] = "VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION";
        entry["Audio"] = "VOLUME,MUTE";
        entry["Photo"] = "";
        entry["VideoStream"] = "PAUSE";
        if (otherKeysLast) {
            entry["PiP_pref"] = "**";
            entry["locale"] = "**";
            entry["MaxVolume"] = "40";
        }
        const KRVNRendererCapabilityList list(entry);
        EXPECT_EQ(list.getCapabilitiesForMediaType(KRVNMediaTypeVideo), 127);
        EXPECT_EQ(list.getCapabilitiesForMediaType(KRVNMediaTypeAudio), 65);
        EXPECT_EQ(list.getCapabilitiesForMediaType(KRVNMediaTypePhoto), 0);
        // Streams have their own entry and do not inherit from the plain kind: VideoStream is 16
        // here while Video is 127, and AudioStream stays 0 although Audio has bits.
        EXPECT_EQ(list.getCapabilitiesForMediaType(KRVNMediaTypeVideoStream), 16);
        EXPECT_EQ(list.getCapabilitiesForMediaType(KRVNMediaTypeAudioStream), 0); // no entry
        EXPECT_EQ(list.getCapabilitiesForMediaType(12345), 0);
    }
}

namespace {

// Maps sequence names to their steps. "Stop" is both a name and a step: the sequence called Stop
// consists of the steps Stop and SetURI. The list is held through a shared pointer to const, so
// tables could share it without being able to change it.
std::shared_ptr<const Dictionary> builtInDescriptions()
{
    return std::make_shared<const Dictionary>(Dictionary::parse(R"({
        "Reset": ["Stop", "Reset", "SetURI"], "Standard": ["SetURI"],
        "StandardPlusPlay": ["SetURI", "Play"], "Stop": ["Stop", "SetURI"]})"));
}

} // namespace

TEST(KRVNRendererSequencesTest, TransitionsPickTheFamilysEntryOrTheDefault)
{
    // WDTV of the built-in list, partly.
    const KRVNRendererSequences wdtv(Dictionary::parse(R"({
        "Default": "Stop",
        "PlayingVideo": {"Video": "Stop", "Audio": "Stop", "Image": "Standard"},
        "PausedAudio": {"Video": "Reset", "Audio": "Standard", "Image": "Stop"},
        "PlayingAudio": {"Video": "Nowhere"}})"),
                                     builtInDescriptions());
    struct Case {
        std::optional<int> from;
        KRVNRendererTransportState state;
        std::optional<int> to;
        Steps expected;
    };
    // In the row from VideoStream, Stopped, to Photo, the stream counts as video and the state as
    // playing, so the key is PlayingVideo; a photo is looked up as Image, which names Standard,
    // and that is described as SetURI alone. The default would have given Stop and SetURI, so the
    // row can tell the two apart.
    const Case cases[] = {
        // Paused audio to video: the PausedAudio -> Video entry.
        {KRVNMediaTypeAudio, KRVNRendererTransportStatePaused, KRVNMediaTypeVideo, {"Stop", "Reset", "SetURI"}},
        {KRVNMediaTypeAudioStream, KRVNRendererTransportStatePaused, KRVNMediaTypeAudio, {"SetURI"}},
        // A transitioning or stopped TV uses the Playing keys.
        {KRVNMediaTypeVideo, KRVNRendererTransportStateTransitioning, KRVNMediaTypePhoto, {"SetURI"}},
        {KRVNMediaTypeVideoStream, KRVNRendererTransportStateStopped, KRVNMediaTypePhoto, {"SetURI"}},
        // No item on the TV, an undescribed name, a kind without entry: the default.
        {std::nullopt, KRVNRendererTransportStatePlaying, KRVNMediaTypeVideo, {"Stop", "SetURI"}},
        {KRVNMediaTypeAudio, KRVNRendererTransportStatePlaying, KRVNMediaTypeVideo, {"Stop", "SetURI"}},
        {KRVNMediaTypeVideo, KRVNRendererTransportStatePlaying, KRVNMediaTypeContainer, {"Stop", "SetURI"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wdtv.sequenceForTransitionFromMediaItem(c.from, c.state, c.to), c.expected)
            << (c.from ? *c.from : -1) << " " << c.state << " " << (c.to ? *c.to : -1);
    }
}

TEST(KRVNRendererSequencesTest, DefaultAndResetSequences)
{
    const KRVNRendererSequences rygel(Dictionary::parse(R"({"Default": "Stop"})"), builtInDescriptions());
    EXPECT_EQ(rygel.defaultSequence(), (Steps{"Stop", "SetURI"}));
    // Without a "Reset" entry the default sequence serves as the reset sequence. That fallback
    // depends on the key being absent, not on the name being unknown.
    EXPECT_EQ(rygel.resetSequence(), (Steps{"Stop", "SetURI"}));
    EXPECT_EQ(rygel.sequenceForTransitionFromMediaItem(KRVNMediaTypePhoto, KRVNRendererTransportStatePaused,
                                                       KRVNMediaTypeAudio),
              (Steps{"Stop", "SetURI"}));

    const KRVNRendererSequences lg(Dictionary::parse(R"({"Default": "Standard", "Reset": "Stop"})"),
                                   builtInDescriptions());
    EXPECT_EQ(lg.resetSequence(), (Steps{"Stop", "SetURI"}));

    // "Reset" names a sequence the list does not describe: no reset sequence at all.
    const KRVNRendererSequences broken(Dictionary::parse(R"({"Default": "Stop", "Reset": "Missing"})"),
                                       builtInDescriptions());
    EXPECT_FALSE(broken.resetSequence().has_value());
    // There is no built-in default behind the family's dictionary: without a "Default" entry the
    // result is empty, even though the descriptions are present.
    EXPECT_FALSE(KRVNRendererSequences(Dictionary::object(), builtInDescriptions()).defaultSequence().has_value());
}

TEST(KRVNRendererResponseTimeoutsTest, EntriesOverrideDefaults)
{
    const KRVNRendererResponseTimeouts play(Dictionary::parse(R"({"ActionPlay": 60})"));
    EXPECT_EQ(play.timeoutForAction(KRVNUPnPActionPlay), 60);
    // An entry changes its own action and no other: Play becomes 60, while the remaining actions
    // keep a default of 15 or 10 depending on the action.
    EXPECT_EQ(play.timeoutForAction(KRVNUPnPActionSetAVTransportURI), 15);
    EXPECT_EQ(play.timeoutForAction(KRVNUPnPActionStop), 10);
    EXPECT_EQ(play.timeoutForAction(KRVNUPnPActionSeek), 15);
    EXPECT_EQ(play.timeoutForAction(KRVNUPnPActionUnknown), 15);
    // A number beyond the named actions is accepted and gets 10, which differs from the 15 of the
    // explicit unknown action.
    EXPECT_EQ(play.timeoutForAction(20), 10);

    // 0, texts and a missing dictionary read as defaults; negative values are kept.
    const KRVNRendererResponseTimeouts odd(
        Dictionary::parse(R"({"ActionStop": 0, "ActionPause": "30", "ActionSeek": -5, "ActionGetMute": 7.9})"));
    // The fraction is cut off, not rounded, so 7.9 reads as 7. The number written as a text is not
    // converted, and Pause keeps its default of 10.
    EXPECT_EQ(odd.timeoutForAction(KRVNUPnPActionStop), 10);
    EXPECT_EQ(odd.timeoutForAction(KRVNUPnPActionPause), 10);
    EXPECT_EQ(odd.timeoutForAction(KRVNUPnPActionSeek), -5);
    EXPECT_EQ(odd.timeoutForAction(KRVNUPnPActionGetMute), 7);
    // A default-constructed Dictionary is JSON null, not an empty object, so the lookup must cope
    // with a value that has no keys.
    EXPECT_EQ(KRVNRendererResponseTimeouts(Dictionary()).timeoutForAction(KRVNUPnPActionGetProtocolInfo), 10);
}

TEST(KRVNRendererUPnPActionsTest, NamesAndWorkarounds)
{
    // The optional second argument is appended after a colon. Valid numbers run from -1, the
    // unknown action, to 13; 14 yields no name at all, so callers have to handle an empty result.
    EXPECT_EQ(KRVNRendererUPnPActions::nameForAction(7, "Video"), "ActionGetPositionInfo:Video");
    EXPECT_EQ(KRVNRendererUPnPActions::nameForAction(7, std::nullopt), "ActionGetPositionInfo");
    EXPECT_EQ(KRVNRendererUPnPActions::nameForAction(-1, std::nullopt), "ActionUnknown");
    EXPECT_EQ(KRVNRendererUPnPActions::nameForAction(13, std::nullopt), "ActionGetProtocolInfo");
    EXPECT_FALSE(KRVNRendererUPnPActions::nameForAction(14, std::nullopt).has_value());

    const KRVNRendererWorkarounds workarounds({"NoHTTPS", "ShortenURL"});
    EXPECT_TRUE(workarounds.isWorkaroundEnabled("NoHTTPS"));
    // Workaround names are compared exactly, including case, so a misspelt name counts as not
    // enabled and raises no error.
    EXPECT_FALSE(workarounds.isWorkaroundEnabled("nohttps"));
    EXPECT_FALSE(workarounds.isWorkaroundEnabled("InitWithMp4"));
}
