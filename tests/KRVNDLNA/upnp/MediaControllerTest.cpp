// The UPnP AV media controller and the action layer against a fake renderer on loopback:
// which devices are taken, what each action sends, and how every answer reaches its task.
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNModel/MediaItems/PLT_Didl.h"
#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/KRVNDLNA/upnp/CtrlPointFixture.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavtest::FakeUPnPDevice;
using tavtest::pumpUntil;

namespace {

using tavtest::kFixtures;
const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
using tavtest::kRenderingControl;
const std::string kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

// The arguments go into the envelope as they are, so a caller must pass well-formed XML with its
// text already escaped.
std::string soapAnswer(const std::string& action, const std::string& serviceType, const std::string& arguments)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + serviceType + "\">" + arguments + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// The code here is the UPnP error inside the body. The HTTP status is separate and has to be set
// on the answer by the caller.
std::string soapFault(int code, const std::string& text)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
           "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
           "<errorCode>" + std::to_string(code) + "</errorCode><errorDescription>" + text +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// The header value has the form "serviceType#Play" in quotes: the part after the hash is Play with
// a closing quote, which is then cut off. A request without the header, or a value without a hash,
// gives an empty name, which matches no action.
std::string actionOf(const FakeUPnPDevice::Request& request)
{
    const auto header = request.headers.find("soapaction");
    if (header == request.headers.end()) return "";
    const size_t hash = header->second.find('#');
    std::string name = hash == std::string::npos ? "" : header->second.substr(hash + 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    return name;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. If the description is
// refused, the test is marked as failed but goes on with whatever root holds.
std::shared_ptr<PLT_DeviceData> parseDevice(const std::string& xml, const std::string& host = "10.0.0.5")
{
    std::shared_ptr<PLT_DeviceData> root;
    const auto url = UPnPUrl::parse("http://" + host + ":4321/description.xml");
    EXPECT_EQ(PLT_DeviceData::SetDescription(root, 1800, *url, xml, "10.0.0.1", 0), 0);
    return root;
}

// Describes a device without any service list, so whether it is taken depends on its type alone.
// The uuid serves as the friendly name as well.
std::string plainDevice(const std::string& type, const std::string& uuid, const std::string& manufacturer,
                        const std::string& model)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" + type +
           "</deviceType><friendlyName>" + uuid + "</friendlyName><manufacturer>" + manufacturer +
           "</manufacturer><modelName>" + model + "</modelName><UDN>uuid:" + uuid + "</UDN></device></root>";
}

// A started control point with the action layer on it and a fake renderer described with
// the three AV services (the renderer's own service descriptions).
class MediaController : public tavtest::CtrlPointFixture {
protected:
    // The base fixture goes first because the controller is built on its control point. The
    // recording registries are installed before the controller exists, so nothing it reports can
    // reach other registries.
    void SetUp() override
    {
        CtrlPointFixture::SetUp();
        registries = std::make_shared<tavtest::RecordingRegistries>();
        KRVNDriverRegistries::install(registries);
        controller = std::make_unique<KRVNMediaController>(ctrlPoint);
    }
    // The controller is released last, so it still exists for whatever the base fixture's teardown
    // may report to it.
    void TearDown() override
    {
        KRVNDriverRegistries::install(nullptr);
        CtrlPointFixture::TearDown();
        controller.reset();
    }

    // Describes and announces a renderer; returns its device data once the controller took it.
    std::shared_ptr<PLT_DeviceData> announce(const std::string& uuid, const std::string& renderingScpd,
                                             const std::string& avTransportType = kAVTransport)
    {
        device.serve("/" + uuid + ".xml",
                     tavtest::deviceDescription(kRendererType, uuid, "TV " + uuid,
                                                {{avTransportType, "urn:upnp-org:serviceId:AVTransport", "/avt.xml"},
                                                 {kConnectionManager, "urn:upnp-org:serviceId:ConnectionManager", "/cm.xml"},
                                                 {kRenderingControl, "urn:upnp-org:serviceId:RenderingControl",
                                                  "/" + uuid + "-rc.xml"}}));
        device.serve("/avt.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-avtransport.xml"));
        device.serve("/cm.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-connectionmanager.xml"));
        device.serve("/" + uuid + "-rc.xml", renderingScpd);
        // Counted before the sighting, because the format probe may already have been sent by the
        // time the added event is seen. Waiting for one more POST than this keeps the probe out of
        // the counts a test takes later.
        const size_t posts = device.countRequests("POST");
        sighting(uuid, "/" + uuid + ".xml");
        EXPECT_TRUE(waitFor("added:" + uuid));
        // The action layer probes every new renderer's formats once.
        EXPECT_TRUE(device.waitForRequests(posts + 1, "POST"));
        // Null when the controller refused the device, which is why callers assert on the result
        // before using it.
        return controller->GetDeviceData(uuid);
    }
    std::shared_ptr<PLT_DeviceData> announceRenderer()
    {
        return announce("tv-1", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"));
    }

    // Answers every action with the text the table gives for its name.
    void answerWith(std::map<std::string, FakeUPnPDevice::Answer> answers)
    {
        // An action missing from the table gets a 404. An empty table therefore fails every
        // action, which suits a test that looks only at the requests sent.
        device.setHandler([answers = std::move(answers)](const FakeUPnPDevice::Request& request) {
            const auto found = answers.find(actionOf(request));
            if (found != answers.end()) return found->second;
            FakeUPnPDevice::Answer missing;
            missing.status = 404;
            return missing;
        });
    }
    static FakeUPnPDevice::Answer ok(const std::string& action, const std::string& service, const std::string& args)
    {
        FakeUPnPDevice::Answer answer;
        answer.body = soapAnswer(action, service, args);
        answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
        return answer;
    }

    // Answers reach the task through the loop, so the wait has to pump it rather than sleep. The
    // count covers the whole log of the task, not just the events since the call.
    bool waitForEvent(tavtest::RecordingTask& task, size_t count = 1)
    {
        return pumpUntil(loop, [&] { return task.log.all().size() >= count; });
    }

    std::shared_ptr<tavtest::RecordingRegistries> registries;
    std::unique_ptr<KRVNMediaController> controller;
};

// Covers the whole path for one renderer, from announcement to an answered Play, and then feeds
// parsed descriptions straight to OnDeviceAdded to check the choice by type.
TEST_F(MediaController, TakesRenderersWithTheirControlServicesAndNeverSubscribes)
{
    // Renderer announcing AVTransport:2: taken, and its Play goes out under version 1.
    const auto renderer = announce("tv-v2", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"),
                                   "urn:schemas-upnp-org:service:AVTransport:2");
    ASSERT_TRUE(renderer);
    answerWith({{"Play", ok("Play", kAVTransport, "")}});
    auto task = std::make_shared<tavtest::RecordingTask>();
    controller->Play(renderer, task);
    ASSERT_TRUE(waitForEvent(*task));
    EXPECT_EQ(task->log.all(), std::vector<std::string>{"play"});
    EXPECT_EQ(device.countRequests("SUBSCRIBE"), 0u) << "the action layer subscribes to nothing";

    // A second report of the same uuid is refused; so are other types and renderers
    // lacking ConnectionManager or RenderingControl. Roku, DIAL and tvdevice types are
    // taken without services.
    EXPECT_EQ(controller->OnDeviceAdded(renderer), NPT_FAILURE);
    struct Case {
        const char* name;
        std::string xml;
        bool taken;
    } cases[] = {
        {"printer", plainDevice("urn:schemas-upnp-org:device:Printer:1", "p", "M", "X"), false},
        {"renderer without services", plainDevice(kRendererType, "r", "M", "X"), false},
        {"roku", plainDevice("urn:roku-com:device:player:1-0", "roku", "Roku", "X"), true},
        {"dial", plainDevice("urn:dial-multiscreen-org:device:dial:1", "dial", "M", "X"), true},
        {"tvdevice", plainDevice("urn:schemas-upnp-org:device:tvdevice:1", "tv", "M", "X"), true},
    };
    // The return value and the lookup must agree: a refused device may not remain findable by its
    // uuid, and a taken one must be.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto data = parseDevice(entry.xml);
        EXPECT_EQ(controller->OnDeviceAdded(data), entry.taken ? NPT_SUCCESS : NPT_FAILURE);
        EXPECT_EQ(controller->GetDeviceData(data->GetUUID()) != nullptr, entry.taken);
    }
}

