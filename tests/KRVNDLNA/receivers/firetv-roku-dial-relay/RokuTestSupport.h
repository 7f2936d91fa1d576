#pragma once

// Roku players for the receiver tests: a renderer list with the registries installed and
// the Roku switch on, fake players on addresses of their own, and what the devices report.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuCommandSocket.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDeviceDelegate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"

#include "platform/NotificationCenter.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/fakes/FakeRokuPlayer.h"

#include <boost/asio/post.hpp>

#include <future>

namespace tavtest {

constexpr const char* kRokuStoreID = "581734";

// The discovery record of a fake player, as the UPnP side makes it of its description.
inline std::shared_ptr<KRVNRendererDevice> rokuSighting(const FakeRokuPlayer& player)
{
    auto record = sighting(player.uuid(), player.identity().friendlyName, player.ecpBase(), "Roku",
                           player.identity().modelName);
    return record;
}

// What a device tells its registry, in order.
class RokuEvents : public RokuDeviceDelegate {
public:
    void rokuDeviceDetected(const std::shared_ptr<RokuDevice>&, bool isActive) override
    {
        note(isActive ? "detected active" : "detected inactive");
    }
    void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>&) override { note("became active"); }
    void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>&) override { note("lost"); }

    std::vector<std::string> all() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const
    {
        const auto list = all();
        return static_cast<size_t>(std::count(list.begin(), list.end(), event));
    }

private:
    void note(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The progress notifications posted about one device.
class RokuProgress {
public:
    explicit RokuProgress(const std::shared_ptr<RokuDevice>& device)
        : registration_(platform::NotificationCenter::defaultCenter().addObserver(
              RokuCommandSocket::kProgressNotification,
              [this](const platform::Notification& n) {
                  std::lock_guard lock(mutex_);
                  posted_.push_back(n.userInfo);
              },
              platform::NotificationCenter::Delivery::PostingThread, device.get()))
    {
    }
    std::vector<nlohmann::json> posted() const
    {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    size_t stoppedCount() const
    {
        size_t n = 0;
        for (const auto& info : posted()) n += info.value("status", "") == "stopped" ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> posted_;
    platform::NotificationCenter::Registration registration_;
};

// Holds the command sockets' thread until released, so that work handed to it meanwhile
// runs in one go.
class SocketThreadHold {
public:
    SocketThreadHold()
    {
        boost::asio::post(RokuCommandSocket::context(), [future = release_.get_future().share()] { future.wait(); });
    }
    ~SocketThreadHold() { release(); }
    void release()
    {
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

class RokuFixture : public ReceiverFixture {
protected:
    void SetUp() override
    {
        features->roku = true;
        features->rokuID = kRokuStoreID;
        ReceiverFixture::SetUp();
    }

    // Moves virtual time on in small steps while real time passes (answers come from the
    // fake player in real time) until the condition holds; false after `limit` of real time.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8),
              std::chrono::milliseconds step = std::chrono::milliseconds(50))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            loop.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    // Runs virtual time on by `span` (in steps, with real pauses for answers to arrive).
    void pumpFor(std::chrono::milliseconds span, std::chrono::milliseconds step = std::chrono::milliseconds(50))
    {
        for (auto passed = std::chrono::milliseconds(0); passed < span; passed += step) {
            loop.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<RokuEvents> events = std::make_shared<RokuEvents>();
};

} // namespace tavtest
