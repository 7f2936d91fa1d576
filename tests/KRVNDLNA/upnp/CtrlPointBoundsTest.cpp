// What strangers on the network can make the control point do is bounded: the threads and
// connections of description fetches, the fetches of one location, the sightings waiting,
// the root devices kept and the services read from one description.
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_TaskManager.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNDLNA/upnp/UPnPFetchAdmission.h"

#include "tests/KRVNDLNA/upnp/CtrlPointFixture.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tavtest::deviceDescription;
using tavtest::kFixtures;
using tavtest::pumpUntil;

namespace {

// A task that runs until released, counting how many such tasks run at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool open = false;
};

class GatedTask : public PLT_Task {
public:
    explicit GatedTask(Gate& gate) : gate_(gate) {}

protected:
    void DoRun() override
    {
        std::unique_lock lock(gate_.mutex);
        gate_.most = std::max(gate_.most, ++gate_.running);
        gate_.changed.notify_all();
        gate_.changed.wait(lock, [&] { return gate_.open || IsAborting(); });
        --gate_.running;
        ++gate_.finished;
        gate_.changed.notify_all();
    }
    void DoAbort() override
    {
        std::lock_guard lock(gate_.mutex);
        gate_.changed.notify_all();
    }

private:
    Gate& gate_;
};

// Writes its name into the order the tasks ran in.
struct Note : PLT_Task {
    Note(std::string name, std::vector<std::string>& order, std::mutex& mutex)
        : name_(std::move(name)), order_(order), mutex_(mutex) {}
    void DoRun() override
    {
        std::lock_guard lock(mutex_);
        order_.push_back(name_);
    }
    std::string name_;
    std::vector<std::string>& order_;
    std::mutex& mutex_;
};

} // namespace

TEST(PLT_TaskManager, RunsAtMostItsBoundAtOnceAndTheRestInTurn)
{
    struct Case {
        size_t bound;
        int expectedAtOnce;
    } cases[] = {{4, 4}, {1, 1}, {0, 20}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.bound);
        Gate gate;
        PLT_TaskManager manager(entry.bound, "test-task");
        for (int i = 0; i < 20; ++i) ASSERT_EQ(manager.StartTask(std::make_shared<GatedTask>(gate)), 0);
        {
            std::unique_lock lock(gate.mutex);
            ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.running == entry.expectedAtOnce; }));
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(manager.ThreadCount(), static_cast<size_t>(entry.expectedAtOnce));
        EXPECT_EQ(manager.RunningCount(), 20u);
        EXPECT_EQ(manager.WaitingCount(), static_cast<size_t>(20 - entry.expectedAtOnce));
        {
            std::unique_lock lock(gate.mutex);
            gate.open = true;
            gate.changed.notify_all();
            ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.finished == 20; }));
        }
        EXPECT_EQ(gate.most, entry.expectedAtOnce);
        ASSERT_TRUE(tavtest::pollUntil([&] { return manager.ThreadCount() == 0; }));
    }

    // A delayed task waits for its time, and one started after it without delay goes first.
    {
        std::mutex mutex;
        std::vector<std::string> order;
        PLT_TaskManager manager(1, "test-task");
        const auto started = std::chrono::steady_clock::now();
        manager.StartTask(std::make_shared<Note>("later", order, mutex), 300ms);
        manager.StartTask(std::make_shared<Note>("now", order, mutex));
        ASSERT_TRUE(tavtest::pollUntil([&] { return manager.RunningCount() == 0; }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        EXPECT_EQ(order, (std::vector<std::string>{"now", "later"}));
    }

    // Aborting drops what waits and ends what runs; nothing starts afterwards.
    Gate gate;
    PLT_TaskManager manager(2, "test-task");
    for (int i = 0; i < 6; ++i) manager.StartTask(std::make_shared<GatedTask>(gate));
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.running == 2; }));
    }
    manager.Abort();
    EXPECT_EQ(gate.finished, 2);
    EXPECT_EQ(manager.ThreadCount(), 0u);
    EXPECT_EQ(manager.StartTask(std::make_shared<GatedTask>(gate)), NPT_ERROR_INVALID_STATE);
}

// An urgent task goes ahead of those that wait already, once it is due; among urgent ones
// the order started holds.
TEST(PLT_TaskManager, UrgentTasksGoAheadOfTheWaitingOnes)
{
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    PLT_TaskManager manager(1, "test-task");
    ASSERT_EQ(manager.StartTask(std::make_shared<GatedTask>(gate)), 0);
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.running == 1; }));
    }
    for (const char* name : {"stranger-1", "stranger-2"}) manager.StartTask(std::make_shared<Note>(name, order, mutex));
    manager.StartTask(std::make_shared<Note>("known-later", order, mutex), 200ms, true);
    manager.StartTask(std::make_shared<Note>("known-1", order, mutex), {}, true);
    manager.StartTask(std::make_shared<Note>("known-2", order, mutex), {}, true);
    EXPECT_EQ(manager.WaitingCount(), 5u);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return manager.RunningCount() == 0; }));
    EXPECT_EQ(order, (std::vector<std::string>{"known-1", "known-2", "stranger-1", "stranger-2", "known-later"}));
}

