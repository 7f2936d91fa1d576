/*
 * Runs one network thread over an io_context and brings the SSDP listener and the attached control
 * points up and down with it. Start() creates the thread first and starts the control points last,
 * and Stop() begins with the control points. mutex_ guards the list and the running flag and is
 * held during the calls into the control points, so those must not call back into the locking
 * methods here on the same thread.
 */
#include "KRVNDLNA/upnp/PLT_UPnP.h"

#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_SsdpListener.h"

#include <algorithm>
#include <pthread.h>

PLT_UPnP::PLT_UPnP(uint16_t ssdpPort) : ssdpPort_(ssdpPort) {}

PLT_UPnP::~PLT_UPnP()
{
    Stop();
}

NPT_Result PLT_UPnP::AddCtrlPoint(std::shared_ptr<PLT_CtrlPoint> ctrlPoint)
{
    if (!ctrlPoint) return NPT_ERROR_INVALID_PARAMETERS;
    std::lock_guard lock(mutex_);
    // Adding a control point twice succeeds without starting it a second time.
    if (std::find(ctrlPoints_.begin(), ctrlPoints_.end(), ctrlPoint) != ctrlPoints_.end()) return NPT_SUCCESS;
    ctrlPoints_.push_back(ctrlPoint);
    if (running_) return ctrlPoint->Start(listener_.get());
    return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::RemoveCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint)
{
    std::lock_guard lock(mutex_);
    const auto found = std::find(ctrlPoints_.begin(), ctrlPoints_.end(), ctrlPoint);
    if (found == ctrlPoints_.end()) return NPT_ERROR_NO_SUCH_ITEM;
    // listener_ is set here: Stop() clears running_ under the same lock before it frees the
    // listener.
    if (running_) (*found)->Stop(listener_.get());
    ctrlPoints_.erase(found);
    return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::Start()
{
    std::lock_guard lock(mutex_);
    if (running_) return NPT_ERROR_INVALID_STATE;
    // After stop(), an io_context's run() returns at once until restart(), so a second Start()
    // needs this.
    io_.restart();
    // The guard counts as pending work. Without it run() could return before the listener has
    // queued anything, and the thread would end.
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io_.get_executor());
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "upnp-network");
        KRVNIOLoop::run(io_, "upnp-network");
    });
    listener_ = std::make_unique<PLT_SsdpListener>(io_, ssdpPort_);
    if (!listener_->Start()) KRVNLog(this, "WARNING: running without an SSDP listener: announcements are not heard");
    running_ = true;
    for (const auto& ctrlPoint : ctrlPoints_) ctrlPoint->Start(listener_.get());
    return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::Stop()
{
    std::lock_guard lock(mutex_);
    if (!running_) return NPT_ERROR_INVALID_STATE;
    running_ = false;
    // The control points go first, because they are handed the listener and it must still exist.
    for (const auto& ctrlPoint : ctrlPoints_) ctrlPoint->Stop(listener_.get());
    listener_->Stop();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    listener_.reset();
    return NPT_SUCCESS;
}

bool PLT_UPnP::IsRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}