TEST_F(MediaController, ADelegateThatWantsEventsGetsThemForRenderersOnly)
{
    // Returning true asks the controller for events. The device used below is taken but is of type
    // tvdevice, not a renderer, so even this delegate must cause no subscription.
    struct Eager : PLT_MediaControllerDelegate {
        bool OnMRAdded(Device) override { return true; }
    } eager;
    // Releases the fixture's controller, so that the plain one made next is the only media
    // controller left on the control point.
    controller.reset();
    PLT_MediaController plain(ctrlPoint, &eager);
    device.serve("/tv.xml", tavtest::deviceDescription("urn:schemas-upnp-org:device:tvdevice:1", "tvd", "Box",
                                                       {{kRenderingControl, "urn:upnp-org:serviceId:RenderingControl",
                                                         "/rc.xml"}}));
    device.serve("/rc.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"));
    sighting("tvd", "/tv.xml");
    // The test's recorder hears of the device before the controller made after it does.
    std::shared_ptr<PLT_DeviceData> taken;
    // FindRenderer gives 0 once the device is listed. Waiting on the controller itself matters,
    // since the recorder's event alone does not show that this controller has handled the device.
    EXPECT_TRUE(pumpUntil(loop, [&] { return plain.FindRenderer("tvd", taken) == 0; }));
    EXPECT_EQ(recorder.count("added:tvd"), 1u);
    // The condition is never true, so the loop runs for the full 200 ms. A subscription sent late
    // would then still be counted by the check that follows.
    pumpUntil(loop, [] { return false; }, 200ms);
    EXPECT_EQ(device.countRequests("SUBSCRIBE"), 0u);
}