TEST(UPnPFetchAdmission, PlacesFailuresAndTheReportOfDrops)
{
    UPnPFetchAdmission::Limits limits;
    limits.places = 3;
    limits.placesPerHost = 2;
    limits.waiting = 2;
    limits.waitingPerHost = 1;
    UPnPFetchAdmission admission(limits);
    using V = UPnPFetchAdmission::Verdict;
    constexpr uint64_t s = 1'000'000'000;
    struct Step {
        const char* location;
        const char* host;
        uint64_t at;
        V verdict;
    } steps[] = {
        {"http://a/1", "a", 0, V::Admitted},         {"http://a/1", "a", 0, V::AlreadyFetching},
        {"http://a/2", "a", 0, V::Admitted},         {"http://a/3", "a", 0, V::Waiting}, // the host's share
        {"http://a/3", "a", 0, V::AlreadyFetching},  {"http://a/4", "a", 0, V::Dropped}, // the host's line
        {"http://b/1", "b", 0, V::Admitted},         {"http://c/1", "c", 0, V::Waiting}, // all places
        {"http://d/1", "d", 0, V::Dropped},                                               // the whole line
    };
    for (const auto& step : steps)
        EXPECT_EQ(admission.admit({step.location, step.host, "key", 1800}, step.at), step.verdict) << step.location;
    EXPECT_EQ(admission.report(1 * s), std::nullopt) << "drops are told once they stop";

    // A failed fetch gives its place to the oldest sighting its host may take: c's (a's own
    // host holds its share still).
    const auto next = admission.finished("http://b/1", true, 1 * s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->location, "http://c/1");
    EXPECT_EQ(admission.finished("http://a/1", false, 1 * s)->location, "http://a/3");
    EXPECT_EQ(admission.waitingCount(), 0u);
    EXPECT_EQ(admission.placesTaken(), 3u);
    EXPECT_EQ(admission.admit({"http://b/1", "b", "key", 1800}, 5 * s), V::RecentlyFailed);
    EXPECT_FALSE(admission.finished("http://a/3", false, 5 * s)) << "nothing waits";
    EXPECT_EQ(admission.admit({"http://a/1", "a", "key", 1800}, 5 * s), V::Admitted) << "a success is not held back";
    EXPECT_EQ(admission.admit({"http://b/1", "b", "key", 1800}, 11 * s), V::Waiting);
    const auto report = admission.report(11 * s);
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("WARNING: 2 sightings of new devices were dropped"), std::string::npos) << *report;
    EXPECT_EQ(admission.report(20 * s), std::nullopt);

    admission.clear();
    EXPECT_EQ(admission.placesTaken(), 0u);
    EXPECT_EQ(admission.waitingCount(), 0u);
    EXPECT_EQ(admission.admit({"http://c/1", "c", "key", 1800}, 20 * s), V::Admitted);

    // A known device's sighting takes a place beyond the bounds, once.
    EXPECT_EQ(admission.admit({"http://c/2", "c", "key", 1800}, 20 * s), V::Admitted);
    EXPECT_EQ(admission.admit({"http://c/3", "c", "key", 1800}, 20 * s), V::Waiting);
    EXPECT_EQ(admission.admit({"http://c/tv", "c", "key", 1800}, 20 * s, true), V::Admitted);
    EXPECT_EQ(admission.admit({"http://c/tv", "c", "key", 1800}, 20 * s, true), V::AlreadyFetching);
    EXPECT_EQ(admission.placesTaken(), 3u);
}

// A description that waits to be fetched again gives its place back meanwhile: the host's
// next sighting takes it. New sightings of the resting location change nothing; at its time
// it takes a place again, or waits its turn behind those that waited before it.
TEST(UPnPFetchAdmission, ADescriptionWaitingForItsNextTryHoldsNoPlace)
{
    UPnPFetchAdmission::Limits limits;
    limits.placesPerHost = 2;
    UPnPFetchAdmission admission(limits);
    using V = UPnPFetchAdmission::Verdict;
    const auto sighting = [](const char* location) { return UPnPFetchAdmission::Sighting{location, "tv", location, 1800}; };
    for (const char* location : {"http://tv/late-1", "http://tv/late-2"})
        ASSERT_EQ(admission.admit(sighting(location), 0), V::Admitted);
    ASSERT_EQ(admission.admit(sighting("http://tv/renderer"), 0), V::Waiting);

    const auto next = admission.rest("http://tv/late-1");
    ASSERT_TRUE(next) << "the resting description kept its place";
    EXPECT_EQ(next->location, "http://tv/renderer");
    EXPECT_EQ(next->key, "http://tv/renderer");
    EXPECT_EQ(next->leaseSeconds, 1800u);
    EXPECT_EQ(admission.admit(sighting("http://tv/late-1"), 0), V::AlreadyFetching);
    EXPECT_EQ(admission.admit(sighting("http://tv/other"), 0), V::Waiting);
    EXPECT_EQ(admission.resume(sighting("http://tv/late-1"), 0), V::Waiting) << "it waits behind the one before it";
    EXPECT_EQ(admission.finished("http://tv/renderer", false, 0)->location, "http://tv/other");
    EXPECT_EQ(admission.finished("http://tv/other", false, 0)->location, "http://tv/late-1");
    EXPECT_EQ(admission.rest("http://tv/late-1"), std::nullopt);
    EXPECT_EQ(admission.resume(sighting("http://tv/late-1"), 0), V::Admitted);
    EXPECT_EQ(admission.placesTaken(), 2u);
}

