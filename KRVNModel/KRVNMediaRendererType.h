#pragma once

// How a device is driven: the values of a device's `mrType`. Scoped, so that a type is
// never compared with a bare number; the names below stay usable without the
// enumeration's name.
enum class KRVNMediaRendererType : int {
    KRVNMediaRendererTypeLocal = 0,       // the local device itself
    KRVNMediaRendererTypeUPnP = 1,        // DLNA/UPnP media renderer
    KRVNMediaRendererTypeChromecast = 2,  // Cast device
    KRVNMediaRendererTypeRoku = 4,        // Roku device
    KRVNMediaRendererTypeNativeApp = 5,   // receiver application on the TV, or a DIAL device
    KRVNMediaRendererTypeRelay = 7,       // device reached through the relay service
};
using enum KRVNMediaRendererType;
