// The lists the program carries: the built-in list (also the bundle copy, which adds a
// "version") and the older embedded default list, checked row by row.
#include "CapabilitiesTestSupport.h"

#include "KRVNModel/KRVNRegularExpression.h"
#include "platform/PropertyList.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

namespace {

// Goes from the ordered form to plain json, which sorts the keys of each dictionary, so the tests
// compare content and not key order; the order of array elements still counts. Text that does not
// parse records a failure and gives null json, so that no empty optional is dereferenced.
json parseText(std::string_view text)
{
    const auto list = platform::PropertyList::parseOrdered(tavtest::bytesOf(text));
    EXPECT_TRUE(list.has_value());
    return list ? json(*list) : json();
}

// alias -> expressions, turned into the list's expression -> alias dictionary.
json aliasDictionary(const std::map<std::string, std::vector<std::string>>& groups)
{
    // Starting as an object makes an empty input give an empty dictionary instead of null.
    json result = json::object();
    for (const auto& [alias, expressions] : groups) {
        for (const auto& expression : expressions) {
            // Turns the grouping round: WDTV with "WD TV" and "WD TV Play" becomes two entries,
            // each with the value WDTV. An expression named under two aliases would keep just the
            // one that comes later in the map, so each should appear once.
            result[expression] = alias;
        }
    }
    return result;
}

// A family whose every transition names one sequence.
json uniformSequences(const std::string& defaultName, const std::string& each)
{
    // The same three entries serve each of the five rows below.
    json kinds = {{"Video", each}, {"Audio", each}, {"Image", each}};
    // There is no row for a paused image, here or in tableSequences().
    return {{"Default", defaultName}, {"PlayingVideo", kinds}, {"PlayingAudio", kinds}, {"PlayingImage", kinds},
            {"PausedVideo", kinds},   {"PausedAudio", kinds}};
}

// Rows PlayingVideo, PlayingAudio, PlayingImage, PausedVideo, PausedAudio; columns Video,
// Audio, Image.
json tableSequences(const std::string& defaultName, const std::vector<std::vector<std::string>>& rows)
{
    // A row's position picks its key, so the tables passed in must list their rows in this order.
    const char* keys[] = {"PlayingVideo", "PlayingAudio", "PlayingImage", "PausedVideo", "PausedAudio"};
    json family = {{"Default", defaultName}};
    // Runs over the rows given, at most five, each with three columns. XBMC's third row, S, S, R,
    // becomes PlayingImage with Video Standard, Audio Standard and Image Reset.
    for (size_t i = 0; i < rows.size(); ++i) {
        family[keys[i]] = {{"Video", rows[i][0]}, {"Audio", rows[i][1]}, {"Image", rows[i][2]}};
    }
    return family;
}

// Photo is empty in each row built here, so the callers pass just the other three.
json capabilities(const std::string& video, const std::string& audio, const std::string& stream)
{
    return {{"Video", video}, {"Audio", audio}, {"AudioStream", stream}, {"Photo", ""}};
}

// Compiles the keys only. In the dictionary nested by manufacturer the outer key is the
// expression, and the maker names inside it are left alone.
void expectCompiles(const json& dictionary)
{
    for (const auto& [expression, value] : dictionary.items()) {
        std::string error;
        EXPECT_NE(KRVNRegularExpression::compile(expression, &error), nullptr) << expression << ": " << error;
    }
}

// The lists hold such words as one string, so their order counts in a comparison. Rows with the
// same words in another order are written out in full instead of using these constants.
const std::string kVMPS = "VOLUME,MUTE,PAUSE,SHOW_POSITION";
const std::string kFull = "VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION";

} // namespace