// A known device's sighting whose location waits in the line already (sighted first under
// another identity, as a stranger's) takes it out of the line into a place of its own, beyond
// the bounds; the sighting that waited is handed back to be fetched.
TEST(UPnPFetchAdmission, AKnownDevicesSightingTakesItsLocationOutOfTheLine)
{
    UPnPFetchAdmission::Limits limits;
    limits.placesPerHost = 1;
    UPnPFetchAdmission admission(limits);
    using V = UPnPFetchAdmission::Verdict;
    ASSERT_EQ(admission.admit({"http://tv/busy", "tv", "busy", 1800}, 0), V::Admitted);
    ASSERT_EQ(admission.admit({"http://tv/stranger", "tv", "stranger", 1800}, 0), V::Waiting);
    ASSERT_EQ(admission.admit({"http://tv/tv.xml", "tv", "tv-root", 1800}, 0), V::Waiting);

    EXPECT_EQ(admission.promote("http://tv/elsewhere"), std::nullopt) << "a location that does not wait";
    const auto promoted = admission.promote("http://tv/tv.xml");
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->key, "tv-root");
    EXPECT_EQ(promoted->leaseSeconds, 1800u);
    EXPECT_EQ(admission.promote("http://tv/tv.xml"), std::nullopt) << "promoted twice";
    EXPECT_EQ(admission.placesTaken(), 2u);
    EXPECT_EQ(admission.waitingCount(), 1u);
    EXPECT_EQ(admission.admit({"http://tv/tv.xml", "tv", "tv-renderer", 1800}, 0, true), V::AlreadyFetching);
    // Its place given back admits nothing: the host's share is still taken by the busy one.
    EXPECT_EQ(admission.finished("http://tv/tv.xml", false, 0), std::nullopt);
    EXPECT_EQ(admission.finished("http://tv/busy", false, 0)->location, "http://tv/stranger");
}

namespace {

class CtrlPointBounds : public tavtest::CtrlPointFixture {};

} // namespace

