#pragma once

// What the end-to-end session tests share: a real-time main loop on a thread of its own,
// and the engine with its device manager over a given device layer, its error codes kept.

#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/AsioMainLoop.h"
#include "platform/DisplayConfiguration.h"
#include "platform/NotificationCenter.h"

#include "tests/support/ChildProcess.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

inline ChildResult shell(const std::string& command) { return runChild({"/bin/sh", "-c", command + " 2>&1"}); }

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process's main loop while it lives, run on a thread of its own.
class MainLoopThread {
public:
    MainLoopThread()
    {
        platform::MainLoop::setMain(&loop_);
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~MainLoopThread()
    {
        loop_.stop();
        thread_.join();
        platform::MainLoop::setMain(nullptr);
    }
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    // Runs the step on the main loop and waits for it.
    void run(const std::function<void()>& step)
    {
        std::promise<void> done;
        loop_.post([&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }
    platform::AsioMainLoop& loop() { return loop_; }

private:
    platform::AsioMainLoop loop_;
    std::thread thread_;
};

// The program's HTTP server on loopback, serving the engine's stream; none when it cannot start.
inline std::unique_ptr<KRVNHTTPServer> startLoopbackServer(MirroringEngine& engine, KRVNHLSClient& registry)
{
    KRVNHTTPServer::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.delegate = &engine;
    options.hlsClient = &registry;
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    auto server = std::make_unique<KRVNHTTPServer>(options);
    return server->start() ? std::move(server) : nullptr;
}

// The engine capturing the main display and its device manager, made on the main loop
// (which starts the device layer); at the end stream generation stops and the manager goes.
class EngineUnderTest {
public:
    EngineUnderTest(KorvaneTVDeviceLayer& layer, MainLoopThread& main) : main_(main)
    {
        registration_ = center_.addObserver(MirroringEngine::kErrorNotification, [this](const platform::Notification& n) {
            std::lock_guard lock(mutex_);
            errors_.push_back(n.userInfo.value("ErrorCode", 0));
        });
        MirroringEngine::Environment environment;
        environment.deviceLayer = &layer;
        environment.deviceManager = [this] { return manager_.get(); };
        environment.notificationCenter = &center_;
        engine_ = std::make_unique<MirroringEngine>(environment);
        engine_->setCapturedDisplayID(platform::DisplayConfiguration::mainDisplayID());
        main_.run([&] {
            manager_ = std::make_unique<DMRManager>(
                DMRManager::Environment{&layer, engine_.get(), engine_.get(), [] { return false; }});
        });
    }
    ~EngineUnderTest()
    {
        main_.run([this] {
            engine_->stopStreamGeneration();
            manager_.reset();
        });
    }
    EngineUnderTest(const EngineUnderTest&) = delete;
    EngineUnderTest& operator=(const EngineUnderTest&) = delete;

    MirroringEngine& engine() { return *engine_; }
    DMRManager& manager() { return *manager_; }
    // The codes of "MirroringEngineErrorNotification" posted so far.
    std::vector<int> errors() const
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    MainLoopThread& main_;
    platform::NotificationCenter center_;
    platform::NotificationCenter::Registration registration_;
    mutable std::mutex mutex_;
    std::vector<int> errors_;
    std::unique_ptr<DMRManager> manager_;
    std::unique_ptr<MirroringEngine> engine_;
};

// The end of a session through the device layer as the program quits it, run when it goes
// (also after a failed assertion): stream generation stops and the device layer's services
// end while the engine and the main loop are still there; then `dropNetwork` takes the
// test's network away, the device layer's network watcher sees it go (and tells its
// delegate, the engine, which is still there), and what it posted has run.
class DeviceLayerQuit {
public:
    DeviceLayerQuit(MainLoopThread& main, MirroringEngine& engine, KorvaneTV_DevicesAndMedia& layer,
                    std::function<void()> dropNetwork)
        : main_(main), engine_(engine), layer_(layer), dropNetwork_(std::move(dropNetwork))
    {
    }
    ~DeviceLayerQuit()
    {
        main_.run([this] {
            engine_.stopStreamGeneration();
            layer_.terminateAllServices();
        });
        dropNetwork_();
        waitUntil([] { return !KRVNNetworking::instance().wifiAvailable(); }, std::chrono::seconds(5));
        auto flushed = std::make_shared<std::promise<void>>();
        boost::asio::post(KRVNNetworking::networkRunLoop(), [flushed] { flushed->set_value(); });
        flushed->get_future().wait_for(std::chrono::seconds(5));
        main_.run([] {});
    }
    DeviceLayerQuit(const DeviceLayerQuit&) = delete;
    DeviceLayerQuit& operator=(const DeviceLayerQuit&) = delete;

private:
    MainLoopThread& main_;
    MirroringEngine& engine_;
    KorvaneTV_DevicesAndMedia& layer_;
    std::function<void()> dropNetwork_;
};

} // namespace enginetest
