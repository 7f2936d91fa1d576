#pragma once

// How a device is driven: the values of a device's `mrType`.
enum KRVNMediaRendererType : int {
    KRVNMediaRendererTypeLocal = 0,       // the local device itself
    KRVNMediaRendererTypeUPnP = 1,        // DLNA/UPnP media renderer
    KRVNMediaRendererTypeChromecast = 2,  // Cast device
    KRVNMediaRendererTypeRoku = 4,        // Roku device
    KRVNMediaRendererTypeNativeApp = 5,   // receiver application on the TV, or a DIAL device
    KRVNMediaRendererTypeRelay = 7,       // device reached through the relay service
};