// Compares whole sections, so a row that is missing, added or changed in the built-in list fails
// here, and an intended change has to be made in both places.
TEST(KRVNRendererCapabilitiesListsTest, BuiltInListHasExactlyItsRows)
{
    const json list = parseText(KRVNRendererCapabilitiesManager::standardCapabilities());
    // Comparing the section names as a set makes a new section fail until it is named here.
    std::set<std::string> keys;
    for (const auto& [key, value] : list.items()) {
        keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"ActionResponseTimeouts", "AliasesByManufacturer", "Aliases",
                                           "RendererCapabilities", "RendererSequences", "RendererWorkarounds",
                                           "SequenceDescriptions", "ExtensionMappings", "ContentTypeMappings",
                                           "KeyValueSettings"}));

    // aliasDictionary() would silently merge an expression entered twice. Together with the
    // comparison that follows, the fixed count shows that the table below gives 67 distinct
    // expressions.
    EXPECT_EQ(list["Aliases"].size(), 67u);
    // Small differences decide between families: ^BDP[0-9]{4}$ takes a name such as BDP1234 to
    // PhilipsTV, while Sony's BDP-.* needs the dash. ^-$ fits a model name that is a dash and
    // nothing else.
    EXPECT_EQ(list["Aliases"],
              aliasDictionary({
                  {"SamsungTV",
                   {"^[A-Z][A-Z][0-9][0-9][A-Z]{1,2}[0-9][0-9][0-9]{1,2}?$", "^H[0-9]{4}(WM|XY)$",
                    "^[A-Z][A-Z][0-9][0-9][A-Z]{1,2}[0-9][0-9][0-9]{0,3}?[A-Z]{0,6}$",
                    "^(Q|G)[A-Z][0-9]{2}Q[0-9][A-Z]{1,3}$", "^UENOF[0-9]{4}$", "^[A-Z]{1,2}[0-9]{2,4}[A-Z]{0,1}$",
                    "^[QUPLHK][NEA][0-9]{0,4}[A-Z]{0,3}[0-9]{0,4}[A-Z]?.{0,6}$", "^LH[0-9]{2,4}[A-Z]{4}",
                    "^U?BD-[MKJHE][1-9]{2}0{2}", "SoftAtHome", "Samsung DTV DMR"}},
                  {"SonyTV",
                   {"Internet TV NSX-GT[0-9]", "KD-.*", "Blu-ray Disc Player", "KDL-.*", "KJ-.*", "KLV-.*", "BDP-.*",
                    "XBR-.*", "BRAVIA", "^Media Player", "NSZ-GS.*", "^MediaRenderer$"}},
                  {"PhilipsTV", {"^BDP[0-9]{4}$", "NMR", "Philips TV DMR", "^.*hilips.*$", "^TV[0-9]{4}HE$"}},
                  {"SharpTV", {"^AQUOS L.*", "Intel DLNA DMR", "MStarDMR"}},
                  {"LGDLNATV", {"LG PLAYER", "LG TV", "LG Android TV", "LG[ -]HTS", "LG Google TV"}},
                  {"ARCELIK", {"^Smart Inter.*$", "^Ultralogic FHD.*", "^O4$", "^O2$"}},
                  {"PanasonicTV", {"Panasonic.*", "Panasonic VIErA", "^-$"}},
                  {"XBMC",
                   {"Rockchip Media Renderer", "WiTV Application", "WiTV Pro Application", "WiTV Samsung Application",
                    "WiTV Dune Application", "XBMC", "XBMC Media Center"}},
                  {"WDTV", {"WD TV HD Live", "WD TV Live", "WD TV", "WD TV Live Hub", "WD TV Live Plus", "WD TV Play"}},
                  {"PopcornHour", {"NMT", "POPBOX_V8"}},
                  {"Xbox360", {"Xbox 360", "Xbox One"}},
                  {"WMP", {"VihomeMediaRenderer", "Windows Media Player"}},
                  {"IPIMediaRenderer", {"NFLC SDK v1.5"}},
                  {"Proximus", {"^Proximus Media Player$"}},
                  {"Rygel", {"Rygel"}},
                  {"FireTV", {"BDV.*"}},
                  {"ANDROIDTV", {"KorvaneTV DLNA DMR"}},
              }));
    // These entries depend on the maker as well. Blu-ray Disc Player is also a plain alias for
    // SonyTV above, so the Panasonic entry is what makes a Panasonic player come out as
    // PanasonicTV.
    EXPECT_EQ(list["AliasesByManufacturer"], json::parse(R"({
        "^DTV_[A-Z][0-9]{4}$": {"TOSHIBA": "ToshibaTV"},
        "^[0-9]{2}[A-Z][0-9][A-Z]?$": {"TOSHIBA": "ToshibaTV"},
        "^[0-9]{2}[A-Z]{2}[0-9]{3}[A-Z]?$": {"TOSHIBA": "ToshibaTV"},
        "Blu-ray Disc Player": {"Sony": "SonyTV", "Panasonic": "PanasonicTV", "Sony Corporation": "SonyTV"}})"));
    expectCompiles(list["Aliases"]);
    expectCompiles(list["AliasesByManufacturer"]);

    // The arrays hold steps, and their order counts: Stop has to come before SetURI. The name Stop
    // stands both for a sequence and for the first step in it.
    EXPECT_EQ(list["SequenceDescriptions"], json::parse(R"({"Reset": ["Stop", "Reset", "SetURI"],
        "Standard": ["SetURI"], "StandardPlusPlay": ["SetURI", "Play"], "Stop": ["Stop", "SetURI"]})"));

    json sequences = json::object();
    // These families use the Stop sequence for each transition and as the default.
    for (const char* family : {"SharpTV", "ToshibaTV", "SamsungTV", "FireTV", "ANDROIDTV", "ARCELIK", "SonyTV",
                               "IPIMediaRenderer", "Xbox360", "WMP", "PanasonicTV", "HisenseTV", "TCLTV"}) {
        sequences[family] = uniformSequences("Stop", "Stop");
    }
    sequences["LGDLNATV"] = uniformSequences("Stop", "Stop");
    // Besides the usual rows this family has an entry named Reset, whose value is the Stop
    // sequence.
    sequences["LGDLNATV"]["Reset"] = "Stop";
    // The default differs from the rows here: Standard by default, Stop for each transition that
    // is named.
    sequences["PhilipsTV"] = uniformSequences("Standard", "Stop");
    sequences["PLAYON"] = uniformSequences("Standard", "Stop");
    // Rygel names no transitions at all. The inner pair of strings makes this an object with one
    // member, not an array.
    sequences["Rygel"] = {{"Default", "Stop"}};
    sequences["Proximus"] = uniformSequences("StandardPlusPlay", "StandardPlusPlay");
    const std::string S = "Standard", T = "Stop", R = "Reset";
    // T is Stop, S is Standard and R is Reset. The first row reads: from a playing video, Standard
    // to another video or to audio, Stop to an image.
    sequences["PopcornHour"] = tableSequences("Stop", {{S, S, T}, {T, S, T}, {T, S, S}, {S, S, T}, {T, S, T}});
    sequences["WDTV"] = tableSequences("Stop", {{T, T, S}, {T, S, T}, {T, T, S}, {T, T, T}, {T, S, T}});
    sequences["XBMC"] = tableSequences("Reset", {{S, T, S}, {S, T, T}, {S, S, R}, {S, T, S}, {S, T, T}});
    EXPECT_EQ(list["RendererSequences"], sequences);

    json caps = json::object();
    caps["ToshibaTV"] = capabilities(kVMPS, kVMPS, "VOLUME,MUTE");
    caps["SharpTV"] = capabilities("VOLUME,MUTE,SHOW_POSITION", "VOLUME,MUTE,SHOW_POSITION", "VOLUME,MUTE");
    // PLAYON shares this row, though none of the expressions above leads to that name.
    caps["PhilipsTV"] = caps["PLAYON"] = capabilities(kVMPS, kVMPS, "VOLUME,MUTE");
    caps["Rygel"] = caps["IPIMediaRenderer"] = caps["SonyTV"] = caps["Xbox360"] =
        capabilities(kFull, kFull, "VOLUME,MUTE");
    // SEEK_PLAYING takes the place of SEEK in the video words of these families, and their audio
    // words have neither.
    caps["LGDLNATV"] = caps["HisenseTV"] = caps["TCLTV"] =
        capabilities("VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK_PLAYING", kVMPS, "VOLUME,MUTE");
    caps["PopcornHour"] = capabilities("VOLUME,MUTE,PAUSE", "VOLUME,MUTE,PAUSE", "VOLUME,MUTE");
    caps["SamsungTV"] = capabilities("VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION",
                                     "VOLUME,MUTE,PAUSE,SEEK_PLAYING,SHOW_POSITION", "VOLUME,MUTE");
    // A row under this name exists beside WDTV, although the expression "WD TV Live Hub" leads to
    // the alias WDTV. The two rows differ in the order of the words and in MUTE for streams.
    caps["WD TV Live Hub"] =
        capabilities("SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", "SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", "VOLUME,MUTE");
    caps["WDTV"] =
        capabilities("VOLUME,SEEK,PAUSE,SHOW_POSITION,MUTE", "VOLUME,SEEK,PAUSE,SHOW_POSITION,MUTE", "VOLUME");
    // The audio words are those of kFull in another order, so the constant would not compare
    // equal.
    caps["XBMC"] = caps["Proximus"] = capabilities(kFull, "VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK", "VOLUME,MUTE");
    caps["PanasonicTV"] = capabilities(kFull, kVMPS, "VOLUME,MUTE");
    // Runs once the families are in place, so that each entry gets its MaxVolume, as text and not
    // as a number. A family added after this loop would lack it.
    for (auto& [family, entry] : caps.items()) {
        entry["MaxVolume"] = family == "Proximus" ? "100" : "40";
    }
    // Proximus alone carries these two keys, which are not media types. The test of the applied
    // lists checks that they leave its video bits alone.
    caps["Proximus"]["locale"] = "**";
    caps["Proximus"]["PiP_pref"] = "**";
    EXPECT_EQ(list["RendererCapabilities"], caps);

    json workarounds = json::object();
    // A braced list of plain strings becomes a json array, so the order within a row counts: the
    // same names rearranged in the list would fail the comparison.
    workarounds["SharpTV"] = {"NoHTTPS", "AlternateContentFeaturesForMP4", "DontStopWhenAlreadyStopped"};
    workarounds["ToshibaTV"] = {"NoHTTPS", "ToshibaSpecificContentFeatures"};
    workarounds["PhilipsTV"] = {"LimitedPhilipsTV", "XBMCPictureDisplayBug",    "NoID3TagPhilipsTV",
                                "MuteNotOffSonyTV", "BrokenRelCountPhilipsTV", "DontStopWhenAlreadyStopped",
                                "NoHTTPS",          "ShortenURL",              "JPEGSubsampling"};
    workarounds["PLAYON"] = {"MuteNotOffSonyTV", "InitWithMp4"};
    workarounds["PanasonicTV"] = {"JPEGSubsampling", "NoHTTPS", "FakeSizePanasonicTV", "NoSemicolonInProtocolInfo",
                                  "AlwaysProxyShoutCast"};
    workarounds["SamsungTV"] = {"NoPNGSupport", "CheckHTTPServerDLNASupport", "AlternateContentFeaturesForMP4"};
    // Three families share one array. KeyValueSettings has an entry with the same name as the last
    // workaround, but for LGDLNATV alone.
    workarounds["LGDLNATV"] = workarounds["HisenseTV"] = workarounds["TCLTV"] = {
        "DontStopWhenAlreadyStopped", "ShoutcastNoDirect", "DelayAfterStoppingImage"};
    workarounds["PopcornHour"] = {"BrokenGetPositionInfo", "AlwaysProxyYouTube"};
    workarounds["SonyTV"] = workarounds["IPIMediaRenderer"] = {"CheckHTTPServerDLNASupport", "MuteNotOffSonyTV",
                                                               "JPEGSubsampling", "NoPNGSupport",
                                                               "DontStopWhenAlreadyStopped"};
    // Both names have the same workarounds in this list; the embedded default list tells them
    // apart.
    workarounds["WD TV Live Hub"] = workarounds["WDTV"] = {"NoHTTPS", "HasSambaServer", "CurrentlyInUse",
                                                           "VolumeZeroFail", "UnescapeURLInDidl"};
    workarounds["XBMC"] = {"XBMCPictureDisplayBug", "ShoutcastNoDirect", "UseGetMediaInfoMetadata"};
    workarounds["Xbox360"] = {"NoHTTPS", "DisableShoutcast", "ShortenURL", "RestartProxyOnTransitioning"};
    EXPECT_EQ(list["RendererWorkarounds"], workarounds);

    // Timeouts go by family and action, so a family can have one for a single action, as
    // PanasonicTV and XBMC do.
    EXPECT_EQ(list["ActionResponseTimeouts"], json::parse(R"({
        "PhilipsTV": {"ActionPlay": 60, "ActionSetAVTransportURI": 60},
        "PLAYON": {"ActionPlay": 30, "ActionSetAVTransportURI": 30},
        "PanasonicTV": {"ActionPlay": 15},
        "LGDLNATV": {"ActionPlay": 30, "ActionSeek": 60, "ActionSetAVTransportURI": 60},
        "XBMC": {"ActionPlay": 30}})"));
    EXPECT_EQ(list["ExtensionMappings"], json::parse(R"({
        "SamsungTV": {"png": "jpg", "mov": "mp4", "m4a": "mp4", "m4v": "mp4"},
        "SonyTV": {"png": "jpg"},
        "IPIMediaRenderer": {"png": "jpg", "mp4": "avi"}})"));
    // Goes together with the extension table: SamsungTV maps mov to mp4 there and video/quicktime
    // to video/mp4 here, so a change to one calls for a look at the other.
    EXPECT_EQ(list["ContentTypeMappings"], json::parse(R"({
        "SharpTV": {"video/x-msvideo": "video/avi", "audio/mp4a-latm": "audio/mp4", "video/x-m4v": "video/mp4",
                    "video/quicktime": "video/mp4"},
        "ToshibaTV": {"audio/mp4a-latm": "audio/mp4", "video/x-m4v": "video/mp4"},
        "SamsungTV": {"video/quicktime": "video/mp4", "video/mpeg2": "video/mpeg", "video/mp2p": "video/mpeg",
                      "video/dvd": "video/mpeg", "video/x-msvideo": "video/avi", "video/x-divx": "video/avi",
                      "video/mp4v": "video/mp4", "video/x-m4v": "video/mp4", "video/h264": "video/avi",
                      "video/x-ms-asf": "video/x-ms-wmv", "video/mkv": "video/x-matroska"}})"));
    // The values are numbers, unlike MaxVolume, and the 0 for UseProxy is an entry in its own
    // right, not a missing one.
    EXPECT_EQ(list["KeyValueSettings"],
              json::parse(R"({"PanasonicTV": {"UseProxy": 0}, "LGDLNATV": {"DelayAfterStoppingImage": 3}})"));
}