// Sightings of ever new devices described at a location that holds every request: one
// fetch of that location at a time, none again for a while after it failed; other
// locations of the host take a few fetchers and a few places, a few more wait their turn,
// and what finds no room is dropped.
TEST_F(CtrlPointBounds, ATarpitTakesOneFetchAtATimeAndAFewPlaces)
{
    device.setHandler([](const tavtest::FakeUPnPDevice::Request&) {
        tavtest::FakeUPnPDevice::Answer answer;
        answer.waitForGate = true;
        answer.body = "held, and no description";
        return answer;
    });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sighting("tarpit-" + std::to_string(i), "/hole.xml"), 0);
    loop.advance(600ms);
    ASSERT_TRUE(device.waitForRequests(1, "GET", "/hole.xml"));

    // Other locations of the host: as many take a place as the host's share leaves, as many
    // wait their turn as its line holds, the rest is dropped.
    const size_t share = UPnPFetchAdmission::Limits{}.placesPerHost;
    const size_t line = UPnPFetchAdmission::Limits{}.waitingPerHost;
    size_t taken = 0;
    for (size_t i = 0; i < share + line + 10; ++i)
        taken += sighting("other-" + std::to_string(i), "/hole" + std::to_string(i) + ".xml") == 0;
    EXPECT_EQ(taken, share - 1 + line);
    EXPECT_EQ(ctrlPoint->PendingInspectionCount(), share + line) << "the tarpit and the others of its host";
    loop.advance(600ms);
    ASSERT_TRUE(device.waitForRequests(PLT_CtrlPoint::kDescriptionFetchers, "GET"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(device.countRequests("GET"), PLT_CtrlPoint::kDescriptionFetchers) << "more fetches at once than fetchers";
    EXPECT_EQ(device.countRequests("GET", "/hole.xml"), 1u);
    device.releaseGate();
    ASSERT_TRUE(device.waitForRequests(share + line, "GET")) << "the waiting fetches did not run in turn";
    ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->PendingInspectionCount() == 0; }));
    EXPECT_EQ(device.countRequests("GET"), share + line);
    for (size_t i = share + line - 1; i < share + line + 10; ++i)
        EXPECT_EQ(device.countRequests("GET", "/hole" + std::to_string(i) + ".xml"), 0u) << "a dropped sighting was fetched";

    // Failed a moment ago: new sightings of the location fetch nothing for 10 s.
    for (const auto wait : {0s, 5s}) {
        loop.advance(wait);
        EXPECT_EQ(sighting("tarpit-new", "/hole.xml"), 0);
        loop.advance(600ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(device.countRequests("GET", "/hole.xml"), 1u);
    loop.advance(5s);
    sighting("tarpit-new", "/hole.xml");
    loop.advance(600ms);
    EXPECT_TRUE(device.waitForRequests(2, "GET", "/hole.xml"));
}

// A description that lists a thousand services: 32 of them are read and fetched, and the
// device is announced with those.
TEST_F(CtrlPointBounds, ServicesBeyondTheBoundOfADescriptionAreIgnored)
{
    std::vector<tavtest::ServiceEntry> services;
    for (int i = 0; i < 1000; ++i)
        services.push_back({"urn:x:service:s" + std::to_string(i) + ":1", "s" + std::to_string(i), "/scpd.xml?" + std::to_string(i)});
    device.serve("/many.xml", deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", "many-1", "Many", services));
    device.setHandler([](const tavtest::FakeUPnPDevice::Request&) {
        tavtest::FakeUPnPDevice::Answer answer;
        answer.body = tavtest::readFile(kFixtures + "/scpd/minimal.xml");
        return answer;
    });
    sighting("many-1", "/many.xml");
    ASSERT_TRUE(waitFor("added:many-1"));
    const auto root = recorder.device("many-1");
    EXPECT_EQ(root->GetServices().size(), PLT_DeviceData::kMaxServicesPerDevice);
    EXPECT_EQ(root->GetIgnoredServiceCount(), 1000 - PLT_DeviceData::kMaxServicesPerDevice);
    EXPECT_EQ(device.countRequests("GET"), 1 + PLT_DeviceData::kMaxServicesPerDevice);
}

TEST(PLT_DeviceData, EmbeddedDevicesBeyondTheBoundAreIgnored)
{
    // 40 children, each with 40 grandchildren: the first 32 devices in document order are
    // read; 48 device elements are skipped, with what they hold.
    std::string children;
    for (int i = 0; i < 40; ++i) {
        std::string grandchildren;
        for (int j = 0; j < 40; ++j)
            grandchildren += "<device><deviceType>urn:x:device:g:1</deviceType><UDN>uuid:g" + std::to_string(i) + "-" +
                             std::to_string(j) + "</UDN></device>";
        children += "<device><deviceType>urn:x:device:c:1</deviceType><UDN>uuid:c" + std::to_string(i) +
                    "</UDN><deviceList>" + grandchildren + "</deviceList></device>";
    }
    std::shared_ptr<PLT_DeviceData> root;
    ASSERT_EQ(PLT_DeviceData::SetDescription(root, 1800, *UPnPUrl::parse("http://10.0.0.2:1/d.xml"),
                                             deviceDescription("urn:x:device:r:1", "r", "R", {},
                                                               "<deviceList>" + children + "</deviceList>"),
                                             "10.0.0.1", 0),
              0);
    size_t read = 0;
    std::function<void(const std::shared_ptr<PLT_DeviceData>&)> count = [&](const auto& device) {
        for (const auto& embedded : device->GetEmbeddedDevices()) {
            ++read;
            count(embedded);
        }
    };
    count(root);
    EXPECT_EQ(read, PLT_DeviceData::kMaxEmbeddedDevices);
    EXPECT_EQ(root->GetIgnoredDeviceCount(), 9u + 39u);
    EXPECT_TRUE(root->FindDeviceByUUID("g0-30"));
    EXPECT_FALSE(root->FindDeviceByUUID("c1"));
}

// Root devices stop at their bound: the next new device is not fetched at all; one that
// leaves makes room.
TEST_F(CtrlPointBounds, RootDevicesStopAtTheirBound)
{
    ctrlPoint->Stop(nullptr);
    PLT_CtrlPoint::Options options;
    options.loop = &loop;
    options.eventServerAddress = "127.0.0.1";
    options.maxRootDevices = 40;
    options.maxRootDevicesPerHost = 40;
    ctrlPoint = std::make_shared<PLT_CtrlPoint>(nullptr, options);
    ctrlPoint->AddListener(&recorder);
    ASSERT_EQ(ctrlPoint->Start(nullptr), 0);
    device.setHandler([](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        const std::string uuid = request.path.substr(1, request.path.find('.') - 1);
        answer.body = deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", uuid, "TV " + uuid, {});
        return answer;
    });
    // In rounds of the host's share of places.
    const size_t bound = options.maxRootDevices;
    const size_t share = UPnPFetchAdmission::Limits{}.placesPerHost;
    for (size_t first = 0; first < bound; first += share) {
        for (size_t n = first; n < std::min(bound, first + share); ++n)
            ASSERT_EQ(sighting("tv" + std::to_string(n), "/tv" + std::to_string(n) + ".xml"), 0) << n;
        ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->GetRootDevices().size() == std::min(bound, first + share); }));
    }
    EXPECT_EQ(sighting("tv-extra", "/tv-extra.xml"), NPT_FAILURE);
    pumpUntil(loop, [] { return false; }, 200ms);
    EXPECT_EQ(device.countRequests("GET", "/tv-extra.xml"), 0u);
    EXPECT_EQ(ctrlPoint->GetRootDevices().size(), bound);

    EXPECT_EQ(ctrlPoint->RemoveDeviceWithUUID("tv5"), 0);
    EXPECT_EQ(sighting("tv-extra", "/tv-extra.xml"), 0);
    ASSERT_TRUE(waitFor("added:tv-extra"));
    EXPECT_EQ(ctrlPoint->GetRootDevices().size(), bound);
}

namespace {

tavtest::FakeUPnPDevice::Answer tvDescription(const tavtest::FakeUPnPDevice::Request& request)
{
    tavtest::FakeUPnPDevice::Answer answer;
    const std::string uuid = request.path.substr(1, request.path.find('.') - 1);
    answer.body = deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", uuid, "TV " + uuid, {});
    return answer;
}

} // namespace

