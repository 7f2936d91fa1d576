#pragma once

#include "platform/ImageViews.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class X11Connection;

// A stream of pictures of one display: its own thread (named as the caller asks) reads
// the display's area of the X screen through shared memory at most once per minimum
// frame time, draws the pointer into the picture, and hands it to the handler on that
// thread. A consumer that takes pictures at instants of its own asks for each one with
// requestPicture(): the stream then reads when asked instead of on its own timer, so that
// the consumer gets a picture of the screen as it is at that instant rather than one read
// up to a whole frame time before. Once stopped, the handler hears Stopped once and then
// nothing more.
class DisplayStream {
public:
    enum class Status { FrameComplete, Stopped };

    struct Properties {
        bool showCursor = true;
        std::chrono::nanoseconds minimumFrameTime = std::chrono::nanoseconds(1'000'000'000 / 30);
    };

    // The picture is valid during the call only; captureTime is CLOCK_MONOTONIC ns.
    using Handler = std::function<void(Status status, const BGRAImageView* frame, uint64_t captureTime)>;

    // nullptr (logged) when the display is unknown or the server cannot be reached.
    static std::unique_ptr<DisplayStream> create(uint32_t displayID, std::string threadName, Properties properties,
                                                 Handler handler, const std::string& displayName = {});
    // Stops with a bounded wait (see stop()).
    ~DisplayStream();
    DisplayStream(const DisplayStream&) = delete;
    DisplayStream& operator=(const DisplayStream&) = delete;

    // Reads a first picture to check that the display can be read, then starts the
    // thread. False when the picture cannot be read; a stream starts once.
    bool start();

    // Asks the stream to stop and waits up to the bound for the handler's Stopped call.
    // True when the stream stopped in time. When the thread is stuck (a server that no
    // longer answers) the stream is abandoned instead: its handler is never called
    // again, and the thread ends by itself once the server answers or goes away.
    bool stop(std::chrono::nanoseconds bound = std::chrono::seconds(2));

    // Reads a picture now (after the one being read, if any) and hands it to the handler as
    // usual. From the first request on the stream reads only when asked, until no request
    // has come for kRequestSilence; it then reads on its own timer again. Any thread;
    // nothing after stop.
    void requestPicture();
    static constexpr std::chrono::seconds kRequestSilence{1};

    uint32_t width() const { return area_.width; }
    uint32_t height() const { return area_.height; }

private:
    struct Shared;

    DisplayStream(std::shared_ptr<Shared> shared);
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    PixelRect area_;
    std::thread thread_;
    bool started_ = false;
};

} // namespace platform
