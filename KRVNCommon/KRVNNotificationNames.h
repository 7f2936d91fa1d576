/*
 * Holds the names as compile-time C strings, so that a misspelt constant stops the build, while a
 * misspelt literal would compile and simply match nothing. Posters and observers meet only through
 * the text: KRVNNotifications takes it as a std::string, keeps it beside each registration and
 * compares it again on removal. Changing a string here therefore changes it for each class that
 * builds on the constant, but not for code that spells the text out itself. Being inline, the
 * constants can be included by many source files and still have one definition each.
 */
#pragma once

// The names of the notifications the program posts and observes, each spelled once: the
// classes that post or observe one define their own constants from these.

namespace KRVNNotificationNames {

// The dot belongs to the text and cannot appear in an identifier, so constant and string differ
// here by more than the leading k.
inline constexpr const char* kAppControllerCloseWidgetNotification = "AppController.CloseWidgetNotification";
inline constexpr const char* kHLSSTreamingVideoDetected = "HLSSTreamingVideoDetected";
inline constexpr const char* kKorvaneTVDidStartNetworkActivityNotification = "KorvaneTVDidStartNetworkActivityNotification";
inline constexpr const char* kKorvaneTVDidStopNetworkActivityNotification = "KorvaneTVDidStopNetworkActivityNotification";
inline constexpr const char* kKorvaneTVDidStopPlayingContent = "KorvaneTVDidStopPlayingContent";
inline constexpr const char* kKorvaneTVPlaybackStarted = "KorvaneTVPlaybackStarted";
inline constexpr const char* kKorvaneTVStatusChangedNotification = "KorvaneTVStatusChangedNotification";
inline constexpr const char* kKRVNChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia = "KRVNChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia";
inline constexpr const char* kKRVNChromecastRendererPlaybackFailureNotificationForDeviceAndMedia = "KRVNChromecastRendererPlaybackFailureNotificationForDeviceAndMedia";
inline constexpr const char* kKRVNChromecastRendererStateChangedNotificationForDeviceAndMedia = "KRVNChromecastRendererStateChangedNotificationForDeviceAndMedia";
inline constexpr const char* kKRVNCurrentDeviceChangedNotification = "KRVNCurrentDeviceChangedNotification";
// The text is in capitals with underscores, unlike the constant. Several names below do the same,
// so take the constant and never derive the text from its spelling.
inline constexpr const char* kKRVNDeviceChanged = "KRVN_DEVICE_CHANGED";
inline constexpr const char* kKRVNDeviceStateChanged = "KRVN_DEVICE_STATE_CHANGED";
// A separate name from kKRVNDeviceStateChanged above; registering for one does not cover the
// other.
inline constexpr const char* kKRVNDeviceStateNotification = "KRVNDeviceStateNotification";
inline constexpr const char* kKRVNDeviceStateRenderingControlChanged = "KRVN_DEVICE_STATE_RENDERING_CONTROL_CHANGED";
// This start and stop pair differs from the KorvaneTV pair above in its text, so an observer
// interested in both must register for all four names.
inline constexpr const char* kKRVNDidStartNetworkActivityNotification = "KRVNDidStartNetworkActivityNotification";
inline constexpr const char* kKRVNDidStopNetworkActivityNotification = "KRVNDidStopNetworkActivityNotification";
inline constexpr const char* kKRVNDidStopPlayingContent = "KRVNDidStopPlayingContent";
inline constexpr const char* kKRVNLGTVNoDataRestartMirroring = "KRVNLGTVNoDataRestartMirroring";
inline constexpr const char* kKRVNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia = "KRVNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia";
inline constexpr const char* kKRVNLoggerLogNotSentNotification = "KRVNLoggerLogNotSentNotification";
inline constexpr const char* kKRVNLoggerLogSentNotification = "KRVNLoggerLogSentNotification";
inline constexpr const char* kKRVNMediaItemPlaybackStarted = "KRVN_MEDIA_ITEM_PLAYBACK_STARTED";
inline constexpr const char* kKRVNMediaRendererBufferingChanged = "KRVN_MEDIA_RENDERER_BUFFERING_CHANGED";
// KRVNNetworking takes its own constant from this one and from the next. It posts them directly on
// the default centre, not through KRVNNotifications, so the hand-over to the main loop does not
// apply to them.
inline constexpr const char* kKRVNNetworkingWiFiAvailabilityChangedNotification = "KRVNNetworkingWiFiAvailabilityChangedNotification";
inline constexpr const char* kKRVNNetworkingWiFiIPAddressChangedNotification = "KRVNNetworkingWiFiIPAddressChangedNotification";
inline constexpr const char* kKRVNProxyConnectionStartedNotification = "KRVN_PROXY_CONNECTION_STARTED_NOTIFICATION";
inline constexpr const char* kKRVNRendererDevicesChanged = "KRVN_RENDERER_DEVICES_CHANGED";
inline constexpr const char* kKRVNRokuMediaPlaybackProgressNotificationForDeviceAndMedia = "KRVNRokuMediaPlaybackProgressNotificationForDeviceAndMedia";
inline constexpr const char* kKRVNSetRendererPlaylist = "KRVN_SET_RENDERER_PLAYLIST";
inline constexpr const char* kKRVNWSMediaPlaybackProgressNotificationForDeviceAndMedia = "KRVNWSMediaPlaybackProgressNotificationForDeviceAndMedia";
inline constexpr const char* kMirroringEngineErrorNotification = "MirroringEngineErrorNotification";
inline constexpr const char* kPlayFileVCPlayNotification = "PlayFileVCPlayNotification";
inline constexpr const char* kRedirectFollowerFoundURL = "RedirectFollowerFoundURL";
inline constexpr const char* kRendererUnauthorizedDeviceNotification = "RendererUnauthorizedDeviceNotification";
inline constexpr const char* kSdkErrorNotification = "SdkErrorNotification";
inline constexpr const char* kWSServerStarted = "WSServerStarted";

} // namespace KRVNNotificationNames