// One host keeps at most its share of root devices: its next new device is not fetched,
// while another host's is, and so is a device this program knows.
TEST_F(CtrlPointBounds, OneHostKeepsItsShareOfRootDevices)
{
    device.setHandler(tvDescription);
    const size_t share = PLT_CtrlPoint::kMaxRootDevicesPerHost;
    const size_t places = UPnPFetchAdmission::Limits{}.placesPerHost;
    for (size_t first = 0; first < share; first += places) {
        for (size_t n = first; n < std::min(share, first + places); ++n)
            ASSERT_EQ(sighting("tv" + std::to_string(n), "/tv" + std::to_string(n) + ".xml"), 0) << n;
        ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->GetRootDevices().size() == std::min(share, first + places); }));
    }
    EXPECT_EQ(sighting("tv-extra", "/tv-extra.xml"), NPT_FAILURE);

    tavtest::FakeUPnPDevice other("127.0.0.2");
    other.setHandler(tvDescription);
    auto message = UPnPHttpMessage::response(200, "OK");
    message.addHeader("CACHE-CONTROL", "max-age=1800");
    message.addHeader("EXT", "");
    message.addHeader("LOCATION", "http://127.0.0.2:" + std::to_string(other.port()) + "/tv-other.xml");
    message.addHeader("ST", "upnp:rootdevice");
    message.addHeader("USN", "uuid:tv-other::upnp:rootdevice");
    EXPECT_EQ(ctrlPoint->ProcessSsdpSearchResponse(0, tavtest::from("127.0.0.2"), &message), 0);
    ASSERT_TRUE(waitFor("added:tv-other"));

    ctrlPoint->PreferDevice("tv-known");
    EXPECT_EQ(sighting("tv-known", "/tv-known.xml"), 0);
    ASSERT_TRUE(waitFor("added:tv-known"));
    EXPECT_EQ(device.countRequests("GET", "/tv-extra.xml"), 0u);
}

