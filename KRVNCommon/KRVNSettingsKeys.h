#pragma once

// The keys of the user's settings (platform::UserDefaults), each spelled once: the classes
// that read or write one use these constants, or define their own from them. The strings
// are what the stored settings files hold; changing one loses the value users have stored.
//
// platform/ sits below this folder and keeps its own two keys beside their only reader and
// writer: ScreenCastConsent::kRestoreTokenKey ("screenCastRestoreToken") and
// platform::AppDelegate::kFacebookPageKey ("supportFacebookPageURL").

namespace KRVNSettingsKeys {

// --- The mirrored picture and sound (standard settings) ---
// The stream's height in lines (720, 1080, ...), chosen on the mirror screen.
inline constexpr const char* kVideoStreamHeight = "videoStreamHeight";
// Whether the picture fills the TV's screen (true) or keeps its aspect ratio.
inline constexpr const char* kFillTvScreen = "fillTvScreen";
// Whether the computer's sound is mirrored too.
inline constexpr const char* kEnableAudio = "enableAudio";
// The sound output that was the default before mirroring switched it (0: none).
inline constexpr const char* kOriginalAudioDevice = "originalAudioDevice";
// The captured picture's height over its width, as text: written by the sample processor,
// told to receiver applications.
inline constexpr const char* kAspectRatio = "aspectRatio";

// --- What receiver applications are told of the sender (standard settings) ---
inline constexpr const char* kDeviceType = "deviceType";   // "MacOS" by default
inline constexpr const char* kOrientation = "orientation"; // "landscape" by default
inline constexpr const char* kABTestScenario = "ABTestScenario";

// --- The screens and the shell (standard settings) ---
inline constexpr const char* kAppRunsCount = "appRunsCount";
// The main window's last tab: mirroring or playing a file.
inline constexpr const char* kLastUsedMainWindowTab = "lastUsedMainWindowTab";
inline constexpr const char* kSuppressInstallNativePlayerRecommendation = "SuppressInstallNativePlayerRecommendation";
// The folder the video-file chooser opened last.
inline constexpr const char* kLastVideoFileFolder = "lastVideoFileFolder";
// The address the user gave on the support screen, and the support team's (override).
inline constexpr const char* kDiagnosticUserEmail = "diagnosticUserEmail";
inline constexpr const char* kSupportEmailAddress = "supportEmailAddress";
// When a bulletin was shown last (seconds since the reference date), and the ones shown.
inline constexpr const char* kLastShownBulletinDate = "lastShownBulletinDate";
inline constexpr const char* kAlreadyShownBulletins = "alreadyShownBulletins";
// The update feed (override) and the version the user chose to skip.
inline constexpr const char* kUpdaterFeedURL = "UpdaterFeedURL";
inline constexpr const char* kUpdaterSkippedVersion = "UpdaterSkippedVersion";
// The store pages of the companion applications (overrides).
inline constexpr const char* kAndroidAppStoreURL = "androidAppStoreURL";
inline constexpr const char* kIOSAppStoreURL = "iOSAppStoreURL";
// The maker's terms of use and privacy policy (overrides).
inline constexpr const char* kTermsOfUseURL = "termsOfUseURL";
inline constexpr const char* kPrivacyPolicyURL = "privacyPolicyURL";

// --- Devices remembered (standard settings) ---
inline constexpr const char* kLastSelectedDeviceUUID = "LastSelectedDeviceUUID";
// The UPnP devices seen before, by UUID.
inline constexpr const char* kKnownUPnPDevices = "KnownUPnPDevices";
// The UUIDs of the renderers the media filtering knows as players.
inline constexpr const char* kKnownPlayerDevices = "KnownPlayerDevices";
// Whether a Fire TV's DLNA renderer stands in for its receiver application.
inline constexpr const char* kAliasFireTV = "AliasFireTV";

// --- Shared with the receiver helpers (the app-group suite) ---
// The suite's name when the bundle names none (the relay's sessions only).
inline constexpr const char* kAppGroupSuite = "KorvaneTV";
inline constexpr const char* kSupportNativePlayers = "supportNativePlayers";
// The alias of the device last chosen.
inline constexpr const char* kDeviceAlias = "device.alias";
// The relay's sessions.
inline constexpr const char* kRelaySessions = "ONN.sessions";

// --- Service addresses and receiver application names (overrides; empty: the built-in one) ---
inline constexpr const char* kLogCollectionServiceURL = "logCollectionServiceURL";
inline constexpr const char* kEventLogServiceURL = "eventLogServiceURL";
inline constexpr const char* kMakerStorageBaseURL = "MakerStorageBaseURL";
inline constexpr const char* kMakerStorageSiblingBaseURL = "MakerStorageSiblingBaseURL";
inline constexpr const char* kWebMethodServiceURL = "webMethodServiceURL";
inline constexpr const char* kCapabilitiesStorageURL = "capabilitiesStorageURL";
inline constexpr const char* kSenderRegistryServiceURL = "senderRegistryServiceURL";
inline constexpr const char* kSamsungSenderRegistryURL = "SamsungSenderRegistryURL";
inline constexpr const char* kSamsungSiblingSenderRegistryURL = "SamsungSiblingSenderRegistryURL";
inline constexpr const char* kRelayServiceAddress = "relayServiceAddress";
inline constexpr const char* kRelayPingURL = "relayPingURL";
inline constexpr const char* kLGSecondScreenAppId = "LGSecondScreenAppId";
inline constexpr const char* kLGSecondScreenAppName = "LGSecondScreenAppName";

// --- Stream tuning (overrides) ---
// Which variant of a master playlist the HLS client plays.
inline constexpr const char* kHLSBandWidth = "HLSBandWidth_Setting";
// The byte the CMAF mirror stream is scrambled with.
inline constexpr const char* kSpiegelScramblingByte = "spiegelScramblingByte";

// --- Suites of their own (files of mode 0600 in the settings folder) ---
// LG televisions: the client key each TV gave at pairing, and the certificate it presented.
inline constexpr const char* kLGTVPairingSuite = "LGTVPairing";
inline constexpr const char* kLGClientKeyPrefix = "key_for_";   // + the TV's UUID
inline constexpr const char* kLGCertificatePrefix = "cert_for_"; // + the TV's UUID
// Cast devices: the certificate each presented, by device ID (or address and port).
inline constexpr const char* kCastDeviceCertificatesSuite = "CastDeviceCertificates";

} // namespace KRVNSettingsKeys