// Rows that both lists share are taken from the built-in list, and the rest are spelt out. A
// change to a shared row in one list therefore fails here until the other follows or the row gets
// its own entry.
TEST(KRVNRendererCapabilitiesListsTest, EmbeddedDefaultListHasExactlyItsRows)
{
    const json builtIn = parseText(KRVNRendererCapabilitiesManager::standardCapabilities());
    const json list = parseText(KRVNRendererCapabilitiesManager::embeddedDefaultCapabilities());
    std::set<std::string> keys;
    for (const auto& [key, value] : list.items()) {
        keys.insert(key);
    }
    // Three sections of the built-in list do not occur here: AliasesByManufacturer,
    // ContentTypeMappings and KeyValueSettings.
    EXPECT_EQ(keys, (std::set<std::string>{"ActionResponseTimeouts", "Aliases", "RendererCapabilities",
                                           "RendererSequences", "RendererWorkarounds", "SequenceDescriptions",
                                           "ExtensionMappings"}));
    // Not simply a shorter form of the built-in table: MediaRenderer leads to LGDLNATV here, while
    // there the anchored form leads to SonyTV.
    EXPECT_EQ(list["Aliases"],
              aliasDictionary({
                  {"SamsungTV",
                   {"^[A-Z][A-Z][0-9][0-9][A-Z][0-9][0-9][0-9][0-9]?$", "^[A-Z]{1,2}[0-9]{2,4}[A-Z]{0,1}$",
                    "Samsung DTV DMR"}},
                  {"SonyTV", {"KDL-.*", "KLV-.*", "XBR-.*"}},
                  {"LGDLNATV", {"MediaRenderer"}},
                  {"PopcornHour", {"NMT"}},
                  {"PhilipsTV", {"NMR"}},
                  {"WDTV", {"WD TV HD Live", "WD TV Live", "WD TV Live Hub", "WD TV Live Plus"}},
                  {"XBMC", {"XBMC"}},
                  {"Xbox360", {"Xbox 360"}},
                  {"Rygel", {"Rygel"}},
                  {"WMP", {"Windows Media Player"}},
                  {"Onkyo", {"DTR-.*", "TX-.*", "T-.*", "DHC-.*", "PR-.*", "DTM-.*", "GX-.*"}},
              }));
    expectCompiles(list["Aliases"]);
    // StandardPlusPlay is absent, and no family in this list refers to it.
    EXPECT_EQ(list["SequenceDescriptions"], json::parse(R"({"Reset": ["Stop", "Reset", "SetURI"],
        "Standard": ["SetURI"], "Stop": ["Stop", "SetURI"]})"));

    json sequences = json::object();
    for (const char* family : {"Rygel", "PopcornHour", "SamsungTV", "SonyTV", "XBMC", "Xbox360"}) {
        // builtIn is const, so [] does not add a missing key; the families named in the loop must
        // exist in the built-in list.
        sequences[family] = builtIn["RendererSequences"][family];
    }
    sequences["Generic"] = sequences["WMP"] = uniformSequences("Standard", "Stop");
    sequences["PhilipsTV"] = uniformSequences("Standard", "Stop");
    // Replaces the PlayingImage row that uniformSequences() has just made, so it has to follow
    // that line. From an image, video or another image needs SetURI alone, while audio still gets
    // a Stop first.
    sequences["PhilipsTV"]["PlayingImage"] = {{"Video", "Standard"}, {"Audio", "Stop"}, {"Image", "Standard"}};
    // Names just the transitions from audio to audio, in keeping with the empty video words this
    // family has below.
    sequences["Onkyo"] = {{"Default", "Standard"},
                          {"PlayingAudio", {{"Audio", "Standard"}}},
                          {"PausedAudio", {{"Audio", "Standard"}}}};
    const json allStandard = {{"Video", "Standard"}, {"Audio", "Standard"}, {"Image", "Standard"}};
    // Playing and paused video share this row: another video or audio is preceded by a Stop, an
    // image is not.
    const json videoRow = {{"Video", "Stop"}, {"Audio", "Stop"}, {"Image", "Standard"}};
    // Stops less often than the built-in row of the same family, where each transition uses the
    // Stop sequence.
    sequences["LGDLNATV"] = {{"Default", "Standard"},  {"Reset", "Stop"},          {"PlayingVideo", videoRow},
                             {"PausedVideo", videoRow}, {"PlayingAudio", allStandard}, {"PausedAudio", allStandard},
                             {"PlayingImage", allStandard}};
    const std::string S = "Standard", T = "Stop", R = "Reset";
    // Moving between video and audio takes the Reset sequence in both directions: second column of
    // the first row, first column of the second. The paused rows ask for the same.
    sequences["WDTV"] = tableSequences("Reset", {{T, R, S}, {R, S, R}, {T, T, S}, {T, R, T}, {R, S, R}});
    EXPECT_EQ(list["RendererSequences"], sequences);

    json caps = json::object();
    for (const char* family : {"PhilipsTV", "Rygel", "PopcornHour", "SamsungTV", "SonyTV", "WDTV", "XBMC"}) {
        caps[family] = builtIn["RendererCapabilities"][family];
        // This list has no MaxVolume. caps holds a copy, so erasing the key leaves builtIn as it
        // was.
        caps[family].erase("MaxVolume");
    }
    caps["Generic"] = caps["WMP"] = capabilities(kFull, kFull, "VOLUME,MUTE");
    caps["Onkyo"] = capabilities("", kFull, "VOLUME,MUTE");
    // The video words have SEEK here, where the built-in list has SEEK_PLAYING for this family.
    caps["LGDLNATV"] = capabilities("VOLUME,MUTE,PAUSE,SHOW_POSITION,SEEK", kVMPS, "VOLUME,MUTE");
    caps["WD TV Live Hub"] =
        capabilities("SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", "SEEK,PAUSE,SHOW_POSITION,VOLUME,MUTE", "");
    // These are the words of kFull without VOLUME, and streams lack it too.
    caps["Xbox360"] = capabilities("MUTE,PAUSE,SEEK,SHOW_POSITION", "MUTE,PAUSE,SEEK,SHOW_POSITION", "MUTE");
    EXPECT_EQ(list["RendererCapabilities"], caps);

    json workarounds = json::object();
    // The braces make an array of one string; a bare string would not compare equal to it.
    workarounds["SamsungTV"] = {"NoPNGSupport"};
    workarounds["LGDLNATV"] = {"ShoutcastNoDirect"};
    workarounds["PopcornHour"] = builtIn["RendererWorkarounds"]["PopcornHour"];
    workarounds["XBMC"] = builtIn["RendererWorkarounds"]["XBMC"];
    workarounds["SonyTV"] = {"MuteNotOffSonyTV", "JPEGSubsampling", "NoPNGSupport", "DontStopWhenAlreadyStopped"};
    // AlwaysProxyShoutCast is what sets this row apart from the one for WDTV.
    workarounds["WD TV Live Hub"] = {"HasSambaServer", "CurrentlyInUse", "VolumeZeroFail", "UnescapeURLInDidl",
                                     "AlwaysProxyShoutCast"};
    workarounds["WDTV"] = {"HasSambaServer", "CurrentlyInUse", "VolumeZeroFail", "UnescapeURLInDidl"};
    workarounds["Xbox360"] = {"RestartProxyOnTransitioning"};
    EXPECT_EQ(list["RendererWorkarounds"], workarounds);
    EXPECT_EQ(list["ActionResponseTimeouts"], json::parse(R"({
        "LGDLNATV": {"ActionSeek": 60, "ActionSetAVTransportURI": 60}, "XBMC": {"ActionPlay": 30}})"));
    // mp4 maps to avi for SonyTV in this list; in the built-in list that entry belongs to
    // IPIMediaRenderer.
    EXPECT_EQ(list["ExtensionMappings"], json::parse(R"({
        "SamsungTV": {"png": "jpg", "mov": "mp4", "m4a": "mp4"}, "SonyTV": {"png": "jpg", "mp4": "avi"}})"));
}

