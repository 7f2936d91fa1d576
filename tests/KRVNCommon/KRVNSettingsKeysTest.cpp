/*
 * Compares each listed settings constant with a literal copy of its stored text, then checks that
 * no two constants share the same text. One table feeds one loop, so covering a further key takes
 * just one more row.
 */
#include "KRVNCommon/KRVNSettingsKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace SettingsKeys = KRVNSettingsKeys;

// The strings stored settings files hold: a key whose spelling changes loses what users
// stored under it, on both ends at once, so no other test would notice.
TEST(KRVNSettingsKeysTest, KeysKeepTheSpellingStoredFilesUse)
{
    // The right column is typed out by hand on purpose: building it from the constants would
    // compare them with themselves. Spellings are uneven, as in videoStreamHeight, UpdaterFeedURL
    // and HLSBandWidth_Setting, and must not be tidied up. Besides plain keys, the table holds
    // suite names and prefixes such as key_for_, which are held to the same two checks.
    const struct {
        const char* key;
        const char* stored;
    } cases[] = {
        {SettingsKeys::kVideoStreamHeight, "videoStreamHeight"},
        {SettingsKeys::kFillTvScreen, "fillTvScreen"},
        {SettingsKeys::kEnableAudio, "enableAudio"},
        {SettingsKeys::kOriginalAudioDevice, "originalAudioDevice"},
        {SettingsKeys::kAspectRatio, "aspectRatio"},
        {SettingsKeys::kDeviceType, "deviceType"},
        {SettingsKeys::kOrientation, "orientation"},
        {SettingsKeys::kABTestScenario, "ABTestScenario"},
        {SettingsKeys::kAppRunsCount, "appRunsCount"},
        {SettingsKeys::kLastUsedMainWindowTab, "lastUsedMainWindowTab"},
        {SettingsKeys::kSuppressInstallNativePlayerRecommendation, "SuppressInstallNativePlayerRecommendation"},
        {SettingsKeys::kLastVideoFileFolder, "lastVideoFileFolder"},
        {SettingsKeys::kDiagnosticUserEmail, "diagnosticUserEmail"},
        {SettingsKeys::kSupportEmailAddress, "supportEmailAddress"},
        {SettingsKeys::kLastShownBulletinDate, "lastShownBulletinDate"},
        {SettingsKeys::kAlreadyShownBulletins, "alreadyShownBulletins"},
        {SettingsKeys::kUpdaterFeedURL, "UpdaterFeedURL"},
        {SettingsKeys::kUpdaterSkippedVersion, "UpdaterSkippedVersion"},
        {SettingsKeys::kAndroidAppStoreURL, "androidAppStoreURL"},
        {SettingsKeys::kIOSAppStoreURL, "iOSAppStoreURL"},
        {SettingsKeys::kTermsOfUseURL, "termsOfUseURL"},
        {SettingsKeys::kPrivacyPolicyURL, "privacyPolicyURL"},
        {SettingsKeys::kLastSelectedDeviceUUID, "LastSelectedDeviceUUID"},
        {SettingsKeys::kKnownUPnPDevices, "KnownUPnPDevices"},
        {SettingsKeys::kKnownPlayerDevices, "KnownPlayerDevices"},
        {SettingsKeys::kAliasFireTV, "AliasFireTV"},
        {SettingsKeys::kAppGroupSuite, "KorvaneTV"},
        {SettingsKeys::kSupportNativePlayers, "supportNativePlayers"},
        {SettingsKeys::kDeviceAlias, "device.alias"},
        {SettingsKeys::kRelaySessions, "ONN.sessions"},
        {SettingsKeys::kLogCollectionServiceURL, "logCollectionServiceURL"},
        {SettingsKeys::kEventLogServiceURL, "eventLogServiceURL"},
        {SettingsKeys::kMakerStorageBaseURL, "MakerStorageBaseURL"},
        {SettingsKeys::kMakerStorageSiblingBaseURL, "MakerStorageSiblingBaseURL"},
        {SettingsKeys::kWebMethodServiceURL, "webMethodServiceURL"},
        {SettingsKeys::kCapabilitiesStorageURL, "capabilitiesStorageURL"},
        {SettingsKeys::kSenderRegistryServiceURL, "senderRegistryServiceURL"},
        {SettingsKeys::kSamsungSenderRegistryURL, "SamsungSenderRegistryURL"},
        {SettingsKeys::kSamsungSiblingSenderRegistryURL, "SamsungSiblingSenderRegistryURL"},
        {SettingsKeys::kRelayServiceAddress, "relayServiceAddress"},
        {SettingsKeys::kRelayPingURL, "relayPingURL"},
        {SettingsKeys::kLGSecondScreenAppId, "LGSecondScreenAppId"},
        {SettingsKeys::kLGSecondScreenAppName, "LGSecondScreenAppName"},
        {SettingsKeys::kHLSBandWidth, "HLSBandWidth_Setting"},
        {SettingsKeys::kSpiegelScramblingByte, "spiegelScramblingByte"},
        {SettingsKeys::kLGTVPairingSuite, "LGTVPairing"},
        {SettingsKeys::kLGClientKeyPrefix, "key_for_"},
        {SettingsKeys::kLGCertificatePrefix, "cert_for_"},
        {SettingsKeys::kCastDeviceCertificatesSuite, "CastDeviceCertificates"},
    };
    // Holds std::string so that duplicates are found by their text; a set of const char* would
    // compare addresses.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        // Compares characters, with case, not pointers. Being an EXPECT, it lets the loop go on,
        // so one run reports every row that differs.
        EXPECT_STREQ(c.key, c.stored);
        // insert gives false when the text is already in the set. If kPrivacyPolicyURL were
        // changed to termsOfUseURL, its row would fail twice: above for the spelling, and here
        // because the row before it had already put that text in. The message then names the
        // shared text.
        EXPECT_TRUE(seen.insert(c.key).second) << c.key << " names two settings";
    }
}

} // namespace
