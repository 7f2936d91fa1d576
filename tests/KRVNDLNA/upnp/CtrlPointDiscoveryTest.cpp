#include "KRVNDLNA/upnp/PLT_Constants.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNDLNA/upnp/UPnPMoveRules.h"

#include "tests/KRVNDLNA/upnp/CtrlPointFixture.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using tavtest::deviceDescription;
using tavtest::pumpUntil;

namespace {

using tavtest::kFixtures;
const char* kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Records the device key that each accepted message yields instead of fetching anything.
class KeyRecordingCtrlPoint : public PLT_CtrlPoint {
public:
    NPT_Result ProcessSsdpMessage(const UPnPHttpMessage&, const UPnPPacketContext&, const std::string& uuid) override
    {
        keys.push_back(uuid);
        return NPT_SUCCESS;
    }
    std::vector<std::string> keys;
};

using tavtest::from;

UPnPHttpMessage answer(const std::string& st, const std::string& usn, bool ext = true, int status = 200)
{
    auto message = UPnPHttpMessage::response(status, "OK");
    message.addHeader("ST", st);
    message.addHeader("USN", usn);
    if (ext) message.addHeader("EXT", "");
    message.addHeader("LOCATION", "http://127.0.0.1:1/d.xml");
    return message;
}

TEST(CtrlPointSsdp, SearchAnswersYieldTheDeviceKeyOrAreDropped)
{
    const std::string dialService = "urn:dial-multiscreen-org:service:dial:1";
    struct Case {
        const char* name;
        UPnPHttpMessage message;
        NPT_Result result;
        std::string key; // empty: no key recorded
    } cases[] = {
        {"plain", answer(kRenderer, std::string("uuid:ABC::") + kRenderer), 0, "ABC"},
        {"roku", answer("roku:ecp", "uuid:roku:ecp:YJ001"), 0, "roku:ecp:YJ001"},
        {"dial keeps the whole rest", answer(dialService, "uuid:I::" + dialService), 0, "I::" + dialService},
        {"usn equals st", answer("uuid:X", "uuid:X"), 0, "X"},
        {"second reading", answer("upnp:rootdevice", "uuid:uuid:X::upnp:rootdevice"), 0, "X"},
        {"type differs from st", answer(kRenderer, "uuid:ABC::upnp:rootdevice"), NPT_FAILURE, ""},
        {"no id", answer(kRenderer, "uuid:"), NPT_FAILURE, ""},
        {"no EXT", answer(kRenderer, std::string("uuid:ABC::") + kRenderer, false), NPT_ERROR_INVALID_PARAMETERS, ""},
        {"error status", answer(kRenderer, std::string("uuid:ABC::") + kRenderer, true, 404), NPT_FAILURE, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        KeyRecordingCtrlPoint ctrlPoint;
        EXPECT_EQ(ctrlPoint.ProcessSsdpSearchResponse(0, from("10.0.0.2"), &entry.message), entry.result);
        EXPECT_EQ(ctrlPoint.keys, entry.key.empty() ? std::vector<std::string>{} : std::vector<std::string>{entry.key});
    }
    KeyRecordingCtrlPoint ignoring;
    ignoring.IgnoreUUID("ABC");
    const auto ignored = answer(kRenderer, std::string("uuid:ABC::") + kRenderer);
    EXPECT_EQ(ignoring.ProcessSsdpSearchResponse(0, from("10.0.0.2"), &ignored), 0);
    EXPECT_TRUE(ignoring.keys.empty());
}

TEST(CtrlPointSsdp, AnnouncementsYieldTheDeviceKeyOrAreDropped)
{
    auto notify = [](const std::string& method, const std::string& nt, const std::string& usn) {
        auto message = UPnPHttpMessage::request(method, "*");
        message.addHeader("NT", nt);
        message.addHeader("NTS", "ssdp:alive");
        message.addHeader("USN", usn);
        message.addHeader("LOCATION", "http://10.0.0.2:1/d.xml");
        return message;
    };
    struct Case {
        const char* name;
        UPnPHttpMessage message;
        NPT_Result result;
        std::string key;
    } cases[] = {
        {"usn is nt", notify("NOTIFY", "uuid:X", "uuid:X"), 0, "X"},
        {"usn with type", notify("NOTIFY", "upnp:rootdevice", "uuid:X::UPNP:ROOTDEVICE"), 0, "X"},
        {"differs without ::", notify("NOTIFY", "upnp:rootdevice", "uuid:X"), NPT_FAILURE, ""},
        {"other control point", notify("M-SEARCH", "upnp:rootdevice", "uuid:X::upnp:rootdevice"), NPT_FAILURE, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        KeyRecordingCtrlPoint ctrlPoint;
        EXPECT_EQ(ctrlPoint.ProcessSsdpNotify(entry.message, from("10.0.0.2")), entry.result);
        EXPECT_EQ(ctrlPoint.keys, entry.key.empty() ? std::vector<std::string>{} : std::vector<std::string>{entry.key});
    }
    auto withoutNts = UPnPHttpMessage::request("NOTIFY", "*");
    withoutNts.addHeader("NT", "uuid:X");
    withoutNts.addHeader("USN", "uuid:X");
    KeyRecordingCtrlPoint ctrlPoint;
    EXPECT_EQ(ctrlPoint.ProcessSsdpNotify(withoutNts, from("10.0.0.2")), NPT_ERROR_INVALID_PARAMETERS);
}

class CtrlPointDiscovery : public tavtest::CtrlPointFixture {
protected:
    void serveRenderer(bool brokenSecondScpd = false)
    {
        device.serve("/description.xml", tavtest::readFile(kFixtures + "/description/gmediarender.xml"));
        device.serve("/upnp/rendertransportSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-avtransport.xml"));
        device.serve("/upnp/renderconnmgrSCPD.xml", brokenSecondScpd ? std::string("<scpd><actionList>")
                                                                     : tavtest::readFile(kFixtures + "/scpd/gmediarender-connectionmanager.xml"));
        device.serve("/upnp/rendercontrolSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"));
    }
    const std::string gmr = "GMediaRender-1_0-000-000-002";
};

TEST_F(CtrlPointDiscovery, RendererIsAnnouncedOnceAfterItsLastServiceDescription)
{
    serveRenderer();
    EXPECT_EQ(sighting(gmr, "/description.xml"), 0);
    EXPECT_EQ(sighting(gmr, "/description.xml"), 0); // still pending: no second fetch
    loop.advance(400ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(device.countRequests("GET"), 0u) << "the description waits 0.5 s";
    ASSERT_TRUE(waitFor("added:" + gmr));
    pumpUntil(loop, [] { return false; }, 200ms);

    EXPECT_EQ(recorder.events(), std::vector<std::string>{"added:" + gmr});
    EXPECT_EQ(device.countRequests("GET", "/description.xml"), 1u);
    EXPECT_EQ(device.countRequests("GET"), 4u);
    const auto record = recorder.device(gmr);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetFriendlyName(), "gmediarender");
    EXPECT_EQ(record->GetServices().size(), 3u);
    EXPECT_TRUE(record->IsReady());
    EXPECT_EQ(record->GetLocalIfaceIp(), "127.0.0.1");
    EXPECT_EQ(device.requests().front().headers["user-agent"], PLT_CtrlPoint::GetCustomUserAgent());

    // Later sightings only renew the lease.
    EXPECT_EQ(sighting(gmr, "/description.xml", "max-age=5"), 0);
    EXPECT_EQ(record->GetLeaseTime(), 1800u);
    pumpUntil(loop, [] { return false; }, 200ms);
    EXPECT_EQ(device.countRequests("GET", "/description.xml"), 1u);
}

TEST_F(CtrlPointDiscovery, UnreadableServiceDescriptionRemovesTheUnannouncedDevice)
{
    serveRenderer(true);
    sighting(gmr, "/description.xml");
    ASSERT_TRUE(waitFor("removed:" + gmr));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"removed:" + gmr});
    EXPECT_TRUE(ctrlPoint->GetRootDevices().empty());
}

