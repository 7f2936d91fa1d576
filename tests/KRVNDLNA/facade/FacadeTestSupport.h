/*
 * Turns calls made by the device layer into strings and numbers that tests compare as whole lists.
 * The drivers write into a Record the test owns, while the delegate keeps its status numbers in a
 * list and its alerts in a Record of its own. The LAN switch works the other way round: the test
 * sets a flag and the networking code reads it through a closure. Drivers, closure and renderer
 * services refer to objects they do not own, so those objects must live longer.
 */
#pragma once

// Recording stand-ins for what the facade drives: the other families' drivers, the
// host's delegate and feature switches, and a LAN address the test turns on and off.

#include "KRVNCommon/KRVNNetworking.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/KindedDevice.h"
#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace facadetest {

// An ordered list of events behind a mutex, since the server's and other threads may add while the
// test reads.
class Record {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy and leaves the events in place; take() is the one that empties the list.
    std::vector<std::string> all() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Copying out and clearing happen under one lock, so an event added meanwhile lands in this
    // result or in the next, and is never lost.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// "none" stands for a null device and "?" for one without a friendly name, so the two can be told
// apart in a record.
inline std::string nameOf(const KRVNFacadeDrivers::Device& device)
{
    return device ? device->friendlyName().value_or("?") : "none";
}

// Each command becomes one line, with its arguments after the words: seeking to 90 on a device
// named Den gives "roku seek 90 Den".
class RecordingDrivers : public KRVNFacadeDrivers {
public:
    explicit RecordingDrivers(Record& record) : record_(record) {}
    bool proxyStart() override { return note("proxy start"), true; }
    void proxyStop() override { note("proxy stop"); }
    void chromecastSetAppID(const std::string& id) override { note("cast app id " + id); }
    void chromecastScanChromecastDevices() override { note("cast scan"); }
    void chromecastStopScanningChromecastDevices() override { note("cast scan stop"); }
    void chromecastPause() override { note("cast pause"); }
    void chromecastSeekToPosition(double s) override { note(fmt::format("cast seek {}", s)); }
    void chromecastDisconnect(const Device& d) override { note("cast disconnect " + nameOf(d)); }
    void oonOnlyInstance() override { note("relay registry"); }
    void rokuSetRokuChannelID(const std::string& id) override { note("roku channel " + id); }
    void rokuPauseMediaOnDevice(const Device& d) override { note("roku pause " + nameOf(d)); }
    void rokuSeekMedia(uint64_t s, const Device& d) override { note(fmt::format("roku seek {} {}", s, nameOf(d))); }
    void rokuInstallPlayerOnDevice(const Device& d) override { note("roku install " + nameOf(d)); }
    // The answer hangs on the device's name, so a test chooses it by calling a device "limited". A
    // query leaves no entry in the record.
    bool rokuIsLimitedAccess(const Device& d) override { return nameOf(d) == "limited"; }
    void samsungOnlyInstance() override { note("samsung registry"); }
    void samsungPauseMediaOnDevice(const Device& d) override { note("samsung pause " + nameOf(d)); }
    void samsungSeekMedia(uint64_t s, const Device& d) override { note(fmt::format("samsung seek {} {}", s, nameOf(d))); }
    void lgStartConnectSDKSearch() override { note("lg search"); }
    void lgPauseMediaOnDevice(const Device& d) override { note("lg pause " + nameOf(d)); }
    void lgSeekMedia(uint64_t s, const Device& d) override { note(fmt::format("lg seek {} {}", s, nameOf(d))); }
    void lgStopMediaOnDevice(const Device& d) override { note("lg stop " + nameOf(d)); }
    void hlsStopScreenGrabbing() override { note("hls stop grabbing"); }

private:
    void note(std::string event) { record_.add(std::move(event)); }
    Record& record_;
};

// Switches as a table row gives them; the receiver identifiers are fixed test values.
class SwitchFeatures : public tavtest::FeatureSwitches {
public:
    SwitchFeatures()
    {
        // Roku and Cast are on by default; a test that needs them off has to say so.
        roku = chromecast = fireTV = true;
        rokuID = "R-1";
        ccID = "C-1";
    }
};

class RecordingDelegate : public KorvaneTVDelegate {
public:
    bool korvanetvStatusChanged(int status) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
        return true;
    }
    // An engaged false, not an empty optional: the host was asked and did not show the alert,
    // which lets the caller go on to alertFromSDK().
    std::optional<bool> showSDKAlertForType(int type) override
    {
        record.add(fmt::format("show alert {}", type));
        return false;
    }
    bool respondsToAlertFromSDK() const override { return true; }
    void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int type) override
    {
        // A missing message is written as an empty text, so it looks the same as an empty one.
        record.add(fmt::format("alert {} | {} | {}", title, message.value_or(""), type));
    }
    // Unlike Record::take(), this keeps the list, so successive checks see the full history of
    // numbers.
    std::vector<int> taken()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }

    // Guards statuses only; record has its own lock.
    std::mutex mutex;
    std::vector<int> statuses;
    Record record;
};

// A LAN address that comes and goes as the test says.
class SwitchableLAN {
public:
    void set(bool present) { present_.store(present); }
    // The closure reads the flag at each call. With the address gone it returns an empty list, not
    // an empty optional: the interfaces were read and there were none.
    KRVNNetworking::InterfaceSource source()
    {
        return [this]() -> std::optional<std::vector<KRVNNetworking::Address>> {
            std::vector<KRVNNetworking::Address> list;
            if (present_.load()) {
                KRVNNetworking::Address a;
                a.interfaceName = "tavlan0";
                a.address = "10.77.0.5";
                a.netmask = "255.255.255.0";
                // The same address as a number, first part in the highest byte: 0x0a is 10, 0x4d
                // is 77, then 0 and 5. Change it together with the text above; the mask follows
                // the same rule.
                a.addressValue = 0x0a4d0005;
                a.netmaskValue = 0xffffff00;
                a.up = a.running = true;
                a.kind = platform::NetworkInterfaces::Kind::Ethernet;
                list.push_back(a);
            }
            return list;
        };
    }

private:
    std::atomic<bool> present_{true};
};

inline std::shared_ptr<KRVNRendererDevice> tv(KRVNMediaRendererType kind, const std::string& uuid, const std::string& name,
                                              const std::string& host, const std::string& alias)
{
    auto device = tavtest::deviceOfKind(kind);
    device->setUuid(uuid);
    device->setFriendlyName(name);
    device->setLocation("http://" + host + ":4321/d.xml");
    device->setAlias(alias);
    return device;
}

// The facade's answers to the renderer control, from this test's facade and manager
// rather than the process's own.
class RigRendererServices : public KRVNFacadeRendererServices {
public:
    RigRendererServices(std::shared_ptr<FeatureProtocol> features, KRVNServiceManager& manager)
        : features_(std::move(features)), manager_(manager)
    {
    }
    std::shared_ptr<FeatureProtocol> features() const override { return features_; }
    std::optional<std::string> httpServerURL() const override
    {
        // The local pointer keeps the server alive between the check and the call, even if the
        // manager drops it meanwhile. Without a server the answer is empty.
        const auto server = manager_.httpServer();
        return server ? server->serverURL() : std::nullopt;
    }

private:
    std::shared_ptr<FeatureProtocol> features_;
    KRVNServiceManager& manager_;
};

} // namespace facadetest
