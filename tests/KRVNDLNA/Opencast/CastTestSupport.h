/*
 * Gives the Cast tests recorders for callbacks, bounded waits on what was recorded, and the set-up
 * of fake receivers. In the locking recorders a callback stores its data under a mutex, releases
 * it and then wakes the waiters, and a test waits on a condition that is checked under that same
 * mutex. Results are read as copies taken under the lock, so reports may keep arriving meanwhile.
 * The media recorder has no lock, so its callbacks and the test's reads must not overlap. The
 * receiver options draw on one shared set of certificates, made at first use.
 */
#pragma once

#include "KRVNDLNA/Opencast/OCCastChannel.h"
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCDeviceManagerDelegate.h"
#include "tests/support/RealTimeWait.h"

#include "tests/fakes/FakeCastReceiver.h"
#include "tests/support/HttpFixture.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace casttest {

// Bytes as lower-case hex digits.
inline std::string hex(const std::string& bytes)
{
    std::string text;
    // The bytes are taken as unsigned because a signed 0xff would shift to a negative index. 0x5a
    // gives "5", then "a".
    for (unsigned char c : bytes) {
        text += "0123456789abcdef"[c >> 4];
        text += "0123456789abcdef"[c & 15];
    }
    return text;
}

// Waits (real time, bounded) until the condition holds, checking it under the lock that
// guards what it reads.
template <class Condition>
bool waitUntil(std::mutex& mutex, std::condition_variable& changed, Condition condition,
               std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
{
    std::unique_lock lock(mutex);
    // The condition is tested before the first sleep, so a change made earlier is not missed, and
    // once more at the timeout, whose result is returned. It runs with the mutex held and so must
    // not lock it again.
    return changed.wait_for(lock, timeout, condition);
}

// Records what a connection reports, with the thread each report came on.
class RecordingManagerDelegate : public OCDeviceManagerDelegate {
public:
    struct Event {
        std::string what; // "connected", "failed", "ended" (failure without error), "disconnected"
        // Empty for "connected" and "ended"; a "disconnected" event may come with or without an
        // error.
        std::optional<OCError> error;
        std::thread::id thread;
    };

    void deviceManagerDidConnect(OCDeviceManager&) override { add({"connected", std::nullopt, std::this_thread::get_id()}); }
    void deviceManagerDidFailToConnectWithError(OCDeviceManager&, const std::optional<OCError>& error) override
    {
        add({error ? "failed" : "ended", error, std::this_thread::get_id()});
    }
    void deviceManagerDidDisconnectWithError(OCDeviceManager&, const std::optional<OCError>& error) override
    {
        add({"disconnected", error, std::this_thread::get_id()});
    }

    std::vector<Event> events()
    {
        std::lock_guard lock(mutex);
        return events_;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> result;
        // events() hands over a copy and has released the lock by now, so this method must not
        // take the lock itself.
        for (const auto& event : events()) {
            result.push_back(event.what);
        }
        return result;
    }
    bool waitFor(const std::string& what, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
    {
        return waitUntil(mutex, changed, [&] {
            // Reads the list directly, since events() would lock the mutex that the wait already
            // holds. Events are not used up: a second wait for the same name succeeds at once on
            // the old event.
            for (const auto& event : events_) {
                if (event.what == what) {
                    return true;
                }
            }
            return false;
        }, timeout);
    }

private:
    void add(Event event)
    {
        {
            std::lock_guard lock(mutex);
            events_.push_back(std::move(event));
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without blocking
        // on this thread.
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events_;
};

// A channel that records the texts it receives and its hooks.
class RecordingChannel : public OCCastChannel {
public:
    using OCCastChannel::OCCastChannel;
    // The hook counters are atomic and wake nobody, so a test has to poll them; waitForTexts
    // reacts to texts alone.
    void didConnect() override { ++connects; }
    void didDisconnect() override { ++disconnects; }
    void didReceiveTextMessage(const std::string& text) override
    {
        {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        }
        changed.notify_all();
    }
    std::vector<std::string> received()
    {
        std::lock_guard lock(mutex);
        return texts;
    }
    bool waitForTexts(size_t count, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
    {
        // The count covers all texts since the channel was made, not just those after the call.
        return waitUntil(mutex, changed, [&] { return texts.size() >= count; }, timeout);
    }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
};

// Certificates made once per test program: TestPki's server and rogue certificates.
inline tavtest::TestPki& pki()
{
    // A function-local static is initialised once even if several threads call at the same time.
    // The object is never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* made = new tavtest::TestPki();
    return *made;
}

inline tavtest::FakeCastReceiver::Options receiverOptions(bool rogue = false)
{
    tavtest::FakeCastReceiver::Options options;
    // One flag picks both the certificate and the key, which have to belong together for the TLS
    // handshake.
    options.certificateFile = pki().path(rogue ? "rogue.pem" : "server.pem");
    options.keyFile = pki().path(rogue ? "rogue.key" : "server.key");
    return options;
}

} // namespace casttest

#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverController.h"
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverControllerDelegate.h"
#include "KRVNDLNA/Opencast/OCMediaControlChannelDelegate.h"

namespace casttest {

// Records what a receiver controller reports.
class RecordingReceiverDelegate : public OCDefaultMediaReceiverControllerDelegate {
public:
    void applicationDidLaunchSuccessfully() override { note([&] { ++launches; }); }
    void applicationFailedToLaunchWithError(const nlohmann::json& reason) override
    {
        note([&] { launchErrors.push_back(reason); });
    }
    void mediaDidLoadSuccessfully(int64_t sessionID) override { note([&] { loads.push_back(sessionID); }); }
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController&,
                                                const OCMediaReceiverStatus& status) override
    {
        note([&] { receiverStatuses.push_back(status); });
    }
    void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController&,
                                                     const std::shared_ptr<const OCMediaStatus>& status) override
    {
        // Holding the shared pointer keeps each reported status alive for later checks.
        note([&] { mediaStatuses.push_back(status); });
    }

    template <class Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
    {
        // The condition may read the public fields directly as the lock is held; calling read()
        // inside it would lock the mutex twice.
        return waitUntil(mutex, changed, condition, timeout);
    }
    template <class Read>
    auto read(Read read)
    {
        std::lock_guard lock(mutex);
        // The plain auto return type makes a copy before the lock is released, even if the
        // callable returns a reference.
        return read();
    }

    // Guards the fields below. They are public for use inside waitFor and read; touching them
    // elsewhere while reports can arrive is a data race.
    std::mutex mutex;
    int launches = 0;
    std::vector<nlohmann::json> launchErrors;
    std::vector<int64_t> loads;
    std::vector<OCMediaReceiverStatus> receiverStatuses;
    std::vector<std::shared_ptr<const OCMediaStatus>> mediaStatuses;

private:
    template <class Change>
    void note(Change change)
    {
        {
            std::lock_guard lock(mutex);
            // The change runs under the lock, so it should only store data and not call waitFor or
            // read.
            change();
        }
        changed.notify_all();
    }
    std::condition_variable changed;
};

// Records what a media channel reports.
class RecordingMediaDelegate : public OCMediaControlChannelDelegate {
public:
    void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel&, int64_t sessionID) override
    {
        events.push_back("loaded " + std::to_string(sessionID));
    }
    void mediaControlChannelDidFailToLoadMediaWithError(OCMediaControlChannel&, const OCError& error) override
    {
        // An error {"stream", 8, "Failed to open stream"} is recorded as "failed stream 8 Failed
        // to open stream".
        events.push_back("failed " + error.domain + " " + std::to_string(error.code) + " " + error.description);
    }
    void mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) override
    {
        events.push_back("status");
        // Each "status" event has its entry here at the same rank: the third "status" belongs to
        // statuses[2].
        statuses.push_back(channel.mediaStatus());
    }
    void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel&, int64_t requestID) override
    {
        events.push_back("completed " + std::to_string(requestID));
    }
    // One list for all kinds of report, so a test can check their order relative to each other.
    std::vector<std::string> events;
    std::vector<std::shared_ptr<const OCMediaStatus>> statuses;
};

} // namespace casttest