TEST_F(CtrlPointDiscovery, AnnouncementRulesByDeviceType)
{
    const std::string dialType = "urn:dial-multiscreen-org:device:dial:1";
    const std::string rokuType = "urn:roku-com:device:player:1-0";
    device.serve("/tv.xml", deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tv-1", "TV",
                                              {{"urn:x:service:a:1", "a", "/never.xml"}}),
                 {{"Application-URL", device.baseUrl() + "/apps/"}});
    device.serve("/dial.xml", tavtest::readFile(kFixtures + "/description/dial.xml"),
                 {{"Application-URL", "http://10.1.2.3:8008/apps/"}});
    device.serve("/roku.xml", deviceDescription(rokuType, "roku:ecp:YJ1", "Roku",
                                                {{"urn:roku-com:service:ecp:1", "ecp", "/ecp.xml"},
                                                 {"urn:dial-multiscreen-org:service:dial:1", "dial", "/rdial.xml"}}));
    device.serve("/ecp.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
    device.serve("/rdial.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));

    sighting("tv-1", "/tv.xml");
    sighting("deadbeef-0000-1111-2222-333344445555", "/dial.xml");
    EXPECT_EQ(sighting("roku:ecp:YJ1", "/roku.xml", "max-age=3600", "127.0.0.1", "roku:ecp"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] {
        return recorder.count("added:tv-1") && recorder.count("added:deadbeef-0000-1111-2222-333344445555") &&
               recorder.count("added:roku:ecp:YJ1") == 2;
    }));
    EXPECT_EQ(device.countRequests("GET", "/never.xml"), 0u);
    EXPECT_EQ(device.countRequests("GET", "/upnp/dev/dial/scpd"), 0u);
    EXPECT_EQ(recorder.device("tv-1")->GetApplicationUrl(), device.baseUrl() + "/apps/");
    // An application URL on another host than the device's is not taken.
    EXPECT_EQ(recorder.device("deadbeef-0000-1111-2222-333344445555")->GetApplicationUrl(), "");
}

