#pragma once

#include "platform/PipeWireStream.h"
#include "platform/ScreenCastPortal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A screen of a Wayland desktop as a stream of pictures: the screen-cast portal's consent
// (restored from a token of an earlier consent when it can be, else asked for in the
// portal's dialog) and the PipeWire stream of the screen the user chose. Pictures, the loss
// of the stream (the user stopped sharing) and the stop reach the handler on the stream's
// own thread, as PipeWireStream reports them; a loss that stop() causes is not reported.
class ScreenCastStream {
public:
    using Status = PipeWireStream::Status;
    using Handler = PipeWireStream::Handler;

    ScreenCastStream(std::string threadName, std::chrono::nanoseconds minimumFrameTime, Handler handler);
    ~ScreenCastStream(); // stop()
    ScreenCastStream(const ScreenCastStream&) = delete;
    ScreenCastStream& operator=(const ScreenCastStream&) = delete;

    // Asks the portal for one screen, with the cursor drawn in when the portal can, and
    // connects to its stream: Granted once pictures are agreed on. A token the portal does
    // not take (revoked, or not one of its own) is dropped and the portal asked again,
    // without it. Blocks for at most the limit (a dialog the user answers included). A
    // stream starts once.
    ScreenCastPortal::Outcome start(const std::string& restoreToken, std::chrono::milliseconds limit);
    // The token that restores this consent next time (empty when the portal gave none).
    const std::string& restoreToken() const { return portal_->restoreToken(); }
    uint32_t width() const { return stream_ ? stream_->width() : 0; }
    uint32_t height() const { return stream_ ? stream_->height() : 0; }
    // Ends the portal's session first (so that the desktop ends its side of the stream while
    // it still streams), then the stream. Idempotent.
    void stop();

private:
    std::string threadName_;
    std::chrono::nanoseconds minimumFrameTime_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ScreenCastPortal> portal_ = std::make_unique<ScreenCastPortal>();
    std::unique_ptr<PipeWireStream> stream_;
    bool started_ = false;
};

} // namespace platform
