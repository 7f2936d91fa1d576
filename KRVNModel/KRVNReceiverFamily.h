#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What each family of televisions needs done differently, listed once by the family's
// alias: the code asks for a trait here instead of comparing aliases. An alias the table
// does not list (a DLNA renderer the capabilities list names otherwise, or none) has every
// trait off and the default fragment durations. The DLNA workarounds a family needs come
// from the capabilities list instead (KRVNRendererWorkarounds). Immutable; thread-safe.
class KRVNReceiverFamily {
public:
    // The aliases that devices carry, as the drivers and the capabilities list set them.
    static constexpr const char* kSamsungTV = "SamsungTV";
    static constexpr const char* kSamsungTVNative = "SamsungTVNative";
    static constexpr const char* kSamsungTVNativeManual = "SamsungTVNative_Manual";
    static constexpr const char* kLGDLNATV = "LGDLNATV";
    static constexpr const char* kLGTVNative = "LGTVNative";
    static constexpr const char* kSonyTV = "SonyTV";
    static constexpr const char* kPhilipsTV = "PhilipsTV";
    static constexpr const char* kPanasonicTV = "PanasonicTV";
    static constexpr const char* kHisenseTV = "HisenseTV";
    static constexpr const char* kTCLTV = "TCLTV";
    static constexpr const char* kToshibaTV = "ToshibaTV";
    static constexpr const char* kSharpTV = "SharpTV";
    static constexpr const char* kArcelik = "ARCELIK";
    static constexpr const char* kAndroidTV = "ANDROIDTV";
    static constexpr const char* kWDTV = "WDTV";
    static constexpr const char* kIPIMediaRenderer = "IPIMediaRenderer";
    static constexpr const char* kRoku = "ROKU";
    static constexpr const char* kRokuManual = "ROKU_Manual";
    static constexpr const char* kCast = "CAST";
    static constexpr const char* kCastGoogle = "CASTGoogle";
    static constexpr const char* kFireTV = "FireTV";
    static constexpr const char* kFireTVOON = "FireTVOON";
    static constexpr const char* kFireTVFling = "FireTVFling";
    static constexpr const char* kFireTVDial = "FIRETVDIAL";
    static constexpr const char* kDial = "DIAL";
    static constexpr const char* kOONSamsung = "OONSamsung";
    static constexpr const char* kOONRoku = "OONRoku";
    static constexpr const char* kOONCMAFLG = "OONCMAFLG";
    static constexpr const char* kOONTSLG = "OONTSLG";
    static constexpr const char* kOONTS = "OONTS";
    static constexpr const char* kFireTVPL = "FireTVPL";
    static constexpr const char* kFireTVKO = "FireTVKO";
    static constexpr const char* kFireTVTR = "FireTVTR";
    static constexpr const char* kFireTVSA = "FireTVSA";
    static constexpr const char* kFireTVDORM = "FireTVDORM";
    static constexpr const char* kXBMC = "XBMC";
    static constexpr const char* kPopcornHour = "PopcornHour";
    static constexpr const char* kXbox360 = "Xbox360";
    static constexpr const char* kWMP = "WMP";
    static constexpr const char* kProximus = "Proximus";
    static constexpr const char* kRygel = "Rygel";

    // The receiver application a play request is handed to instead of a UPnP renderer.
    enum class ReceiverApp { None, Samsung, LG, FireTV };
    // Where whether the television takes fragmented MP4 comes from.
    enum class CMAFSource { Kind, LGDriver, SamsungDriver, Always };
    // How the encoder's rates are tuned for the family on top of the common settings.
    enum class VideoTuning { Common, SamsungDLNA, LGDLNA, LGApp, Sony, Philips, Roku, Cast, Panasonic, AndroidTV,
                             FireTV, Hisense, TCL };
    // The maker whose help page the main screen links.
    enum class Brand { None, Samsung, LG, Chromecast, Roku, Sony, Philips, FireTV, Panasonic, Arcelik, Hisense, TCL,
                       Sharp, Toshiba };
    // The instructions for installing our receiver application on the television.
    enum class InstallHelp { None, Roku, FireTV, Samsung };
    // The picture of the device's row in the device lists; Kind: by how the device is
    // driven (a Cast device's own picture, else a television).
    enum class RowIcon { Kind, ReceiverApp, Android };

    struct Traits {
        // --- The mirror stream ---
        // Keeps pulling for a while after it reports Stopped: the stream generation ends 4 s
        // after that report.
        bool stopsWithDelay = false;
        // Takes the transport stream in Sony's framing.
        bool sonyFraming = false;
        // Gets no transport stream data less than a second after its capture.
        bool waitsSecondAfterCapture = false;
        // The live transport stream goes out chunked.
        bool chunkedMirror = false;
        // The live transport stream ends when the engine goes idle.
        bool mirrorEndsWhenIdle = false;
        // The live transport stream goes out without DLNA content features.
        bool mirrorWithoutContentFeatures = false;
        // A model whose product capabilities say "Y2013" is given longer to start playing.
        bool slowStartOn2013Models = false;
        // Plays through our receiver application on a Samsung television (directly or over
        // the relay): the fragmented MP4 and its quality tiers are shaped for it.
        bool samsungNative = false;
        // The fragmented MP4's longest fragment in milliseconds, when the whole display or
        // one window is captured, and its shortest.
        int fragmentMaxMsWholeDisplay = 200;
        int fragmentMaxMsWindow = 200;
        int fragmentMinMs = 150;
        // The encoder describes the stream at 10 frames per second.
        bool describedAtTenFps = false;
        // The stream's rate is capped at 500 kB/s (players the relay reported).
        bool capsMirrorRate = false;
        VideoTuning videoTuning = VideoTuning::Common;
        // The encoder starts at its full-rate tier rather than a middle one.
        bool startsAtFullRate = false;
        // The stream's rate does not adapt to the transport stream buffer's size.
        bool keepsRateForTSBuffer = false;
        // Playback speeds up whenever it lags, when the stream is fragmented MP4.
        bool acceleratesCMAFAlways = false;