TEST_F(CtrlPointDiscovery, LeasesExpireAndGoodbyesRemoveTheWholeRoot)
{
    device.serve("/embedded.xml", tavtest::readFile(kFixtures + "/description/embedded.xml"));
    device.serve("/rc.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
    sighting("root-0001", "/embedded.xml", "max-age=100");
    ASSERT_TRUE(waitFor("added:child-0002"));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"added:root-0001", "added:child-0002"}));
    const auto root = recorder.device("root-0001");
    EXPECT_EQ(root->GetProductCap(), "Y2013,TIZEN");
    EXPECT_EQ(root->GetEmbeddedDevices().front()->GetScreenResolution(), "1920x1080");

    // A sighting of the embedded device renews only that record: the root still expires
    // 200 s after its own last renewal.
    const uint64_t renewed = root->GetLeaseTimeLastUpdate();
    loop.advance(150s);
    sighting("child-0002", "/embedded.xml", "max-age=100");
    loop.advance(std::chrono::nanoseconds(renewed + 200'000'000'000ull - loop.clock().nowNanos()));
    EXPECT_EQ(recorder.count("removed:root-0001"), 0u);
    loop.advance(5s);
    EXPECT_EQ(recorder.count("removed:root-0001"), 1u);
    EXPECT_EQ(recorder.count("removed:child-0002"), 1u);

    // Found again, then a goodbye naming the embedded device removes the root.
    sighting("root-0001", "/embedded.xml");
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:root-0001") == 2; }));
    auto byebye = UPnPHttpMessage::request("NOTIFY", "*");
    byebye.addHeader("NT", "uuid:child-0002");
    byebye.addHeader("NTS", "ssdp:byebye");
    byebye.addHeader("USN", "uuid:child-0002");
    EXPECT_EQ(ctrlPoint->ProcessSsdpNotify(byebye, from("127.0.0.1")), 0);
    EXPECT_EQ(recorder.count("removed:root-0001"), 2u);
    EXPECT_TRUE(ctrlPoint->GetRootDevices().empty());
}

// An announcement (or a goodbye) from an address under a uuid.
UPnPHttpMessage announcementOf(const std::string& uuid, const std::string& location, const char* nts = "ssdp:alive")
{
    auto notify = UPnPHttpMessage::request("NOTIFY", "*");
    notify.addHeader("NT", "upnp:rootdevice");
    notify.addHeader("NTS", nts);
    notify.addHeader("USN", "uuid:" + uuid + "::upnp:rootdevice");
    notify.addHeader("CACHE-CONTROL", "max-age=100");
    notify.addHeader("LOCATION", location);
    return notify;
}

const char* kTvDevice = "urn:schemas-upnp-org:device:tvdevice:1";

// Another host that takes a known device's identity (its uuid) while the device still answers
// at its own address neither keeps it alive nor takes it, nor says goodbye for it: its goodbye
// and announcements make the control point ask the device's own address (once a while, however
// many come), the device answers and keeps its identity. It expires when it stops announcing,
// and only then is the other host's description fetched: the device is known there.
TEST_F(CtrlPointDiscovery, AnotherHostUnderAKnownIdentityNeitherRenewsNorRemovesIt)
{
    device.serve("/tv.xml", deviceDescription(kTvDevice, "tv-1", "TV", {}));
    ASSERT_EQ(sighting("tv-1", "/tv.xml", "max-age=100"), 0);
    ASSERT_TRUE(waitFor("added:tv-1"));
    const uint64_t renewed = recorder.device("tv-1")->GetLeaseTimeLastUpdate();

    const std::string other = "127.0.0.9";
    tavtest::FakeUPnPDevice impostor(other);
    ASSERT_TRUE(impostor.listening());
    impostor.serve("/tv.xml", deviceDescription(kTvDevice, "tv-1", "TV elsewhere", {}));
    const auto fromOther = [&](const char* nts) {
        return ctrlPoint->ProcessSsdpNotify(announcementOf("tv-1", impostor.baseUrl() + "/tv.xml", nts), from(other));
    };
    const auto asked = [&] { return device.countRequests("GET", "/tv.xml") - 1; };
    // The device answered the n-th time it was asked (the answer read, in little virtual time).
    const auto answered = [&](size_t times) {
        return pumpUntil(loop, [&] { return asked() == times && ctrlPoint->IdentityChecksInFlight() == 0; },
                         tavtest::kRealTimeWaitLimit, 1ms);
    };
    EXPECT_EQ(fromOther("ssdp:byebye"), 0);
    ASSERT_TRUE(answered(1)) << "the known address was not asked";
    // While it is asked, and for a while after it answered, the other host's sightings ask
    // nothing. (Waits in real time, the virtual clock nearly still.)
    const auto quietly = [&] { pumpUntil(loop, [] { return false; }, 300ms, 1ms); };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fromOther("ssdp:alive"), 0);
    quietly();
    loop.advance(20s);
    EXPECT_EQ(fromOther("ssdp:alive"), 0);
    quietly();
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(recorder.count("removed:tv-1"), 0u) << "a goodbye from another host removed the device";

    // The other host announces all along; the device itself no more. Each announcement after
    // the quiet time asks again; the device answers.
    size_t rounds = 0;
    while (loop.clock().nowNanos() + 45'000'000'000ull < renewed + 195'000'000'000ull) {
        loop.advance(40s);
        EXPECT_EQ(fromOther("ssdp:alive"), 0);
        ++rounds;
        ASSERT_TRUE(answered(1 + rounds)) << rounds;
    }
    EXPECT_GE(rounds, 3u);
    EXPECT_EQ(recorder.count("removed:tv-1"), 0u);
    EXPECT_EQ(impostor.countRequests("GET"), 0u) << "the other host was fetched while the device answered";
    loop.advance(std::chrono::nanoseconds(renewed + 205'000'000'000ull - loop.clock().nowNanos()));
    EXPECT_EQ(recorder.count("removed:tv-1"), 1u) << "the other host's announcements kept the device alive";
    EXPECT_EQ(recorder.count("added:tv-1"), 1u);

    // Gone from its address: the other host's next announcement is fetched, and the device is
    // known there.
    EXPECT_EQ(fromOther("ssdp:alive"), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-1") == 2; }));
    EXPECT_EQ(impostor.countRequests("GET", "/tv.xml"), 1u);
    const auto roots = ctrlPoint->GetRootDevices();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.front()->GetDescriptionURL().host(), other);
    EXPECT_EQ(roots.front()->GetFriendlyName(), "TV elsewhere");
}

// A known device that no longer answers at its address while another address claims its
// identity (a television back with a new lease, announcing itself, or first saying goodbye
// from there as some do when they come up): its old address, refusing or erring, is asked
// once more a moment after its first answer, and then it is removed, its record naming that
// address, and the description at the new address is fetched at once (once, however many
// sightings come): the device is known there.
TEST_F(CtrlPointDiscovery, AKnownDeviceGoneFromItsAddressIsTakenWhereItIsSighted)
{
    const struct {
        const char* name;
        bool goodbyeFirst;
        const char* oldAnswer; // "refused", "404", "another device"
    } cases[] = {
        {"announced from its new address, the old one refuses", false, "refused"},
        {"a goodbye from its new address first, the old one refuses", true, "refused"},
        {"the old address answers with an error", false, "404"},
        {"the old address describes another device", false, "another device"},
        {"a goodbye first, the old address describes another device", true, "another device"},
    };
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ++round;
        const std::string uuid = "moved-" + std::to_string(round);
        const std::string newAddress = "127.0.0." + std::to_string(20 + round);
        tavtest::FakeUPnPDevice old;
        std::atomic<bool> gone{false};
        const std::string answer = entry.oldAnswer;
        old.setHandler([&, uuid, answer](const tavtest::FakeUPnPDevice::Request&) {
            tavtest::FakeUPnPDevice::Answer reply;
            reply.body = deviceDescription(kTvDevice, uuid, "TV", {});
            if (!gone) return reply;
            // Its answer waits until every sighting of the new address has come.
            reply.waitForGate = true;
            if (answer == "404") {
                reply.status = 404;
                reply.body = "not here";
            } else {
                reply.body = deviceDescription(kTvDevice, "someone-else", "Printer", {});
            }
            return reply;
        });
        tavtest::FakeUPnPDevice fresh(newAddress);
        ASSERT_TRUE(fresh.listening());
        fresh.serve("/tv.xml", deviceDescription(kTvDevice, uuid, "TV", {}));
        ASSERT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, old.baseUrl() + "/tv.xml"), from("127.0.0.1")), 0);
        ASSERT_TRUE(waitFor("added:" + uuid));
        const auto listed = recorder.device(uuid);

        gone = true;
        if (answer == "refused") old.stop();
        const auto fromNew = [&](const char* nts) {
            return ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, fresh.baseUrl() + "/tv.xml", nts), from(newAddress));
        };
        if (entry.goodbyeFirst) {
            EXPECT_EQ(fromNew("ssdp:byebye"), 0);
        }
        for (int i = 0; i < 5; ++i) EXPECT_EQ(fromNew("ssdp:alive"), 0);
        old.releaseGate();
        ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + uuid) == 2; }))
            << "not taken at its new address";
        EXPECT_EQ(recorder.count("removed:" + uuid), 1u);
        EXPECT_EQ(listed->GetMovedTo(), newAddress);
        std::shared_ptr<PLT_DeviceData> known;
        ASSERT_EQ(ctrlPoint->FindDevice(uuid, known, true), 0);
        EXPECT_EQ(known->GetDescriptionURL().host(), newAddress);
        pumpUntil(loop, [] { return false; }, 300ms);
        EXPECT_EQ(fresh.countRequests("GET", "/tv.xml"), 1u);
        if (answer != "refused") {
            EXPECT_EQ(old.countRequests("GET", "/tv.xml"), 3u) << "not asked exactly twice";
        }
        ctrlPoint->RemoveDeviceWithUUID(uuid);
    }
}

