#pragma once

#include "KRVNDLNA/upnp/UPnPResult.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PLT_CtrlPoint;
class PLT_SsdpListener;

// The UPnP runtime: its network thread (an Asio io_context) with the SSDP listener on
// UDP port 1900, and the control points it starts and stops with it.
class PLT_UPnP {
public:
    explicit PLT_UPnP(uint16_t ssdpPort = 1900);
    ~PLT_UPnP();
    PLT_UPnP(const PLT_UPnP&) = delete;
    PLT_UPnP& operator=(const PLT_UPnP&) = delete;

    // Attaches a control point; started at once when the runtime runs.
    NPT_Result AddCtrlPoint(std::shared_ptr<PLT_CtrlPoint> ctrlPoint);
    NPT_Result RemoveCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint);

    // Starts the network thread, the SSDP listener (a port already taken is logged; the
    // control points still search and fetch) and every control point.
    // NPT_ERROR_INVALID_STATE when already running.
    NPT_Result Start();
    NPT_Result Stop();
    bool IsRunning() const;

    // The network thread's io_context.
    boost::asio::io_context& GetNetworkContext() { return io_; }

private:
    uint16_t ssdpPort_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::unique_ptr<PLT_SsdpListener> listener_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PLT_CtrlPoint>> ctrlPoints_;
    bool running_ = false;
};
