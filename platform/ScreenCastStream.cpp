/*
 * Joins the portal's consent to a PipeWire stream. start() gets a grant, retrying once without the
 * restore token if that fails, then hands the portal's descriptor and the first stream's node to
 * PipeWireStream. The callback shares the handler and the stopping flag with this object, and
 * stop() sets that flag before it closes the portal and the stream.
 */
#include "platform/ScreenCastStream.h"

#include "platform/PlatformLog.h"

#include <algorithm>
#include <utility>

namespace platform {

ScreenCastStream::ScreenCastStream(std::string threadName, std::chrono::nanoseconds minimumFrameTime, Handler handler)
    : threadName_(std::move(threadName)), minimumFrameTime_(minimumFrameTime),
      handler_(std::make_shared<Handler>(std::move(handler)))
{
}

ScreenCastStream::~ScreenCastStream()
{
    stop();
}

ScreenCastPortal::Outcome ScreenCastStream::start(const std::string& restoreToken, std::chrono::milliseconds limit)
{
    if (started_) {
        return ScreenCastPortal::Outcome::Failed;
    }
    // Set before the first attempt, so a failed start uses the object up as well.
    started_ = true;
    const auto capabilities = ScreenCastPortal::capabilities();
    if (!capabilities) {
        return ScreenCastPortal::Outcome::Failed;
    }
    ScreenCastPortal::StartOptions options = ScreenCastPortal::screenOptions(*capabilities, restoreToken);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScreenCastPortal::Outcome outcome = portal_->start(options, limit);
    if (outcome == ScreenCastPortal::Outcome::Failed && !options.restoreToken.empty()) {
        PlatformLog::write("WARNING: The screen-cast portal did not take the kept consent; asking again");
        // The failed portal object may still hold its connection and would refuse a second start.
        // Replacing it also closes the old session.
        portal_ = std::make_unique<ScreenCastPortal>();
        options.restoreToken.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The retry gets only the time that is left: of 60 s, 5 s used leave 55 s. An overrun
        // would be negative and becomes 0.
        outcome = portal_->start(options, std::max(left, std::chrono::milliseconds(0)));
    }
    if (outcome != ScreenCastPortal::Outcome::Granted) {
        portal_->close();
        return outcome;
    }
    const ScreenCastPortal::Stream chosen = portal_->streams().front();
    PlatformLog::write("The desktop shares its screen as PipeWire node " + std::to_string(chosen.nodeID) + " (" +
                       std::to_string(chosen.width) + " x " + std::to_string(chosen.height) + ")");
    // The callback holds shared copies instead of this object, so what it uses stays alive as long
    // as the callback does.
    auto handler = handler_;
    auto stopping = stopping_;
    stream_ = PipeWireStream::create(
        portal_->openPipeWireRemote(), chosen.nodeID, threadName_, minimumFrameTime_,
        [handler, stopping](Status status, const BGRAImageView* frame, uint64_t captureTime) {
            // The session's end that stop() brings about is no loss.
            if (status == Status::Lost && stopping->load()) {
                return;
            }
            (*handler)(status, frame, captureTime);
        });
    if (!stream_ || !stream_->start()) {
        stop();
        return ScreenCastPortal::Outcome::Failed;
    }
    return outcome;
}

// The flag must be set first, because closing the portal can make the stream report Lost on its
// own thread.
void ScreenCastStream::stop()
{
    stopping_->store(true);
    portal_->close();
    if (stream_) {
        stream_->stop();
    }
}

} // namespace platform