// Each action is judged by the request the fake renderer receives. The answers are all 404 and
// play no part here.
TEST_F(MediaController, ActionsCarryTheirArguments)
{
    const auto renderer = announceRenderer();
    ASSERT_TRUE(renderer);
    answerWith({});
    // A renderer with this trait must not be sent volume 0. For 0.004 the ordinary result is 0.4,
    // rounded to 0, but a task carrying this renderer sends 1 instead. The other volume cases use
    // the same scale up to 100: 0.125 gives 12.5 and rounds to 13, while 1.7 is clamped to 100.
    tavtest::EventLog sonyLog;
    auto sony = std::make_shared<tavtest::FakeRenderer>(std::make_shared<KRVNRendererDevice>(), sonyLog,
                                                        std::set<std::string>{"VolumeZeroFail"});
    // Seek times are cut to whole seconds: 3725.9 becomes 3725, which is 1 hour, 2 minutes and 5
    // seconds, sent as 01:02:05. Hours do not wrap at a day, so 90000 seconds are sent as
    // 25:00:00. The URI and its metadata must be escaped exactly once, or the renderer would read
    // broken XML or a changed address.
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<tavtest::RecordingTask>&)> send;
        std::string action;
        std::vector<std::string> arguments;
    } cases[] = {
        {"play", [&](auto task) { controller->Play(renderer, task); }, "Play",
         {"<InstanceID>0</InstanceID>", "<Speed>1</Speed>"}},
        {"seek", [&](auto task) { controller->Seek(renderer, task, 3725.9f); }, "Seek",
         {"<Unit>REL_TIME</Unit>", "<Target>01:02:05</Target>"}},
        {"seek past a day", [&](auto task) { controller->Seek(renderer, task, 90000.f); }, "Seek",
         {"<Target>25:00:00</Target>"}},
        {"uri", [&](auto task) { controller->SetAVTransportURI(renderer, task, "http://h/a?x=1&y=2", "<DIDL-Lite/>"); },
         "SetAVTransportURI",
         {"<CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI>", "<CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>"}},
        {"mute", [&](auto task) { EXPECT_TRUE(controller->SetMute(renderer, task, true)); }, "SetMute",
         {"<Channel>Master</Channel>", "<DesiredMute>1</DesiredMute>"}},
        {"half volume", [&](auto task) { EXPECT_TRUE(controller->SetVolume(renderer, task, 0.5f)); }, "SetVolume",
         {"<DesiredVolume>50</DesiredVolume>"}},
        {"halves away from zero", [&](auto task) { controller->SetVolume(renderer, task, 0.125f); }, "SetVolume",
         {"<DesiredVolume>13</DesiredVolume>"}},
        {"clamped", [&](auto task) { controller->SetVolume(renderer, task, 1.7f); }, "SetVolume",
         {"<DesiredVolume>100</DesiredVolume>"}},
        {"near zero", [&](auto task) { controller->SetVolume(renderer, task, 0.004f); }, "SetVolume",
         {"<DesiredVolume>0</DesiredVolume>"}},
        {"zero on a TV that fails it",
         [&](auto) { controller->SetVolume(renderer, std::make_shared<tavtest::RecordingTask>(1, sony), 0.004f); },
         "SetVolume", {"<DesiredVolume>1</DesiredVolume>"}},
        {"protocol info", [&](auto task) { controller->GetProtocolInfo(renderer, task); }, "GetProtocolInfo", {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Taken before the action is sent, so the wait below is met by this action's own request
        // and not by an earlier one.
        const size_t before = device.countRequests("POST");
        entry.send(std::make_shared<tavtest::RecordingTask>());
        ASSERT_TRUE(device.waitForRequests(before + 1, "POST"));
        // Each entry sends a single action and is waited for before the next starts, so the newest
        // request belongs to this entry.
        const auto request = device.requests().back();
        EXPECT_EQ(actionOf(request), entry.action);
        // Looks for each argument as a piece of the body, so the order of the arguments is not
        // checked.
        for (const auto& argument : entry.arguments) EXPECT_NE(request.body.find(argument), std::string::npos) << argument;
        // GetProtocolInfo belongs to ConnectionManager and takes no InstanceID, unlike the
        // AVTransport and RenderingControl actions above.
        if (entry.action == "GetProtocolInfo") {
            EXPECT_EQ(request.body.find("InstanceID"), std::string::npos);
        }
    }

    // A TV whose RenderingControl declares Volume without a range cannot have its volume set.
    const auto rangeless = announce("tv-2", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
    ASSERT_TRUE(rangeless);
    // Read after the announcement, whose format probe is itself a POST. With the probe already
    // counted, an unchanged number proves that the refused volume sent nothing.
    const size_t before = device.countRequests("POST");
    EXPECT_FALSE(controller->SetVolume(rangeless, std::make_shared<tavtest::RecordingTask>(), 0.5f));
    // Gives a request that was wrongly queued 100 ms to go out before the count is compared.
    pumpUntil(loop, [] { return false; }, 100ms);
    EXPECT_EQ(device.countRequests("POST"), before);
}

// Pairs each canned answer with the one line the task must log, covering unusual values, faults
// and bodies that are not SOAP.
TEST_F(MediaController, AnswersReachTheirTask)
{
    const auto renderer = announceRenderer();
    ASSERT_TRUE(renderer);
    // The track address is escaped twice, as some renderers send it. Reading the XML turns
    // "&amp;amp;" into "&amp;", and the controller must decode once more for the task to see
    // "x=1&y=2". The duration 0:01:40 arrives as 100 seconds.
    auto position = [](const std::string& relTime, const std::string& relCount) {
        return "<Track>1</Track><TrackDuration>0:01:40</TrackDuration><TrackMetaData>m</TrackMetaData>"
               "<TrackURI>http://h/a?x=1&amp;amp;y=2</TrackURI><RelTime>" + relTime + "</RelTime><AbsTime>NOT_IMPLEMENTED"
               "</AbsTime><RelCount>" + relCount + "</RelCount><AbsCount>2147483647</AbsCount>";
    };
    // The speed is text and may be a fraction. The task gets the leading whole number, so "1/2" is
    // reported as 1 and an empty speed as 0.
    auto transport = [](const std::string& speed) {
        return "<CurrentTransportState>PLAYING</CurrentTransportState><CurrentTransportStatus>OK"
               "</CurrentTransportStatus><CurrentSpeed>" + speed + "</CurrentSpeed>";
    };
    // Both answers have status 500 and differ only in the body. The SOAP fault passes its own code
    // and text on to the task; a body that cannot be read as a fault gives code 0 and a general
    // message naming the action.
    FakeUPnPDevice::Answer fault701;
    fault701.status = 500;
    fault701.body = soapFault(701, "Transition not available");
    FakeUPnPDevice::Answer broken;
    broken.status = 500;
    broken.body = "oops";

    // In the position cases RelTime and RelCount act separately. An unimplemented RelTime gives 0
    // and an unreadable one -1, yet both still reach the task as positions. A RelCount that is
    // blank or not a number turns the whole answer into a response error, while a number too large
    // for an integer is accepted. For mute, TRUE counts as true in capitals, but 2 counts as
    // false. Volume 30 becomes 0.3, and text without digits becomes 0.
    struct Case {
        const char* name;
        FakeUPnPDevice::Answer answer;
        std::function<void(const std::shared_ptr<tavtest::RecordingTask>&)> send;
        std::string expected;
    } cases[] = {
        {"transport", ok("GetTransportInfo", kAVTransport, transport("1/2")),
         [&](auto task) { controller->GetTransportInfo(renderer, task); }, "transport PLAYING OK 1"},
        {"transport without speed", ok("GetTransportInfo", kAVTransport, transport("")),
         [&](auto task) { controller->GetTransportInfo(renderer, task); }, "transport PLAYING OK 0"},
        {"position", ok("GetPositionInfo", kAVTransport, position("0:00:05.500", "7")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "position 1 http://h/a?x=1&y=2 m 100 5"},
        {"position not implemented", ok("GetPositionInfo", kAVTransport, position("NOT_IMPLEMENTED", "7")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "position 1 http://h/a?x=1&y=2 m 100 0"},
        {"position unreadable", ok("GetPositionInfo", kAVTransport, position("abc", "7")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "position 1 http://h/a?x=1&y=2 m 100 -1"},
        {"position without count", ok("GetPositionInfo", kAVTransport, position("0:00:05", "NOT_IMPLEMENTED")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "responseError -1 GetPositionInfo"},
        // rygel counts bytes there: past 2 GiB, about 45 minutes into a mirror stream.
        {"position with a count past 2 GiB", ok("GetPositionInfo", kAVTransport, position("0:45:05", "2349997872")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "position 1 http://h/a?x=1&y=2 m 100 2705"},
        {"position with a count past any integer",
         ok("GetPositionInfo", kAVTransport, position("0:00:05", "-99999999999999999999999")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "position 1 http://h/a?x=1&y=2 m 100 5"},
        {"position with an empty count", ok("GetPositionInfo", kAVTransport, position("0:00:05", " ")),
         [&](auto task) { controller->GetPositionInfo(renderer, task); }, "responseError -1 GetPositionInfo"},
        {"mute in capitals", ok("GetMute", kRenderingControl, "<CurrentMute>TRUE</CurrentMute>"),
         [&](auto task) { controller->GetMute(renderer, task); }, "mute true"},
        {"mute 2", ok("GetMute", kRenderingControl, "<CurrentMute>2</CurrentMute>"),
         [&](auto task) { controller->GetMute(renderer, task); }, "mute false"},
        {"volume", ok("GetVolume", kRenderingControl, "<CurrentVolume>30</CurrentVolume>"),
         [&](auto task) { controller->GetVolume(renderer, task); }, "volume 0.3"},
        {"volume without digits", ok("GetVolume", kRenderingControl, "<CurrentVolume>x</CurrentVolume>"),
         [&](auto task) { controller->GetVolume(renderer, task); }, "volume 0"},
        {"play fault", fault701, [&](auto task) { controller->Play(renderer, task); },
         "error 701 Transition not available"},
        {"play broken", broken, [&](auto task) { controller->Play(renderer, task); }, "error 0 Action Play failed."},
        {"stop", ok("Stop", kAVTransport, ""), [&](auto task) { controller->Stop(renderer, task); }, "stop"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The handler gives the same answer whatever the action, and holds its own copy of it. A
        // new handler is set before each entry is sent.
        device.setHandler([answer = entry.answer](const FakeUPnPDevice::Request&) { return answer; });
        auto task = std::make_shared<tavtest::RecordingTask>();
        entry.send(task);
        ASSERT_TRUE(waitForEvent(*task));
        // Compares the whole log, so a second event already delivered for the same answer would
        // fail the entry too.
        EXPECT_EQ(task->log.all(), std::vector<std::string>{entry.expected});
    }

    // A successful exchange resets the task's failure count; an invalidated task hears
    // only that it was invalidated.
    device.setHandler([](const FakeUPnPDevice::Request&) { return ok("Pause", kAVTransport, ""); });
    auto task = std::make_shared<tavtest::RecordingTask>();
    controller->Pause(renderer, task);
    ASSERT_TRUE(waitForEvent(*task));
    EXPECT_EQ(task->failures, 0);
    auto invalid = std::make_shared<tavtest::RecordingTask>();
    // Set before sending, with a handler that answers successfully: the log must then hold
    // "invalid" in place of the pause event.
    invalid->valid = false;
    controller->Pause(renderer, invalid);
    ASSERT_TRUE(waitForEvent(*invalid));
    EXPECT_EQ(invalid->log.all(), std::vector<std::string>{"invalid"});
}

// The same missing RelCount is a response error in the test before this one. Here it must be
// accepted, because the renderer chosen as current in the wrapper has the trait that allows it.
TEST_F(MediaController, BrokenRelCountIsAcceptedForTheCurrentRendererThatNeedsIt)
{
    const auto renderer = announceRenderer();
    ASSERT_TRUE(renderer);
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    // Has a control point of its own, apart from the fixture's, so the service behind the wrapper
    // takes no part in the exchange with the fake renderer.
    KRVNUPnPServiceWrapper services(std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults);
    // The wrapper receives plain pointers to the controller, the defaults and the services. All
    // three are created before it and so outlive it.
    auto wrapper = KRVNMediaControllerWrapper::initWithMediaController(controller.get(), &defaults, &services);
    tavtest::EventLog rendererLog;
    // Gives every renderer the wrapper creates the trait under test. It must be set before the
    // current device is chosen, so that the renderer made for that device carries it.
    wrapper->setMediaRendererFactory([&](const auto& tv, auto*, const auto&) {
        return std::make_shared<tavtest::FakeRenderer>(tv, rendererLog, std::set<std::string>{"BrokenRelCountPhilipsTV"});
    });
    wrapper->addMediaRenderer(KRVNMediaController::MakeRendererDevice(renderer));
    // Index 0 is the one device just added. Without this step there would be no current renderer
    // whose trait could excuse the count.
    ASSERT_TRUE(wrapper->setCurrentDeviceIndex(0));

    device.setHandler([](const FakeUPnPDevice::Request&) {
        return ok("GetPositionInfo", kAVTransport,
                  "<Track>1</Track><TrackDuration>0:00:10</TrackDuration><TrackMetaData></TrackMetaData><TrackURI>u"
                  "</TrackURI><RelTime>0:00:03</RelTime><AbsTime>0:00:03</AbsTime><RelCount>NOT_IMPLEMENTED</RelCount>"
                  "<AbsCount>0</AbsCount>");
    });
    // The task is handed no renderer of its own, so the tolerance can only come from the wrapper's
    // current one.
    auto polling = std::make_shared<tavtest::RecordingTask>(0);
    controller->GetPositionInfo(renderer, polling);
    ASSERT_TRUE(waitForEvent(*polling));
    // The two spaces after "u" enclose the empty track metadata; then follow the duration of 10
    // seconds and the position of 3.
    EXPECT_EQ(polling->log.all(), std::vector<std::string>{"position 1 u  10 3"});
}

// The controller holds tasks without owning them. The first half lets a task die before its answer
// arrives, the second leaves a living task without any answer.
TEST_F(MediaController, TasksGoneOrSilentAreHandledWithoutTouchingThem)
{
    const auto renderer = announceRenderer();
    ASSERT_TRUE(renderer);
    // A task released while its request is under way is never called.
    FakeUPnPDevice::Answer held = ok("Stop", kAVTransport, "");
    // The answer is held back until the gate is released, which leaves time to drop the task while
    // the action is still open.
    held.waitForGate = true;
    device.setHandler([&](const FakeUPnPDevice::Request&) { return held; });
    auto released = std::make_shared<tavtest::RecordingTask>();
    std::weak_ptr<tavtest::RecordingTask> watch = released;
    controller->Stop(renderer, released);
    ASSERT_TRUE(device.waitForRequests(1, "POST"));
    // This was the test's only strong reference, so the weak pointer expires at once unless the
    // controller owns the task as well.
    released.reset();
    EXPECT_TRUE(watch.expired()) << "the action layer kept the task alive";
    device.releaseGate();
    // The answer must still be consumed after its task is gone. A count that stayed above zero
    // would mean that the entry for the dead task was left behind.
    EXPECT_TRUE(pumpUntil(loop, [&] { return controller->pendingAnswerCount() == 0; }));

    // An action without answer in time reaches the task as a time-out.
    FakeUPnPDevice::Answer hole;
    hole.blackHole = true;
    device.setHandler([&](const FakeUPnPDevice::Request&) { return hole; });
    auto waiting = std::make_shared<tavtest::RecordingTask>();
    controller->Play(renderer, waiting);
    // Waits up to 5 seconds, because the event comes only after the controller's own time limit
    // for an answer has passed.
    ASSERT_TRUE(pumpUntil(loop, [&] { return !waiting->log.empty(); }, 5s));
    EXPECT_EQ(waiting->log.all(), std::vector<std::string>{"timeout"});
}

// First checks which registry a new device is handed to, then which departures are passed on to
// the controller wrapper.
TEST_F(MediaController, DevicesAreRoutedByTypeAndMaker)
{
    registries->switches->roku = true;
    registries->switches->fireTV = true;
    // Both switches are on unless a row turns them off. Maker and model are compared with regard
    // to case: the first row matches, while a lower-case maker or model sends the device to the
    // DIAL registry. With its switch off, the first row's device falls back to DIAL too, but a
    // device of the player type is then given to no registry and leaves the log empty.
    struct Case {
        std::string type, uuid, manufacturer, model, expected;
        bool fireTV = true, roku = true;
    } cases[] = {
        {"urn:dial-multiscreen-org:device:dial:1", "ftv", "Amazon", "AFTMM", "firetv ftv"},
        {"urn:dial-multiscreen-org:service:dial:1", "lower-maker", "amazon", "AFTMM", "dial lower-maker"},
        {"urn:schemas-upnp-org:device:tvdevice:1", "lower-model", "Amazon", "aftmm", "dial lower-model"},
        {"urn:dial-multiscreen-org:device:dial:1", "switch-off", "Amazon", "AFTMM", "dial switch-off", false},
        {"urn:roku-com:device:player:1-0", "roku-on", "Roku", "3930X", "roku roku-on"},
        {"urn:roku-com:device:player:1-0", "roku-off", "Roku", "3930X", "", true, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.uuid);
        registries->switches->fireTV = entry.fireTV;
        registries->switches->roku = entry.roku;
        // Cleared for each row, since the last row expects no entry and would otherwise see the
        // one left by the row before it.
        registries->log.clear();
        // Called directly, without OnDeviceAdded, so only the routing is tested. The false result
        // says that the action layer wants no events, whichever registry took the device.
        EXPECT_FALSE(controller->OnMRAdded(parseDevice(plainDevice(entry.type, entry.uuid, entry.manufacturer, entry.model))));
        EXPECT_EQ(registries->log.last(), entry.expected);
    }

    // The DIAL sighting of a listed Fire TV stays when the control point drops it; other
    // departures reach the controller wrapper.
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    KRVNUPnPServiceWrapper services(std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults);
    auto wrapper = KRVNMediaControllerWrapper::initWithMediaController(controller.get(), &defaults, &services);
    registries->switches->fireTV = true;
    // Marks one of the two uuids below as the DIAL side of a listed device. That is the only
    // difference between them that decides whether the removal takes effect.
    registries->fireTVDialUuids = {"ftv-dial"};
    for (const std::string uuid : {"ftv-dial", "other"}) {
        auto record = std::make_shared<KRVNRendererDevice>();
        record->setUuid(uuid);
        record->setFriendlyName(uuid);
        record->setLocation("http://10.0.0." + std::to_string(uuid.size()) + ":1/d.xml");
        wrapper->addMediaRenderer(record);
        controller->OnMRRemoved(parseDevice(plainDevice("urn:dial-multiscreen-org:device:dial:1", uuid, "M", "X")));
    }
    // Runs what the removals left on the loop before the list is read; otherwise "other" might
    // still be found.
    loop.runPending();
    EXPECT_EQ(wrapper->indexOfDeviceWithUUID("ftv-dial"), 0);
    // An index of -1 means that the device is not in the list.
    EXPECT_EQ(wrapper->indexOfDeviceWithUUID("other"), -1);
}

// Checks the record built from a parsed description: names and address are copied from it, while
// the volume and mute abilities follow from what its RenderingControl declares.
TEST_F(MediaController, RendererRecordCarriesTheDescription)
{
    const auto renderer = announceRenderer();
    ASSERT_TRUE(renderer);
    const auto record = KRVNMediaController::MakeRendererDevice(renderer);
    EXPECT_EQ(record->uuid(), "tv-1");
    EXPECT_EQ(record->friendlyName(), "TV tv-1");
    EXPECT_EQ(record->location(), device.baseUrl() + "/tv-1.xml");
    EXPECT_EQ(record->host(), "127.0.0.1");
    EXPECT_TRUE(record->canControlVolume());
    EXPECT_TRUE(record->canMute());
    EXPECT_EQ(record->applicationURL(), std::nullopt);

    // "Volume" without "Mute": volume only.
    const auto volumeOnly = announce("tv-3", tavtest::readFile(kFixtures + "/scpd/minimal.xml"));
    ASSERT_TRUE(volumeOnly);
    const auto partial = KRVNMediaController::MakeRendererDevice(volumeOnly);
    // The ability reflects only that Volume is declared. This same service description gives no
    // range, so SetVolume still refuses to send a value for such a device, as the test of the
    // action arguments shows.
    EXPECT_TRUE(partial->canControlVolume());
    EXPECT_FALSE(partial->canMute());
}

// Checks the text and number conversions that the actions and answers rely on, without a device or
// a control point.
TEST(AVTexts, CsvTimesAndClasses)
{
    std::vector<std::string> pieces;
    // The blank before "b" is trimmed and the empty piece between two commas is kept, but the
    // trailing comma adds no empty piece at the end.
    PLT_MediaController::ParseCSV("a, b,,c,", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "", "c"}));
    // The vector still holds four pieces from the call above, so this also shows that the output
    // is cleared and not appended to.
    PLT_MediaController::ParseCSV("", pieces);
    EXPECT_TRUE(pieces.empty());

    // A readable time has exactly three numeric parts. A fraction of a second is dropped, and
    // hours may go beyond two digits: 100:00:00 is 100 times 3600, so 360000 seconds. Two or four
    // parts, letters and empty text are all refused.
    struct Time {
        const char* text;
        bool readable;
        int64_t seconds;
    } times[] = {{"1:02:03", true, 3723},   {"00:00:05.999", true, 5}, {"100:00:00", true, 360000},
                 {"02:03", false, 0},       {"NOT_IMPLEMENTED", false, 0}, {"a:b:c", false, 0},
                 {"1:2:3:4", false, 0},     {"", false, 0}};
    for (const auto& entry : times) {
        SCOPED_TRACE(entry.text);
        // Starts at 0 because the unreadable rows expect 0 afterwards: a failed parse must not
        // leave a partial result here.
        int64_t seconds = 0;
        EXPECT_EQ(PLT_Didl::ParseTimeStamp(entry.text, seconds), entry.readable);
        EXPECT_EQ(seconds, entry.seconds);
    }

    // The class follows from the file extension, whose case does not matter, as "MP3" shows. A
    // stream playlist counts as video, and an extension of no known media kind gets the general
    // item class.
    EXPECT_EQ(PLT_MediaObject::GetUPnPClass("live.m3u8"), "object.item.videoItem");
    EXPECT_EQ(PLT_MediaObject::GetUPnPClass("doc.pdf"), "object.item");
    EXPECT_EQ(PLT_MediaObject::GetUPnPClass("song.MP3"), "object.item.audioItem.musicTrack");
    EXPECT_EQ(PLT_MediaObject::GetUPnPClass("clip.mkv"), "object.item.videoItem");
    EXPECT_EQ(PLT_MediaObject::GetUPnPClass("photo.jpg"), "object.item.imageItem.photo");

    // A negative position is raised to the start instead of giving a time with a minus sign, which
    // a renderer could not read.
    EXPECT_EQ(KRVNMediaController::SeekTarget(-3.f), "00:00:00");
    EXPECT_EQ(KRVNMediaController::SeekTarget(86399.f), "23:59:59");
    // The second argument is the top of the renderer's own volume range, so half of 60 is 30. A
    // value that is not a number gives 0; it has to be caught before the conversion, since turning
    // NaN into an integer is undefined in C++.
    EXPECT_EQ(KRVNMediaController::VolumeValue(0.5f, 60, false), 30);
    EXPECT_EQ(KRVNMediaController::VolumeValue(std::nanf(""), 100, false), 0);
}

} // namespace
