#pragma once

// The Cast namespaces this system speaks on (device authentication is declared only:
// nothing is ever sent on it).
struct OCNamespaces {
    static constexpr const char* kConnection = "urn:x-cast:com.google.cast.tp.connection";
    static constexpr const char* kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
    static constexpr const char* kReceiver = "urn:x-cast:com.google.cast.receiver";
    static constexpr const char* kMedia = "urn:x-cast:com.google.cast.media";
    static constexpr const char* kDeviceAuth = "urn:x-cast:com.google.cast.tp.deviceauth";
    // Our receiver application's own status namespace (written to only).
    static constexpr const char* kAppStatus = "urn:x-cast:com.korvanetv.appstatus";

    // The platform's default endpoints of every platform message.
    static constexpr const char* kDefaultSourceId = "sender-0";
    static constexpr const char* kDefaultDestinationId = "receiver-0";
};
