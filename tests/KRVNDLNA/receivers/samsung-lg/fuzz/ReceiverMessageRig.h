#pragma once

// The websocket server as our receiver applications reach it, for the fuzz targets of the
// Samsung and LG roads: a server that does not listen, with a registry of its own whose
// current device the target sets, and one websocket from loopback (which may speak for
// any device) on which each input arrives as a text message, as the library reports it.
// Each input runs on a main loop of its own (Input), so that nothing one input leaves
// waiting on the loop reaches the next.

#include "KRVNDLNA/server/KRVNWebSocket.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tavfuzz {

class ReceiverMessageRig {
public:
    // The main loop of one input, set as the process's for its lifetime.
    class Input {
    public:
        Input() { platform::MainLoop::setMain(&loop); }
        ~Input() { platform::MainLoop::setMain(nullptr); }
        platform::VirtualMainLoop loop;
    };

    ReceiverMessageRig()
    {
        WSServer::Options options;
        options.registry = registry;
        options.lanAddress = [] { return std::optional<std::string>(); };
        server = WSServer::create(options);
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        webSocket_ = std::make_shared<KRVNWebSocket>(std::weak_ptr<KRVNWebSocketServer>(), acceptor.accept());
    }

    // The current renderer's device, as the controller wrapper gives it.
    void setCurrentDevice(std::shared_ptr<WSReceiverDevice> device)
    {
        registry->setCurrentDeviceSource([device] { return device; });
    }

    // One text message on the websocket.
    void receive(const std::string& text) { server->server(nullptr, webSocket_, text, true); }

    std::shared_ptr<WSReceiverRegistry> registry = std::make_shared<WSReceiverRegistry>();
    std::shared_ptr<WSServer> server;

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket client_{io_};
    std::shared_ptr<KRVNWebSocket> webSocket_;
};

} // namespace tavfuzz
