/*
 * Drives a control point against a fake device over loopback and checks both sides of the traffic:
 * SOAP actions, event subscriptions and the NOTIFY requests that come back. The fixture first has
 * a renderer described, sighted and announced, and the tests then send actions to it or subscribe
 * to its service. Answers and events reach a recorder that listens to the control point, while the
 * fake device keeps the requests it received. Time on the loop moves when a test pumps or advances
 * it, but sockets run in real time, so the tests wait for a condition before they look at a
 * result.
 */
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNDLNA/upnp/UPnPXml.h"

#include "tests/KRVNDLNA/upnp/CtrlPointFixture.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using tavtest::FakeUPnPDevice;
using tavtest::pumpUntil;

namespace {

using tavtest::kFixtures;
using tavtest::kRenderingControl;
// Part of three paths checked below: the control URL (/ctl/), the event URL (/evt/) and the
// callback path (/rc-1/), so all of them follow from this one value.
const std::string kServiceId = "urn:upnp-org:serviceId:RenderingControl";

// With encodingStyle false the attribute is left out and nothing else changes, so a refusal can be
// put down to that alone.
std::string envelope(const std::string& body, bool encodingStyle = true)
{
    return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"") +
           (encodingStyle ? " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"" : "") + "><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// The defaults make an answer that passes each check. A failing case overrides one argument, such
// as an empty argument list for a missing output.
std::string volumeAnswer(const std::string& element = "GetVolumeResponse", const std::string& ns = kRenderingControl,
                         const std::string& arguments = "<CurrentVolume>42</CurrentVolume>")
{
    return "<u:" + element + " xmlns:u=\"" + ns + "\">" + arguments + "</u:" + element + ">";
}

// The detail goes in as raw XML after the faultstring, so a case can pass a full UPnPError, one
// without a code, or nothing.
std::string fault(const std::string& detail)
{
    return "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>" + detail + "</s:Fault>";
}

// Holds a renderer that has been announced already, so a test body can start with an action or a
// subscription.
class CtrlPointActions : public tavtest::CtrlPointFixture {
protected:
    // The order matters: both documents are served before the sighting, because the sighting makes
    // the control point fetch them, and the recorder has the device only after it was announced. A
    // fatal failure here keeps the test body from running on null pointers.
    void SetUp() override
    {
        CtrlPointFixture::SetUp();
        device.serve("/rc.xml", tavtest::deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", "rc-1", "TV",
                                                  {{kRenderingControl, kServiceId, "/scpd.xml"}}));
        device.serve("/scpd.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
        sighting("rc-1", "/rc.xml");
        ASSERT_TRUE(waitFor("added:rc-1"));
        renderer = recorder.device("rc-1");
        service = renderer->FindServiceByType(kRenderingControl);
    }

    // Sends GetVolume (to the fixture's renderer unless told) and waits for the listeners' answer.
    tavtest::CtrlPointRecorder::ActionAnswer getVolume(std::shared_ptr<PLT_DeviceData> to = nullptr)
    {
        std::shared_ptr<PLT_Action> action;
        EXPECT_EQ(ctrlPoint->CreateAction(to ? to : renderer, kRenderingControl, "GetVolume", action), 0);
        action->SetArgumentValue("InstanceID", "0");
        action->SetArgumentValue("Channel", "Master");
        // Counted before the action is sent, so that the answer to an earlier action cannot end
        // the wait below.
        const size_t before = recorder.answers().size();
        EXPECT_EQ(ctrlPoint->InvokeAction(action), 0);
        EXPECT_TRUE(pumpUntil(loop, [&] { return recorder.answers().size() > before; }));
        return recorder.answers().back();
    }

    // A NOTIFY handed to the event server's handler; returns the answer's status.
    int notify(const std::string& sid, uint32_t seq, const std::string& body, const std::string& path = "")
    {
        // The default path is the callback path that a subscription to this service announces, so
        // a test passes a path only to miss it on purpose.
        auto request = UPnPHttpMessage::request("NOTIFY", path.empty() ? "/rc-1/" + kServiceId : path);
        request.addHeader("NT", "upnp:event");
        request.addHeader("NTS", "upnp:propchange");
        request.addHeader("SID", sid);
        request.addHeader("SEQ", std::to_string(seq));
        request.setBody(body);
        // Starts as 200, so a refusal shows as a status the handler has put in its place.
        // SetupResponse() itself returns 0 for refusals too.
        auto response = UPnPHttpMessage::response(200, "OK");
        EXPECT_EQ(ctrlPoint->SetupResponse(request, tavtest::from("127.0.0.1"), response), 0);
        return response.status();
    }

    // LastChange carries a second XML document as text, hence the escaped angle brackets: the
    // outer parse yields a string that has to be parsed again to reach the instance and its state.
    static std::string lastChange(const std::string& instance, const std::string& state)
    {
        return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>&lt;Event&gt;"
               "&lt;InstanceID val=\"" + instance + "\"&gt;&lt;TransportState val=\"" + state +
               "\"/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
    }

    std::shared_ptr<PLT_DeviceData> renderer;
    std::shared_ptr<PLT_Service> service;
};

// Runs one action per case, each answer differing from the valid one at another layer: XML,
// envelope, namespace, arguments or fault. It ends by inspecting the first request that went out.
TEST_F(CtrlPointActions, AnswersAreCheckedFromEnvelopeToArguments)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        NPT_Result result;
        // Tells the two incomplete faults apart: without a detail element the code stays 0, while
        // a detail without an errorCode is reported as 501.
        unsigned errorCode;
        std::string errorText;
    } cases[] = {
        {"valid", 200, envelope(volumeAnswer()), 0, 0, ""},
        {"element name in another case", 200, envelope(volumeAnswer("getvolumeresponse")), 0, 0, ""},
        {"no encodingStyle", 200, envelope(volumeAnswer(), false), NPT_FAILURE, 0, ""},
        {"other namespace", 200, envelope(volumeAnswer("GetVolumeResponse", "urn:other:1")), NPT_FAILURE, 0, ""},
        {"output missing", 200, envelope(volumeAnswer("GetVolumeResponse", kRenderingControl, "")), NPT_FAILURE, 0, ""},
        {"not xml", 200, "<s:Envelope", NPT_FAILURE, 0, ""},
        {"fault 718", 500,
         envelope(fault("<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                        "<errorDescription>Invalid InstanceID</errorDescription></UPnPError></detail>")),
         NPT_FAILURE, 718, "Invalid InstanceID"},
        {"fault without detail", 500, envelope(fault("")), NPT_FAILURE, 0, ""},
        {"fault without code", 500, envelope(fault("<detail><upnp_error></upnp_error></detail>")), NPT_FAILURE, 501, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Replaced on each turn. getVolume() waits for its answer before the next turn, so a
        // request meets the handler of its own case.
        device.setHandler([&](const FakeUPnPDevice::Request&) {
            FakeUPnPDevice::Answer answer;
            answer.status = entry.status;
            answer.body = entry.body;
            answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
            return answer;
        });
        const auto answer = getVolume();
        EXPECT_EQ(answer.result, entry.result);
        EXPECT_EQ(answer.action->GetErrorCode(), entry.errorCode);
        EXPECT_EQ(answer.action->GetErrorDescription(), entry.errorText);
        if (entry.result == 0) {
            EXPECT_EQ(answer.action->GetArgumentValue("CurrentVolume"), "42");
        }
    }

    // What went out: a SOAP POST to the control URL with the action's headers and arguments.
    const auto requests = device.requests();
    // The description fetches come first in the list and are GETs, so the first POST is the action
    // of the "valid" case.
    const auto post = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(post->path, "/ctl/" + kServiceId);
    // The quotes are part of the header's value, as SOAP requires. Header names are looked up in
    // lower case here.
    EXPECT_EQ(post->headers.at("soapaction"), "\"" + kRenderingControl + "#GetVolume\"");
    EXPECT_EQ(post->headers.at("content-type"), "text/xml; charset=\"utf-8\"");
    pugi::xml_document document;
    ASSERT_TRUE(UPnPXml::parse(post->body, document));
    // Compared by local name and namespace, so the prefix the control point picks is free to
    // change.
    const auto call = UPnPXml::firstElement(UPnPXml::child(document.document_element(), "Body"));
    EXPECT_EQ(UPnPXml::localName(call), "GetVolume");
    EXPECT_EQ(UPnPXml::namespaceOf(call), kRenderingControl);
    EXPECT_EQ(UPnPXml::childText(call, "InstanceID"), "0");
    EXPECT_EQ(UPnPXml::childText(call, "Channel"), "Master");
}

// Each case sends 14 requests, two for the descriptions and 12 actions, and bounds the connections
// they may take.
TEST_F(CtrlPointActions, ActionsToADeviceReuseItsConnectionWhateverWayItEndsThem)
{
    // A renderer is polled several times a second for as long as it plays: a connection per
    // action would leave thousands of them behind in a device that is slow to close its end.
    struct Case {
        const char* name;
        bool keep;
        // 0 sets no limit: the "kept alive" case expects all 14 requests on one connection.
        size_t answersPerConnection; // the device drops the next request on that connection
        std::chrono::milliseconds idleLimit;
        // In the idle case 80 ms is longer than the device's limit of 30 ms, so the connection has
        // been closed by the time the next action wants it.
        std::chrono::milliseconds pause; // between actions
        // The bound is 14 where each request may need its own connection. With three answers per
        // connection, 14 requests fill four connections and start a fifth, hence 5.
        size_t connectionsAtMost; // for the two description documents and 12 actions
    } cases[] = {
        {"kept alive", true, 0, 0ms, 0ms, 1},
        {"closed after each answer", false, 0, 0ms, 0ms, 14},
        {"kept for three answers, the fourth request dropped", true, 3, 0ms, 0ms, 5},
        {"closed when idle", true, 0, 30ms, 80ms, 14},
    };
    int index = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string uuid = "kept-" + std::to_string(++index);
        // A device and uuid of its own for each case: the counters start at zero, and the control
        // point, shared by all cases, sees a new device and fetches its description.
        FakeUPnPDevice peer;
        peer.serve("/rc.xml", tavtest::deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", uuid, "TV",
                                                        {{kRenderingControl, kServiceId, "/scpd.xml"}}));
        peer.serve("/scpd.xml", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
        peer.setHandler([](const FakeUPnPDevice::Request&) {
            FakeUPnPDevice::Answer answer;
            answer.body = envelope(volumeAnswer());
            answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
            return answer;
        });
        if (entry.keep) peer.keepConnections(entry.answersPerConnection, entry.idleLimit);
        auto message = UPnPHttpMessage::response(200, "OK");
        message.addHeader("CACHE-CONTROL", "max-age=1800");
        message.addHeader("EXT", "");
        message.addHeader("LOCATION", peer.baseUrl() + "/rc.xml");
        message.addHeader("ST", "upnp:rootdevice");
        message.addHeader("USN", "uuid:" + uuid + "::upnp:rootdevice");
        // Built by hand because LOCATION has to point at this case's peer rather than at the
        // fixture's device.
        ASSERT_EQ(ctrlPoint->ProcessSsdpSearchResponse(0, tavtest::from("127.0.0.1"), &message), 0);
        ASSERT_TRUE(waitFor("added:" + uuid));

        for (int i = 0; i < 12; ++i) {
            const auto answer = getVolume(recorder.device(uuid));
            EXPECT_EQ(answer.result, 0) << "action " << i;
            EXPECT_EQ(answer.action->GetArgumentValue("CurrentVolume"), "42");
            std::this_thread::sleep_for(entry.pause);
        }
        EXPECT_EQ(peer.countRequests("POST"), 12u); // each action reached the device once
        EXPECT_LE(peer.connectionsAccepted(), entry.connectionsAtMost);
        if (entry.answersPerConnection > 0) {
            // Shows that the drops really happened. Together with the 12 POSTs counted above, it
            // means a request lost on a kept connection was sent again without the caller seeing a
            // failure.
            EXPECT_GE(peer.requestsDroppedOnKeptConnections(), 3u);
        }
    }
}

// getVolume() waits for the listeners, so the timeout has to reach them as an ordinary answer with
// an error result; an action that just vanished would fail the wait.
TEST_F(CtrlPointActions, UnansweredActionReportsTheTimeout)
{
    device.setHandler([](const FakeUPnPDevice::Request&) {
        FakeUPnPDevice::Answer answer;
        answer.blackHole = true;
        return answer;
    });
    EXPECT_EQ(getVolume().result, NPT_ERROR_TIMEOUT);
}

TEST_F(CtrlPointActions, EventServerAnswersOnlyWhatSubscriptionsExpect)
{
    auto request = UPnPHttpMessage::request("GET", "/");
    auto response = UPnPHttpMessage::response(200, "OK");
    ctrlPoint->SetupResponse(request, tavtest::from("127.0.0.1"), response);
    EXPECT_EQ(response.status(), 412);
    EXPECT_EQ(response.reason(), "Precondition Failed");
    // An empty SID and body give 400, whereas the well-formed event with an unknown SID below
    // gives 412.
    EXPECT_EQ(notify("", 0, ""), 400);
    // Nothing subscribed and nothing under way: an event is not kept.
    EXPECT_EQ(notify("uuid:stranger", 0, lastChange("0", "PLAYING")), 412);
    EXPECT_EQ(ctrlPoint->PendingEventNotificationCount(), 0u);

    // Over the real socket, the server answers too.
    uint16_t port = 0;
    // The port is asked for, not assumed: anything from 1024 to 2047 is accepted.
    ASSERT_EQ(ctrlPoint->GetPort(port), 0);
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 2047);
    UPnPCurlFetcher fetcher;
    UPnPHttpFetcher::Request get;
    get.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::atomic<bool> abort{false};
    const auto result = fetcher.perform(get, abort);
    // A refusal is still a completed fetch: the result is 0 and the 412 is found in the response.
    ASSERT_EQ(result.result, 0);
    EXPECT_EQ(result.response.status(), 412);
}

// Follows one subscription through its life: events that arrive before its answer, their delivery,
// events that must be ignored, and the renewal.
TEST_F(CtrlPointActions, SubscriptionDeliversQueuedAndLaterEventsAndRenews)
{
    device.setHandler([](const FakeUPnPDevice::Request& request) {
        FakeUPnPDevice::Answer answer;
        if (request.method == "SUBSCRIBE") {
            answer.headers = {{"SID", "uuid:sub-1"}, {"TIMEOUT", "Second-infinite"}};
            // Holds the answer back until releaseGate(), so the control point does not know its
            // SID while the first events come in.
            answer.waitForGate = true;
        }
        return answer;
    });
    ASSERT_EQ(ctrlPoint->Subscribe(service), 0);
    // The request must be under way before the first NOTIFY; with no subscription pending, the
    // events would get 412 instead of being queued.
    ASSERT_TRUE(device.waitForRequests(1, "SUBSCRIBE", "/evt/" + kServiceId));
    uint16_t port = 0;
    ctrlPoint->GetPort(port);
    const auto subscribe = device.requests().back();
    EXPECT_EQ(subscribe.headers.at("callback"),
              "<http://127.0.0.1:" + std::to_string(port) + "/rc-1/" + kServiceId + ">");
    EXPECT_EQ(subscribe.headers.at("nt"), "upnp:event");
    EXPECT_EQ(subscribe.headers.at("timeout"), "Second-1800");

    // Events that overtake the subscription's answer wait for it, at most 21 of them.
    for (uint32_t seq = 0; seq < 25; ++seq) EXPECT_EQ(notify("uuid:sub-1", seq, lastChange("0", "PLAYING")), 200);
    // All 25 were answered with 200 although four of them were not kept, so the status does not
    // tell a device that its event was dropped.
    EXPECT_EQ(ctrlPoint->PendingEventNotificationCount(), 21u);
    device.releaseGate();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.notifies().size() == 21; }));
    EXPECT_EQ(ctrlPoint->PendingEventNotificationCount(), 0u);
    EXPECT_EQ(recorder.notifies().front(), "TransportState=PLAYING");

    notify("uuid:sub-1", 3, lastChange("0", "STOPPED"));              // older than the last applied
    // From here SEQ keeps rising, 30 to 33, so none of these events can be turned away as old.
    // Each would change the state or add a notification if the check named beside it did not hold.
    notify("uuid:sub-1", 30, lastChange("1", "STOPPED"));             // another instance only
    notify("uuid:sub-1", 31, lastChange("0", "SHOUTING"));            // a value the service does not allow
    notify("uuid:sub-1", 32, lastChange("0", "STOPPED"), "/other/x"); // not our callback path
    EXPECT_EQ(recorder.notifies().size(), 21u);
    notify("uuid:sub-1", 33,
           "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><Volume>7</Volume></e:property>"
           "</e:propertyset>");
    // Nothing is pumped in between: once the SID is known, an event has to reach the listeners
    // before notify() returns. Its SEQ of 33 also shows that gaps in the numbering are accepted.
    EXPECT_EQ(recorder.notifies().back(), "Volume=7");
    // The ignored events must leave the stored value alone too, not just keep quiet towards the
    // listeners.
    EXPECT_EQ(service->FindStateVariable("TransportState")->GetValue(), "PLAYING");

    // "Second-infinite" counts as 300 s; the renewal goes out 90 s before that, at the
    // first housekeeping pass (every 5 s) past that point.
    const auto subscriber = ctrlPoint->FindSubscriber(service);
    ASSERT_TRUE(subscriber);
    const uint64_t expiration = subscriber->GetExpirationTime();
    // The expiration is a time on the loop's clock, so the difference is what remains of the
    // lease. Stopping 96 s before the end leaves 6 s to the 90 s mark, and no housekeeping pass
    // may renew yet.
    loop.advance(std::chrono::nanoseconds(expiration - loop.clock().nowNanos()) - 96s);
    // Real time, so that a renewal sent too early would have arrived at the device before the
    // count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(device.countRequests("SUBSCRIBE"), 1u);
    // This ends 81 s before expiration. The mark is passed after 6 s and the next pass comes
    // within 5 s more, by 11 s at the latest, so 15 s is enough.
    loop.advance(15s); // the next 5 s housekeeping pass after the 90 s mark
    ASSERT_TRUE(device.waitForRequests(2, "SUBSCRIBE"));
    EXPECT_EQ(device.requests().back().headers.at("sid"), "uuid:sub-1");
    // A renewal names the subscription by its SID and carries no CALLBACK; with one it would be a
    // request for a new subscription.
    EXPECT_EQ(device.requests().back().headers.count("callback"), 0u);
}

} // namespace