        // --- Playback on the television ---
        ReceiverApp receiverApp = ReceiverApp::None;
        CMAFSource cmaf = CMAFSource::Kind;
        // Its kind says UPnP, but it is driven through its receiver's websocket: no UPnP
        // record, no polling, and only Play is sent.
        bool noUPnPRecord = false;
        // The mirror stream's first action waits for the next step instead of going at once.
        bool mirrorStartsAtNextStep = false;
        // The HLS client context resets for each connection the television opens.
        bool resetsForEachConnection = false;
        // Always gets the safest action sequence.
        bool alwaysSafestSequence = false;
        // Plays HLS from its own URL, never through our proxy.
        bool playsHLSDirectly = false;
        // Takes "*" as the DLNA profile of a media item.
        bool wildcardDLNAProfile = false;
        // LG's DLNA renderer: steps follow each other quickly, errors and timeouts go on to
        // the next step, there is no fallback sequence, and the LG registry hears when the
        // renderer starts.
        bool lgDLNASteps = false;
        // Asks its user to allow our connection: a SetAVTransportURI refused with 705 and a
        // long transition show the user a prompt.
        bool asksToAllowConnection = false;
        // Shows the allow-connection alert when the device says it is not connected.
        bool showsAllowConnectionAlert = false;
        // Our receiver application is launched by this computer on 2015 and 2016 models.
        bool launchedOn2015And2016Models = false;
        // Gets Samsung's DLNA descriptions (video/mp4, Samsung's profiles).
        bool samsungDLNADescription = false;
        // Its DLNA entry shares its host with a second entry of the same television.
        bool sharesHostWithCompanion = false;
        // Items without a duration are given this one, in seconds (0: none).
        int fixedItemDurationSec = 0;
        // Content types are mapped with their DLNA content features from the capabilities list.
        bool mapsContentType = false;
        // Keeps the alias its driver set, whatever the capabilities list says.
        bool keepsDriverAlias = false;
        // Reports track durations in milliseconds.
        bool trackDurationInMs = false;
        // Found by DIAL or fling: one television by friendly name rather than by host.
        bool matchedByFriendlyName = false;
        // There is nothing to stop on it.
        bool nothingToStop = false;

        // --- Files ---
        // Plays files by Samsung's or LG's codec and container rules (a Samsung 2013 model
        // also refuses high-rate HD files; a Samsung "UHD_SCREEN" model takes 4K).
        bool samsungFileRules = false;
        bool lgFileRules = false;
        // Refuses the codecs that Cast receivers do not play (and Arcelik's such codecs).
        bool castCodecRules = false;
        bool arcelikCodecRules = false;
        // Refuses files above 30 frames per second.
        bool refusesHighFrameRateFiles = false;
        // Its native player needs the file's original resolution.
        bool needsOriginalResolution = false;
        // Has a native player of its own, which it needs.
        bool hasNativePlayer = false;
        // Its native player may be installed with limited access.
        bool mayHaveLimitedAccess = false;
        // A file starts playing 4 s after the previous one stopped.
        bool waitsBeforeNextFile = false;
        // No seeking while paused or playing, and no play/pause of ours: its own remote does it.
        bool remoteControlOnly = false;
        // No seeking, and play/pause only while stopped.
        bool noSeeking = false;
        // The seek bar is never offered.
        bool noSeekBar = false;

        // --- Screens ---
        Brand brand = Brand::None;
        InstallHelp installHelp = InstallHelp::None;
        RowIcon rowIcon = RowIcon::Kind;
        // The mirror screen waits for a Stopped report before it calls mirroring stopped.
        bool screenWaitsForStop = false;
    };

    // How long a television is given to start playing the first play of a session, and so
    // the playback taken over at its new address after a move: 40 s; 60 s for a model of a
    // family slow to start (slowStartOn2013Models) whose product capabilities say "Y2013".
    static constexpr double kFirstPlayLimitSec = 40.0;
    static constexpr double kFirstPlayLimitOn2013ModelsSec = 60.0;
    static double firstPlayLimitSec(const std::optional<std::string>& alias,
                                    const std::optional<std::string>& productCap);

    // The traits of the family with that alias; every trait off for an alias not listed.
    static const Traits& traitsOf(std::string_view alias);
    static const Traits& traitsOf(const std::optional<std::string>& alias);
    static const Traits& traitsOf(const std::string& alias) { return traitsOf(std::string_view(alias)); }
    static const Traits& traitsOf(const char* alias) { return traitsOf(std::string_view(alias)); }
    // The same, matching the alias whatever its letters' case.
    static const Traits& traitsOfIgnoringCase(std::string_view alias);

    // Rules by part of an alias, whatever its letters' case, so that they hold for aliases
    // a newer capabilities list may bring too:
    // whether a DLNA renderer needs the local media proxy: never for a Fire TV ("FIRETV"),
    // always for Samsung, Panasonic, IPI, Sharp, Toshiba, TCL, Sony and LG DLNA renderers;
    // none (the device's own answer) for any other;
    static std::optional<bool> needsProxyByName(std::string_view alias);
    // whether the device was reported by the relay ("OON" in its alias).
    static bool isRelayedByName(std::string_view alias);

    // Every alias the table lists, in its order.
    static std::vector<std::string_view> aliases();
};
