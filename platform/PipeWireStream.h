#pragma once

#include "platform/ImageViews.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The pictures of one PipeWire video node (a screen the desktop shares through its
// screen-cast portal), read over a PipeWire remote that the portal opened: its own thread
// (named as the caller asks) receives each new picture in shared memory, as 32-bit BGRA,
// and hands it to the handler there. Pictures come when the screen changes, at most as
// often as the minimum frame time allows. A stream whose node goes away (the user stopped
// sharing, the desktop's PipeWire ended) reports Lost once; a stopped stream reports
// Stopped once and then nothing more.
class PipeWireStream {
public:
    enum class Status { FrameComplete, Lost, Stopped };

    // The picture is valid during the call only; captureTime is CLOCK_MONOTONIC ns.
    using Handler = std::function<void(Status status, const BGRAImageView* frame, uint64_t captureTime)>;

    // Takes the remote (a file descriptor, closed with the stream). nullptr (logged) when
    // PipeWire cannot use it.
    static std::unique_ptr<PipeWireStream> create(int remoteFd, uint32_t nodeID, std::string threadName,
                                                  std::chrono::nanoseconds minimumFrameTime, Handler handler);
    ~PipeWireStream(); // stop()
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to the node and waits (up to the bound) until the stream has agreed on a
    // picture format with it. False when it does not; a stream starts once.
    bool start(std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Disconnects; the handler hears Stopped (also after Lost) and is never called again.
    // Idempotent.
    void stop();

    // The size of the pictures agreed with the node; 0 before.
    uint32_t width() const;
    uint32_t height() const;

private:
    struct Impl;
    explicit PipeWireStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