// A known device whose own address does not describe it (a busy television, a small server
// that errs, a Wi-Fi link asleep) is gone only when nothing reached it lately: an action it
// answered (a fault too) or a stream of ours it acknowledged within the last few seconds
// shows it there, however fast its address failed, and the other address is not taken. An
// address that errs at once is asked once more a moment later before it counts; one silent
// for as long as a check waits is judged at once. What reached it before it went silent (a
// television that lost its power) counts no more by then: it is taken where it is sighted.
TEST_F(CtrlPointDiscovery, AKnownDeviceThatDoesNotDescribeItselfIsGoneOnlyWhenNothingReachedItLately)
{
    const std::string serviceId = "urn:upnp-org:serviceId:RenderingControl";
    enum class Reach { Nothing, ActionDuringTheCheck, ActionBeforeItWentSilent, Stream };
    const struct {
        const char* name;
        bool errs; // its address answers 503 at once; else it stays silent
        Reach reach;
        bool gone;
    } cases[] = {
        {"silent, it answers an action during the check", false, Reach::ActionDuringTheCheck, false},
        {"silent, it acknowledges a stream of ours", false, Reach::Stream, false},
        {"silent, its last answer came before it went silent", false, Reach::ActionBeforeItWentSilent, true},
        {"erring, it answers an action before its second answer", true, Reach::ActionDuringTheCheck, false},
        {"erring, it acknowledges a stream of ours", true, Reach::Stream, false},
        {"erring, nothing reaches it", true, Reach::Nothing, true},
    };
    std::mutex probeMutex;
    std::vector<std::string> probed;
    std::atomic<bool> streamRead{false};
    ctrlPoint->SetReachProbe([&](const std::string& host, PLT_CtrlPoint::Duration within) {
        std::lock_guard lock(probeMutex);
        probed.push_back(host + (within == UPnPMoveRules::kReachWindow ? "" : " (another window)"));
        return streamRead.load();
    });
    const std::string other = "127.0.0.9";
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string uuid = "unsure-" + std::to_string(++round);
        const std::string description = deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", uuid, "TV",
                                                          {{tavtest::kRenderingControl, serviceId, "/scpd.xml"}});
        std::atomic<bool> unsure{false};
        std::atomic<int> questions{0};
        tavtest::FakeUPnPDevice tv; // gone with the round, with the connections it holds
        tv.setHandler([&](const tavtest::FakeUPnPDevice::Request& request) {
            tavtest::FakeUPnPDevice::Answer answer;
            if (request.method == "POST") {
                answer.status = 500;
                answer.body = "busy";
            } else if (request.path == "/scpd.xml") {
                answer.body = tavtest::readFile(kFixtures + "/scpd/minimal.xml");
            } else if (!unsure) {
                answer.body = description;
            } else if (entry.errs) {
                answer.status = 503;
                answer.body = "busy";
                answer.waitForGate = ++questions > 1; // the second answer when the test lets it go
            } else {
                answer.blackHole = true; // its description never comes in time
            }
            return answer;
        });
        tavtest::FakeUPnPDevice impostor(other);
        ASSERT_TRUE(impostor.listening());
        impostor.serve("/tv.xml", description);
        impostor.serve("/scpd.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
        ASSERT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, tv.baseUrl() + "/tv.xml"), from("127.0.0.1")), 0);
        ASSERT_TRUE(waitFor("added:" + uuid));
        const auto answerAnAction = [&] {
            std::shared_ptr<PLT_Action> action;
            ASSERT_EQ(ctrlPoint->CreateAction(recorder.device(uuid), tavtest::kRenderingControl, "GetVolume", action),
                      0);
            action->SetArgumentValue("InstanceID", "0");
            action->SetArgumentValue("Channel", "Master");
            const size_t before = recorder.answers().size();
            ASSERT_EQ(ctrlPoint->InvokeAction(action), 0);
            // Waited for in real time only: the control point's clock stands still meanwhile.
            ASSERT_TRUE(tavtest::pollUntil([&] { return recorder.answers().size() > before; }));
        };
        if (entry.reach == Reach::ActionBeforeItWentSilent) {
            answerAnAction();
            loop.advance(UPnPMoveRules::kReachWindow + 1s);
        }
        {
            std::lock_guard lock(probeMutex);
            probed.clear();
        }
        unsure = true;
        streamRead = entry.reach == Reach::Stream;

        EXPECT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, impostor.baseUrl() + "/tv.xml"), from(other)), 0);
        ASSERT_TRUE(tv.waitForRequests(2, "GET", "/tv.xml")) << "its own address was not asked";
        if (entry.errs) {
            // Asked once more a moment later; that answer is held until the test lets it go.
            ASSERT_TRUE(pumpUntil(loop, [&] { return tv.countRequests("GET", "/tv.xml") == 3; }))
                << "an erring address was not asked again";
        } else {
            // Silent for as long as a check waits for a television's address to connect.
            loop.advance(PLT_CtrlPoint::kIdentityCheckConnectTimeout);
        }
        if (entry.reach == Reach::ActionDuringTheCheck) {
            answerAnAction();
            EXPECT_EQ(ctrlPoint->IdentityChecksInFlight(), 1u) << "the action was not answered during the check";
        }
        tv.releaseGate();
        ASSERT_TRUE(tavtest::pollUntil([&] { return ctrlPoint->IdentityChecksInFlight() == 0; }));
        if (entry.gone) {
            ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + uuid) == 2; }))
                << "not taken at the other address";
            EXPECT_EQ(recorder.count("removed:" + uuid), 1u);
        } else {
            pumpUntil(loop, [] { return false; }, 300ms);
            EXPECT_EQ(recorder.count("removed:" + uuid), 0u) << "a device reached lately was taken for gone";
            EXPECT_EQ(impostor.countRequests("GET"), 0u);
            std::shared_ptr<PLT_DeviceData> known;
            ASSERT_EQ(ctrlPoint->FindDevice(uuid, known, true), 0);
            EXPECT_EQ(known->GetDescriptionURL().host(), "127.0.0.1");
        }
        EXPECT_EQ(tv.countRequests("GET", "/tv.xml"), entry.errs ? 3u : 2u) << "asked as often as its answers ask for";
        {
            // Its stream is asked about only for the verdict, and only when no action of it was
            // answered lately.
            std::lock_guard lock(probeMutex);
            EXPECT_EQ(probed, entry.reach == Reach::ActionDuringTheCheck ? std::vector<std::string>{}
                                                                          : std::vector<std::string>{"127.0.0.1"});
        }
        ctrlPoint->RemoveDeviceWithUUID(uuid);
    }
}