// A television remembered at a location it no longer serves (it came back on another port):
// the remembered description fails and waits to be fetched again, and the television's
// sighting at its new location meanwhile is fetched at once instead; the old one is not
// tried again.
TEST_F(CtrlPointBounds, ADeviceSightedElsewhereWhileItsDescriptionWaitsForItsNextTryIsFetchedThere)
{
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path == "/old.xml") {
            answer.status = 503;
            answer.body = "not served here any more";
        } else {
            answer = tvDescription({"GET", "/tv-port.xml"});
        }
        return answer;
    });
    ASSERT_EQ(ctrlPoint->InspectDevice(*UPnPUrl::parse(device.baseUrl() + "/old.xml"), "tv-port", 1800), 0);
    // Its failure read: its next try waits on the loop, beside the control point's housekeeping.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return device.countRequests("GET", "/old.xml") == 1 && loop.pendingCount() == 2; },
        tavtest::kRealTimeWaitLimit, 1ms));

    EXPECT_EQ(sighting("tv-port", "/new.xml"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-port") == 1; }, tavtest::kRealTimeWaitLimit, 5ms))
        << "its sighting at the new location waited for the old one's tries";
    EXPECT_EQ(device.countRequests("GET", "/new.xml"), 1u);
    loop.advance(20s);
    pumpUntil(loop, [] { return false; }, 200ms);
    EXPECT_EQ(device.countRequests("GET", "/old.xml"), 1u) << "the old location was tried again";
    EXPECT_EQ(ctrlPoint->PendingInspectionCount(), 0u);
}

// A television remembered at an address it left while the program was closed: the request
// for its remembered description hangs (nothing answers there), and its sighting at its new
// location meanwhile is fetched at once: it is listed there. The old request's end changes
// nothing, nor is the old location tried again.
TEST_F(CtrlPointBounds, AKnownDeviceSightedElsewhereWhileItsRequestHangsIsFetchedThereAtOnce)
{
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path == "/remembered.xml") {
            answer.waitForGate = true; // silent until the test lets it fail
            answer.status = 404;
            answer.body = "not here";
        } else {
            answer = tvDescription({"GET", "/tv-moved.xml"});
        }
        return answer;
    });
    ctrlPoint->PreferDevice("tv-moved");
    ASSERT_EQ(ctrlPoint->InspectDevice(*UPnPUrl::parse(device.baseUrl() + "/remembered.xml"), "tv-moved", 1800), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return device.countRequests("GET", "/remembered.xml") == 1; }));

    EXPECT_EQ(sighting("tv-moved", "/new.xml"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-moved") == 1; }, 5s))
        << "its sighting at the new location waited for the remembered request";
    device.releaseGate();
    loop.advance(20s);
    pumpUntil(loop, [] { return false; }, 300ms);
    EXPECT_EQ(recorder.count("added:tv-moved"), 1u);
    EXPECT_EQ(recorder.count("removed:tv-moved"), 0u);
    EXPECT_EQ(device.countRequests("GET", "/remembered.xml"), 1u) << "the old location was tried again";
    EXPECT_EQ(device.countRequests("GET", "/new.xml"), 1u);
    std::shared_ptr<PLT_DeviceData> known;
    ASSERT_EQ(ctrlPoint->FindDevice("tv-moved", known, true), 0);
    EXPECT_EQ(known->GetDescriptionUrl(), device.baseUrl() + "/new.xml");
    EXPECT_EQ(ctrlPoint->PendingInspectionCount(), 0u);
}

// Under a flood of strangers from several hosts, what the control point asks of a known
// television goes ahead of the strangers' descriptions waiting for a fetcher, whatever the
// television was first sighted as: its description, admitted as a stranger's (its root
// sighted first) and then sighted under its renderer's identity, which this program knows;
// and the check of its identity, when another address claims its root, known by its renderer.
TEST_F(CtrlPointBounds, WhatIsAskedOfAKnownTelevisionGoesAheadOfTheStrangersWhateverItWasSightedAs)
{
    const std::string renderer = "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                                 "</deviceType><friendlyName>TV renderer</friendlyName><UDN>uuid:tv-renderer</UDN>"
                                 "</device></deviceList>";
    // What the servers were asked, in turn; while held, every answer waits.
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> order;
    bool held = false;
    const auto hold = [&](bool on) {
        std::lock_guard lock(mutex);
        held = on;
        released.notify_all();
    };
    const auto handler = [&](const std::string& address) {
        return [&, address](const tavtest::FakeUPnPDevice::Request& request) {
            std::unique_lock lock(mutex);
            order.push_back(address + request.path);
            released.wait(lock, [&] { return !held; });
            if (request.path == "/tv.xml") {
                tavtest::FakeUPnPDevice::Answer answer;
                answer.body =
                    deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tv-root", "TV", {}, renderer);
                return answer;
            }
            return tvDescription(request);
        };
    };
    struct Host {
        std::string address;
        std::unique_ptr<tavtest::FakeUPnPDevice> server;
    };
    std::vector<Host> hosts;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        hosts.push_back({address, std::make_unique<tavtest::FakeUPnPDevice>(address)});
        ASSERT_TRUE(hosts.back().server->listening());
        hosts.back().server->setHandler(handler(address));
    }
    const Host& tv = hosts.back();
    // The held answers go, whatever ends the test, before the servers do.
    const std::unique_ptr<void, std::function<void(void*)>> letGo(&hosts, [&](void*) { hold(false); });
    const auto sightAt = [&](const Host& host, const std::string& uuid, const std::string& path) {
        auto message = UPnPHttpMessage::response(200, "OK");
        message.addHeader("CACHE-CONTROL", "max-age=1800");
        message.addHeader("EXT", "");
        message.addHeader("LOCATION", host.server->baseUrl() + path);
        message.addHeader("ST", "upnp:rootdevice");
        message.addHeader("USN", "uuid:" + uuid + "::upnp:rootdevice");
        return ctrlPoint->ProcessSsdpSearchResponse(0, tavtest::from(host.address), &message);
    };
    const auto asked = [&] {
        std::lock_guard lock(mutex);
        return order.size();
    };
    // Strangers of one host hold the fetchers, and strangers of two others wait for them.
    // Returns how many requests had come by then.
    const size_t places = UPnPFetchAdmission::Limits{}.placesPerHost;
    const auto flood = [&](const std::string& round) {
        hold(true);
        const size_t before = asked();
        for (size_t n = 0; n < places; ++n)
            EXPECT_EQ(sightAt(hosts[0], round + "busy" + std::to_string(n), "/" + round + "busy" + std::to_string(n) + ".xml"),
                      0);
        loop.advance(600ms);
        EXPECT_TRUE(tavtest::pollUntil([&] { return asked() == before + places; })) << "the fetchers were not held";
        for (size_t host = 1; host <= 2; ++host)
            for (size_t n = 0; n < places; ++n)
                EXPECT_EQ(sightAt(hosts[host], round + "waiting" + std::to_string(host) + std::to_string(n),
                                  "/" + round + "waiting" + std::to_string(host) + std::to_string(n) + ".xml"),
                          0);
        loop.advance(600ms);
        return asked();
    };
    // How many strangers waiting for a fetcher were asked before the television, once the
    // fetchers were let go.
    const auto strangersBeforeTheTv = [&](size_t from) {
        const size_t tvAsked = tv.server->countRequests("GET", "/tv.xml");
        hold(false);
        EXPECT_TRUE(tavtest::pollUntil([&] { return tv.server->countRequests("GET", "/tv.xml") > tvAsked; }));
        std::lock_guard lock(mutex);
        return std::find(order.begin() + static_cast<std::ptrdiff_t>(from), order.end(), tv.address + "/tv.xml") -
               order.begin() - static_cast<std::ptrdiff_t>(from);
    };
    const auto kFetchers = static_cast<std::ptrdiff_t>(PLT_CtrlPoint::kDescriptionFetchers);

    // Its root sighted first, as a stranger's: its fetch waits behind the strangers'; then
    // its renderer, known, is sighted.
    size_t from = flood("a-");
    ASSERT_EQ(sightAt(tv, "tv-root", "/tv.xml"), 0);
    loop.advance(600ms);
    ctrlPoint->PreferDevice("tv-renderer");
    ASSERT_EQ(sightAt(tv, "tv-renderer", "/tv.xml"), 0);
    EXPECT_LT(strangersBeforeTheTv(from), kFetchers) << "its description, sighted first as a stranger's, waited behind "
                                                        "the strangers";
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-renderer") == 1; }));
    ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->PendingInspectionCount() == 0; }));

    // Another address announces its root's identity: the check of its own address goes first.
    from = flood("b-");
    auto claim = UPnPHttpMessage::request("NOTIFY", "*");
    claim.addHeader("NT", "upnp:rootdevice");
    claim.addHeader("NTS", "ssdp:alive");
    claim.addHeader("USN", "uuid:tv-root::upnp:rootdevice");
    claim.addHeader("LOCATION", "http://127.0.0.9:1/tv.xml");
    ASSERT_EQ(ctrlPoint->ProcessSsdpNotify(claim, tavtest::from("127.0.0.9")), 0);
    EXPECT_LT(strangersBeforeTheTv(from), kFetchers) << "the check of its identity waited behind the strangers";
}

