#pragma once

#include <memory>

class KRVNRendererDevice;
class WSReceiverDevice;

// How the websocket server sees the renderer list's devices: each family's receiver face
// (a Fire TV's, a Samsung or LG television's), or for a device that no receiver application drives, a face of family
// Other that answers its uuid, host and kind. install() registers with the process's
// receiver registry how to read the current renderer's device and how to choose one.
class KRVNFacadeReceiverDevices {
public:
    static std::shared_ptr<WSReceiverDevice> receiverDevice(const std::shared_ptr<KRVNRendererDevice>& device);
    static void install();
};