// Notices about a record that is no longer the known one change nothing. A device asked about
// at its old address is found again at another one and asked about there: the late answer of
// the first check (its old address gone) does not remove it, nor does removing its old record
// again; the second check decides.
TEST_F(CtrlPointDiscovery, NoticesAboutARecordNoLongerKnownLeaveTheKnownOneAlone)
{
    const std::string uuid = "tv-again";
    const std::string description = deviceDescription(kTvDevice, uuid, "TV", {});
    std::atomic<bool> oldQuestioned{false};
    device.setHandler([&](const tavtest::FakeUPnPDevice::Request&) {
        tavtest::FakeUPnPDevice::Answer answer;
        answer.body = description;
        if (oldQuestioned) {
            answer.waitForGate = true;
            answer.status = 404;
            answer.body = "not here";
        }
        return answer;
    });
    tavtest::FakeUPnPDevice again("127.0.0.5");
    ASSERT_TRUE(again.listening());
    std::atomic<bool> againQuestioned{false};
    again.setHandler([&](const tavtest::FakeUPnPDevice::Request&) {
        tavtest::FakeUPnPDevice::Answer answer;
        answer.body = description;
        answer.waitForGate = againQuestioned.load();
        return answer;
    });
    const std::string other = "127.0.0.9";
    const auto fromOther = [&] {
        return ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, "http://" + other + ":1/tv.xml"), from(other));
    };

    ASSERT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, device.baseUrl() + "/tv.xml"), from("127.0.0.1")), 0);
    ASSERT_TRUE(waitFor("added:" + uuid));
    const auto first = recorder.device(uuid);
    oldQuestioned = true;
    EXPECT_EQ(fromOther(), 0);
    ASSERT_TRUE(device.waitForRequests(2, "GET")) << "the first check was not sent";

    // It says goodbye from its own address and is found again at another one.
    EXPECT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, device.baseUrl() + "/tv.xml", "ssdp:byebye"),
                                           from("127.0.0.1")),
              0);
    EXPECT_EQ(recorder.count("removed:" + uuid), 1u);
    ASSERT_EQ(ctrlPoint->ProcessSsdpNotify(announcementOf(uuid, again.baseUrl() + "/tv.xml"), from("127.0.0.5")), 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + uuid) == 2; }));
    againQuestioned = true;
    EXPECT_EQ(fromOther(), 0);
    ASSERT_TRUE(again.waitForRequests(2, "GET")) << "the second check was not sent";

    // The first check's answer: its old address describes it no more.
    device.releaseGate();
    EXPECT_FALSE(pumpUntil(loop, [&] { return recorder.count("removed:" + uuid) > 1; }, 1s))
        << "an answer about its old address removed the device known now";
    EXPECT_EQ(ctrlPoint->RemoveDevice(first), NPT_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(recorder.count("removed:" + uuid), 1u) << "removing its old record again removed the one known now";
    EXPECT_EQ(ctrlPoint->IdentityChecksInFlight(), 1u);

    again.releaseGate();
    ASSERT_TRUE(pumpUntil(loop, [&] { return ctrlPoint->IdentityChecksInFlight() == 0; }));
    std::shared_ptr<PLT_DeviceData> known;
    ASSERT_EQ(ctrlPoint->FindDevice(uuid, known, true), 0);
    EXPECT_EQ(known->GetDescriptionURL().host(), "127.0.0.5");
    EXPECT_EQ(recorder.count("removed:" + uuid), 1u);
}