// However long a device says its announcement holds, it is kept a day at most without
// being announced again.
TEST_F(CtrlPointBounds, LeasesAreADayAtMost)
{
    device.setHandler(tvDescription);
    ASSERT_EQ(sighting("tv-lease", "/tv-lease.xml", "max-age=4000000"), 0);
    ASSERT_TRUE(waitFor("added:tv-lease"));
    const auto root = recorder.device("tv-lease");
    EXPECT_EQ(root->GetLeaseTime(), PLT_CtrlPoint::kMaxLeaseSeconds);
    const struct {
        const char* cacheControl;
        uint32_t lease;
    } cases[] = {{"max-age=1800", 1800}, {"max-age=86401", 86400}, {"max-age=99999999999999999999", 86400}};
    for (const auto& entry : cases) {
        EXPECT_EQ(sighting("tv-lease", "/tv-lease.xml", entry.cacheControl), 0);
        EXPECT_EQ(root->GetLeaseTime(), entry.lease) << entry.cacheControl;
    }
}

// A description whose fetch failed is fetched again by itself, after 1, 2, 4 and 8 s, while
// the lease of its sighting lasts; the device need not be sighted again.
TEST_F(CtrlPointBounds, AFailedDescriptionIsFetchedAgainByItself)
{
    std::atomic<int> lateRequests{0};
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path == "/late.xml" && ++lateRequests <= 2) {
            answer.status = 401;
            answer.body = "not yet";
        } else if (request.path == "/late.xml") {
            answer = tvDescription({"GET", "/late-1.xml"});
        } else {
            answer.status = 500;
            answer.body = "never";
        }
        return answer;
    });
    ASSERT_EQ(sighting("late-1", "/late.xml"), 0);
    const auto sighted = loop.clock().nowNanos();
    ASSERT_TRUE(waitFor("added:late-1"));
    EXPECT_EQ(lateRequests.load(), 3);
    const double after = static_cast<double>(loop.clock().nowNanos() - sighted) / 1e9;
    EXPECT_GE(after, 3.5) << "fetched again before its waits of 1 and 2 s";

    // Five fetches in all, then none; a lease of 3 s leaves room for one more.
    const struct {
        const char* uuid;
        const char* path;
        const char* cacheControl;
        size_t fetches;
    } cases[] = {{"never-1", "/never.xml", "max-age=1800", 5}, {"short-1", "/short.xml", "max-age=3", 2}};
    for (const auto& entry : cases) {
        ASSERT_EQ(sighting(entry.uuid, entry.path, entry.cacheControl), 0);
        ASSERT_TRUE(pumpUntil(loop, [&] { return device.countRequests("GET", entry.path) == entry.fetches; }))
            << entry.path << ": " << device.countRequests("GET", entry.path);
        ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->PendingInspectionCount() == 0; }));
        pumpUntil(loop, [] { return false; }, 300ms, 100ms);
        EXPECT_EQ(device.countRequests("GET", entry.path), entry.fetches) << entry.path;
    }
}

namespace {

// A root device of another kind with three services, as a television's other roots have (a
// remote-control receiver, a screen-sharing root).
std::string otherRoot(const std::string& uuid)
{
    return deviceDescription("urn:x:device:remote:1", uuid, "Other root " + uuid,
                             {{"urn:x:service:a:1", "a", "/" + uuid + "/a.xml"},
                              {"urn:x:service:b:1", "b", "/" + uuid + "/b.xml"},
                              {"urn:x:service:c:1", "c", "/" + uuid + "/c.xml"}});
}

tavtest::FakeUPnPDevice::Answer minimalScpd(const tavtest::FakeUPnPDevice::Request&)
{
    tavtest::FakeUPnPDevice::Answer answer;
    answer.body = tavtest::readFile(kFixtures + "/scpd/minimal.xml");
    return answer;
}

} // namespace

