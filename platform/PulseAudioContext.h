#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

// libpulse's own types, declared here so that this header pulls in no sound-server headers.
struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace platform {

// One connection to the user's PulseAudio sound server (PipeWire's PulseAudio service works
// the same), served by a thread of its own. Connecting never starts a server and gives up
// after the time limit; every request waits at most that long as well, so no caller ever
// hangs on a sound server that is missing, stuck or gone.
class PulseAudioContext {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

    // One pending answer of the server. Request callbacks run on the connection's thread with
    // the connection locked and call finish() once the answer is complete.
    class Request {
    public:
        void finish();

    private:
        friend class PulseAudioContext;
        std::mutex mutex_;
        std::condition_variable finished_;
        bool done_ = false;
    };

    // Connects to the server named by $PULSE_SERVER, else the user's default one.
    explicit PulseAudioContext(const std::string& clientName, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~PulseAudioContext();
    PulseAudioContext(const PulseAudioContext&) = delete;
    PulseAudioContext& operator=(const PulseAudioContext&) = delete;

    // True while the connection is up (false after a failed connect or once the server went).
    bool isConnected() const;
    // Why the connection failed or ended; empty while it is up.
    std::string error() const;
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Starts one operation under the connection's lock and waits up to the time limit for
    // request.finish(). An operation still running at the limit is cancelled, so its callback
    // never runs afterwards. False when not connected, when `start` answered no operation, or
    // at the limit.
    bool perform(Request& request, const std::function<pa_operation*(pa_context*)>& start);

    // Runs `work` with the connection locked (its callbacks do not run meanwhile).
    void withLock(const std::function<void(pa_context*)>& work);

    pa_threaded_mainloop* mainloop() const { return mainloop_; }

private:
    static void stateChanged(pa_context* context, void* userdata);

    const std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    int state_ = 0; // pa_context_state_t
    std::string error_;
};

} // namespace platform
