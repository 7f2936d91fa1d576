#pragma once

#include <string>

class LGSRWebSocket;

// Hears an LG second-screen socket. Every call comes on the main loop.
class LGSRWebSocketDelegate {
public:
    virtual ~LGSRWebSocketDelegate() = default;
    // The TLS and websocket handshakes are done and the hello has gone out.
    virtual void webSocketDidOpen(LGSRWebSocket& socket) = 0;
    virtual void webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& message) = 0;
    // The socket could not open (connection, TLS, certificate or websocket handshake).
    virtual void webSocketDidFailWithError(LGSRWebSocket& socket, const std::string& error) = 0;
    // An open socket closed.
    virtual void webSocketDidClose(LGSRWebSocket& socket, int code, const std::string& reason, bool wasClean) = 0;
    // The SHA-256 fingerprint of the television's certificate, once the TLS handshake is done.
    virtual void webSocketDidGetCertificates(LGSRWebSocket& socket, const std::string& fingerprint)
    {
        (void)socket;
        (void)fingerprint;
    }
};
