#pragma once

#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavtest {

// A DLNA television's media renderer whose player is the test. Found over SSDP and
// described as a maker's model (the television family comes from that), it answers the
// AVTransport, RenderingControl and ConnectionManager actions as a renderer does, with the
// service descriptions of a real one (gmediarender's, read from `scpdFolder`), and keeps
// the URI it is told to play. From Play on it reports PLAYING and a position that runs
// with the clock (or, as a television that buffers long before it shows the first picture,
// stays at 0 for a while after Play and then runs); it fetches nothing itself: the test pulls the URI as the television's
// player would, and can drop and reopen that connection as it likes. Made on a thread
// inside a test's network namespace, it listens there.
class FakeDLNARenderer {
public:
    struct Identity {
        std::string uuid; // without "uuid:"
        std::string friendlyName;
        std::string manufacturer;
        std::string modelName;
    };

    FakeDLNARenderer(const std::string& address, Identity identity, const std::filesystem::path& scpdFolder);
    ~FakeDLNARenderer();
    FakeDLNARenderer(const FakeDLNARenderer&) = delete;
    FakeDLNARenderer& operator=(const FakeDLNARenderer&) = delete;

    bool ok() const;
    // Comes onto the network as a device that is switched on does: an "ssdp:alive".
    void announce();
    // Leaves the network as a device that is switched off does: an "ssdp:byebye", and no
    // more answers to searches (its HTTP side stays up).
    void leave();
    // The URI of the last SetAVTransportURI.
    std::string currentURI() const;
    // "NO_MEDIA_PRESENT", "STOPPED", "PLAYING" or "PAUSED_PLAYBACK".
    std::string transportState() const;
    // How many times the action came.
    size_t actionCount(const std::string& action) const;
    // From the next Play on, the position it reports stays at 0 for that long before it
    // runs with the clock: it reports a position that long behind the stream.
    void startPlayingAfter(std::chrono::milliseconds delay);

private:
    FakeUPnPDevice::Answer answer(const FakeUPnPDevice::Request& request);
    double positionSeconds() const;

    Identity identity_;
    std::unique_ptr<FakeUPnPDevice> http_;
    std::unique_ptr<FakeSsdpResponder> ssdp_;
    mutable std::mutex mutex_;
    std::string uri_;
    std::string metadata_;
    std::string state_ = "NO_MEDIA_PRESENT";
    std::chrono::steady_clock::time_point playingSince_;
    double pausedAt_ = 0;
    std::chrono::milliseconds startDelay_{0};
    std::map<std::string, size_t> actions_;
};

} // namespace tavtest