// A television's renderer comes with five other root devices of its host, all sighted at
// once, whether they announce themselves or answer a search: those beyond the host's places
// wait their turn, and the renderer is announced; each description is fetched once.
TEST_F(CtrlPointBounds, ARendererAmongItsHostsOtherRootsIsAnnounced)
{
    const std::string renderer = "GMediaRender-1_0-000-000-002";
    device.serve("/description.xml", tavtest::readFile(kFixtures + "/description/gmediarender.xml"));
    device.serve("/upnp/rendertransportSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-avtransport.xml"));
    device.serve("/upnp/renderconnmgrSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-connectionmanager.xml"));
    device.serve("/upnp/rendercontrolSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"));
    device.setHandler(minimalScpd);
    const auto announce = [&](const std::string& uuid, const std::string& path) {
        auto notify = UPnPHttpMessage::request("NOTIFY", "*");
        notify.addHeader("CACHE-CONTROL", "max-age=1800");
        notify.addHeader("LOCATION", device.baseUrl() + path);
        notify.addHeader("NT", "upnp:rootdevice");
        notify.addHeader("NTS", "ssdp:alive");
        notify.addHeader("USN", "uuid:" + uuid + "::upnp:rootdevice");
        return ctrlPoint->ProcessSsdpNotify(notify, tavtest::from("127.0.0.1"));
    };
    const auto answer = [&](const std::string& uuid, const std::string& path) { return sighting(uuid, path); };
    const struct {
        const char* road;
        std::function<NPT_Result(const std::string&, const std::string&)> sight;
    } roads[] = {{"announcements", announce}, {"answers to a search", answer}};
    size_t round = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        ++round;
        const std::string prefix = "road" + std::to_string(round) + "-";
        for (int i = 0; i < 5; ++i) {
            const std::string uuid = prefix + "root-" + std::to_string(i);
            device.serve("/" + uuid + ".xml", otherRoot(uuid));
            EXPECT_EQ(road.sight(uuid, "/" + uuid + ".xml"), 0) << i;
        }
        EXPECT_EQ(road.sight(renderer, "/description.xml"), 0);
        ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + renderer) == round; }))
            << "the renderer was not announced";
        for (int i = 0; i < 5; ++i) {
            const std::string uuid = prefix + "root-" + std::to_string(i);
            ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + uuid) == 1; })) << uuid;
            EXPECT_EQ(device.countRequests("GET", "/" + uuid + ".xml"), 1u) << uuid;
        }
        ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->PendingInspectionCount() == 0; }));
        EXPECT_EQ(device.countRequests("GET", "/description.xml"), round);

        // The renderer leaves: in the next round it is a new device again.
        EXPECT_EQ(ctrlPoint->RemoveDeviceWithUUID(renderer), 0);
    }
}

// A known television whose root device was sighted first, as a stranger's, while its host's
// places were all taken: its description waits in the line behind strangers'. Sighted under
// its renderer's identity, which this program knows, it goes ahead of them and is fetched
// first, as a known device's.
TEST_F(CtrlPointBounds, AKnownDeviceWhoseDescriptionWaitsInTheLineGoesFirst)
{
    const std::string renderer = "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                                 "</deviceType><friendlyName>TV renderer</friendlyName><UDN>uuid:tv-renderer</UDN>"
                                 "</device></deviceList>";
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path == "/tv.xml") {
            answer.body = deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tv-root", "TV", {}, renderer);
        } else {
            answer = tvDescription(request);
            answer.waitForGate = true;
        }
        return answer;
    });
    const size_t places = UPnPFetchAdmission::Limits{}.placesPerHost;
    const auto sightAs = [&](const std::string& name, size_t count) {
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(sighting(name + std::to_string(i), "/" + name + std::to_string(i) + ".xml"), 0) << name << i;
    };
    sightAs("busy", places);
    sightAs("waiting", 8);
    ASSERT_EQ(sighting("tv-root", "/tv.xml"), 0);
    loop.advance(600ms);
    ASSERT_TRUE(device.waitForRequests(places, "GET"));

    ctrlPoint->PreferDevice("tv-renderer");
    ASSERT_EQ(sighting("tv-renderer", "/tv.xml"), 0);
    loop.advance(600ms);
    device.releaseGate();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-renderer") == 1; }));
    const auto requests = device.requests();
    const auto position = [&](const std::string& prefix) {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const auto& request) { return request.path.starts_with(prefix); }) -
               requests.begin();
    };
    // Only the strangers that took the fetchers freed with it may go before it; behind them
    // all, it would come after five of them had been described.
    EXPECT_LT(position("/tv.xml"), places + PLT_CtrlPoint::kDescriptionFetchers)
        << "it waited behind the strangers sighted before it";
    EXPECT_EQ(device.countRequests("GET", "/tv.xml"), 1u);
}

// Descriptions that fail (a server not up yet) are fetched again later; while they wait for
// that, they hold no place: another root device of their host is fetched and announced at
// once, and they get their next tries all the same.
TEST_F(CtrlPointBounds, DescriptionsWaitingForTheirNextTryHoldNoPlace)
{
    std::atomic<bool> lateUp{false};
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path.starts_with("/late") && !lateUp) {
            answer.status = 503;
            answer.body = "not up yet";
        } else {
            answer = tvDescription(request);
        }
        return answer;
    });
    const size_t places = UPnPFetchAdmission::Limits{}.placesPerHost;
    for (size_t i = 0; i < places; ++i)
        ASSERT_EQ(sighting("late" + std::to_string(i), "/late" + std::to_string(i) + ".xml"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return device.countRequests("GET") == places; }));
    const auto sighted = loop.clock().nowNanos();
    ASSERT_EQ(sighting("tv-next", "/tv-next.xml"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-next") == 1; }, tavtest::kRealTimeWaitLimit, 5ms));
    // Their tries take 15 s; its own fetch waits 0.5 s.
    const double after = static_cast<double>(loop.clock().nowNanos() - sighted) / 1e9;
    EXPECT_LT(after, 5.0) << "it waited for the failed descriptions' tries";
    const auto lateAdded = [&] {
        size_t added = 0;
        for (size_t i = 0; i < places; ++i) added += recorder.count("added:late" + std::to_string(i));
        return added;
    };
    EXPECT_EQ(lateAdded(), 0u);

    lateUp = true;
    ASSERT_TRUE(pumpUntil(loop, [&] { return lateAdded() == places; })) << "the failed descriptions were not fetched again";
    for (size_t i = 0; i < places; ++i)
        EXPECT_EQ(device.countRequests("GET", "/late" + std::to_string(i) + ".xml"), 2u) << i;
}