TEST_F(CtrlPointDiscovery, LocationsAreFetchedOnlyFromTheSender)
{
    device.serve("/tv.xml", deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tv-1", "TV", {}));
    // "localhost" is the sender's own loopback form: rewritten to the sender and fetched.
    EXPECT_EQ(sighting("tv-1", "/tv.xml", "max-age=1800", "LOCALHOST"), 0);
    ASSERT_TRUE(waitFor("added:tv-1"));
    // A location on another host than the sender is never fetched.
    EXPECT_EQ(sighting("tv-2", "/tv.xml", "max-age=1800", "10.11.12.13"), NPT_FAILURE);
    // Only http locations are inspected.
    EXPECT_EQ(ctrlPoint->InspectDevice(*UPnPUrl::parse("https://127.0.0.1:1/x.xml"), "tv-3", 1800), NPT_FAILURE);
    EXPECT_EQ(ctrlPoint->InspectDevice(*UPnPUrl::parse("file:///etc/passwd"), "tv-4", 1800), NPT_FAILURE);
}

TEST_F(CtrlPointDiscovery, RemovalOperations)
{
    device.serve("/tv.xml", deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", "tv-1", "TV",
                                              {{"urn:x:service:a:1", "a", "/a.xml"}}));
    device.serve("/server.xml", deviceDescription("urn:schemas-upnp-org:device:MediaServer:1", "srv-1", "NAS",
                                                  {{"urn:x:service:a:1", "a", "/a.xml"}}));
    device.serve("/a.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
    sighting("tv-1", "/tv.xml");
    sighting("srv-1", "/server.xml");
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-1") && recorder.count("added:srv-1"); }));

    EXPECT_EQ(ctrlPoint->RemoveDeviceWithUUID("nobody"), NPT_FAILURE);
    EXPECT_EQ(ctrlPoint->RemoveAllRendererDevices(), 0);
    EXPECT_EQ(recorder.count("removed:tv-1"), 1u);
    EXPECT_EQ(recorder.count("removed:srv-1"), 0u);
    EXPECT_TRUE(ctrlPoint->GetRootDevices().empty());

    // Answering again, both are inspected and announced anew.
    sighting("tv-1", "/tv.xml");
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-1") == 2; }));
    EXPECT_EQ(ctrlPoint->FindAndRemoveDeviceWithUUID("tv-1", false), 0);
    EXPECT_EQ(ctrlPoint->FindAndRemoveDeviceWithUUID("tv-1", false), NPT_FAILURE);
}

TEST_F(CtrlPointDiscovery, StopReportsEveryDeviceAndRefusesInspections)
{
    device.serve("/tv.xml", deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tv-1", "TV", {}));
    sighting("tv-1", "/tv.xml");
    ASSERT_TRUE(waitFor("added:tv-1"));
    EXPECT_EQ(ctrlPoint->Stop(nullptr), 0);
    EXPECT_EQ(recorder.count("removed:tv-1"), 1u);
    EXPECT_EQ(ctrlPoint->Stop(nullptr), NPT_ERROR_INVALID_STATE);
    EXPECT_EQ(ctrlPoint->InspectDevice(*UPnPUrl::parse(device.baseUrl() + "/tv.xml"), "tv-1", 1800), NPT_FAILURE);
    uint16_t port = 0;
    EXPECT_EQ(ctrlPoint->GetPort(port), NPT_ERROR_INVALID_STATE);

    // A description fetch aborted by Stop does not block the key after a restart.
    device.serve("/slow.xml", "", {}, 200);
    device.setHandler([](const tavtest::FakeUPnPDevice::Request&) {
        tavtest::FakeUPnPDevice::Answer answer;
        answer.blackHole = true;
        return answer;
    });
    ASSERT_EQ(ctrlPoint->Start(nullptr), 0);
    ctrlPoint->InspectDevice(*UPnPUrl::parse(device.baseUrl() + "/hole.xml"), "tv-1", 1800);
    loop.advance(600ms);
    ASSERT_TRUE(device.waitForRequests(1, "GET", "/hole.xml"));
    ctrlPoint->Stop(nullptr);
    ASSERT_EQ(ctrlPoint->Start(nullptr), 0);
    sighting("tv-1", "/tv.xml");
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:tv-1") == 2; }));
}

} // namespace