// Keeps the copy on disk in step with the list in the program: an edit to one without the other
// fails here.
TEST(KRVNRendererCapabilitiesListsTest, BundleCopyIsTheBuiltInListWithAVersion)
{
    const std::string bundle =
        tavtest::readFile(tavtest::besideExecutable(TAV_TEST_RESOURCES_DIR) + "/capabilities.plist");
    json bundled = parseText(bundle);
    // Ends the test if the key is missing; the [] on the next line would otherwise add it with a
    // null value.
    ASSERT_TRUE(bundled.contains("version"));
    EXPECT_EQ(bundled["version"], "1.0");
    bundled.erase("version");
    EXPECT_EQ(bundled, parseText(KRVNRendererCapabilitiesManager::standardCapabilities()));
}

TEST(KRVNRendererCapabilitiesListsTest, AppliedListsGiveTheirTablesAndPlistutilReadsWhatIsStored)
{
    tavtest::CapabilitiesWorld world;
    auto manager = world.makeManager();
    ASSERT_TRUE(manager->setDevicesListFromData(tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities())));

    // Hides the helper function of the same name for the rest of this test.
    const auto capabilities = manager->rendererCapabilityLists();
    ASSERT_TRUE(capabilities.count("Proximus"));
    // Proximus carries "locale" and "PiP_pref" after "Video": its Video bits stay.
    EXPECT_EQ(capabilities.at("Proximus")->getCapabilitiesForMediaType(KRVNMediaTypeVideo), 127);
    // VOLUME, MUTE, PAUSE, SEEK and SHOW_POSITION together give 127, the lowest seven bits.
    EXPECT_EQ(capabilities.at("SonyTV")->getCapabilitiesForMediaType(KRVNMediaTypeVideo), 127);
    // SamsungTV has SEEK_PLAYING in place of SEEK, and its other words are the same. 121 is 127
    // less 6, so SEEK sets the bits worth 2 and 4, and SEEK_PLAYING does not.
    EXPECT_EQ(capabilities.at("SamsungTV")->getCapabilitiesForMediaType(KRVNMediaTypeVideo), 121);
    // WDTV has VOLUME alone for streams, which is the bit worth 1.
    EXPECT_EQ(capabilities.at("WDTV")->getCapabilitiesForMediaType(KRVNMediaTypeAudioStream), 1);
    // An empty string gives no bits.
    EXPECT_EQ(capabilities.at("ToshibaTV")->getCapabilitiesForMediaType(KRVNMediaTypePhoto), 0);
    EXPECT_EQ(manager->actionResponseTimeouts().at("PhilipsTV")->timeoutForAction(KRVNUPnPActionPlay), 60);
    // One entry for each row of the built-in list: the 13 families of the uniform loop and 8
    // others make 21 here, and the workarounds have 16 rows.
    EXPECT_EQ(manager->rendererSequenceLists().size(), 21u);
    EXPECT_EQ(manager->rendererWorkaroundsLists().size(), 16u);

    // The applied list is stored as a binary property list that plistutil reads back
    // whole.
    const std::string stored = world.resources.pathForResourceInLibrary("RendererCapabilities", "plist");
    // A binary property list begins with these eight characters, so a list stored as XML is caught
    // here and not mistaken for a good result later.
    ASSERT_EQ(tavtest::readFile(stored).substr(0, 8), "bplist00");
    const std::string xml = (world.dir / "stored.xml").string();
    // A separate reader converts the stored file, so a mistake that the program's own writer and
    // parser had in common would still show. The test needs plistutil at this path.
    ASSERT_EQ(runChild({"/usr/bin/plistutil", "-i", stored, "-o", xml, "-f", "xml"}).status, 0);
    EXPECT_EQ(parseText(tavtest::readFile(xml)), parseText(KRVNRendererCapabilitiesManager::standardCapabilities()));

    // The embedded default list applies too; Onkyo is a family only it knows.
    ASSERT_TRUE(manager->setDevicesListFromData(
        tavtest::bytesOf(KRVNRendererCapabilitiesManager::embeddedDefaultCapabilities())));
    // The manager is the same as before, so the second list has to take the place of the first.
    // TX-NR686 matches the expression TX-.* of the embedded list.
    auto onkyo = tavtest::makeDevice({.manufacturer = "ONKYO", .modelName = "TX-NR686"});
    EXPECT_EQ(manager->aliasForRendererDevice(*onkyo), "Onkyo");
    const auto onkyoCaps = manager->getCapabilitiesForDevice(*onkyo);
    // Ends the test on null, since the lines after it dereference the pointer.
    ASSERT_NE(onkyoCaps, nullptr);
    // Follows from the embedded row for Onkyo: its video words are empty, and its audio words are
    // those of kFull, which give 127 below.
    EXPECT_EQ(onkyoCaps->getCapabilitiesForMediaType(KRVNMediaTypeVideo), 0);
    EXPECT_EQ(onkyoCaps->getCapabilitiesForMediaType(KRVNMediaTypeAudio), 127);
    // The embedded list has no KeyValueSettings, so null here means that the section from the list
    // applied before it does not linger.
    EXPECT_TRUE(manager->keyValueSettings().is_null());
}
