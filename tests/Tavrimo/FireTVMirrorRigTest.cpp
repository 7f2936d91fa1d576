// The program as a user runs it, mirroring an X display to a Fire TV in a network namespace
// of its own. The Fire TV is what the program sees of one: a DIAL server (the stick) with our
// receiver application installed but not running, and the receiver's DLNA renderer,
// announced with the receiver's model name. The renderer is a real one: its description is gmediarender's own, with the
// receiver's identity and a URL base that sends every control and event request to the
// gmediarender running beside it, which pulls and plays the stream. gmediarender's own
// sighting, a plain renderer at the same address, stays on the network as well.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/fakes/FakeDialServer.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

constexpr const char* kGmediarenderUuid = "5e2f1a00-7a11-4c0e-9a6b-00000000f1e0";
constexpr const char* kGmediarenderName = "Rig TOSHIBA TV";
constexpr const char* kReceiverUuid = "7d3f1a52-8c41-4b6e-9f0a-3c2b1a0f9e8e";
const std::string kGmediarenderBase = std::string("http://") + NetnsRig::kTvAddress + ":49494/";

// gmediarender's description as the Fire TV's receiver would announce its renderer.
std::string receiverDescription(std::string xml, const std::string& friendlyName)
{
    const auto replace = [&xml](const std::string& element, const std::string& value) {
        xml = std::regex_replace(xml, std::regex("<" + element + ">[^<]*</" + element + ">"),
                                 "<" + element + ">" + value + "</" + element + ">");
    };
    replace("friendlyName", friendlyName);
    replace("modelName", "KorvaneTV FireTV DLNA DMR");
    replace("manufacturer", "Korvane");
    replace("UDN", std::string("uuid:") + kReceiverUuid);
    return std::regex_replace(xml, std::regex("</specVersion>"), "</specVersion>\n<URLBase>" + kGmediarenderBase + "</URLBase>");
}

// The fake Fire TV's servers, made on a thread inside the television's namespace (their
// sockets stay there when the thread ends).
struct FakeFireTV {
    std::unique_ptr<FakeDialServer> dial;
    std::unique_ptr<FakeUPnPDevice> renderer;
    std::unique_ptr<FakeSsdpResponder> ssdp;

    std::string start(const NetnsRig& rig, const std::string& gmediarenderDescription)
    {
        std::string error;
        std::thread([&] {
            if (!rig.enterTv()) {
                error = "cannot enter the television's namespace";
                return;
            }
            dial = std::make_unique<FakeDialServer>(FakeDialServer::Identity{}, NetnsRig::kTvAddress);
            // Installed, not running: the program launches it.
            dial->setAppState(FakeDialServer::AppState::Stopped);
            renderer = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
            renderer->serve("/description.xml", receiverDescription(gmediarenderDescription, dial->identity().friendlyName),
                            {{"Content-Type", "text/xml"}});
            ssdp = std::make_unique<FakeSsdpResponder>(
                NetnsRig::kTvAddress,
                std::vector<FakeSsdpResponder::Announcement>{
                    {dial->identity().uuid, "urn:dial-multiscreen-org:service:dial:1", dial->descriptionUrl()},
                    {kReceiverUuid, "urn:schemas-upnp-org:device:MediaRenderer:1", renderer->baseUrl() + "/description.xml"}});
            if (!ssdp->ok()) error = "the SSDP responder did not start";
        }).join();
        return error;
    }
};

// The lines of the process from the first one containing `from` on.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& from)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(from) != std::string::npos) return {lines.begin() + static_cast<long>(i), lines.end()};
    return {};
}

std::optional<std::string> firstWith(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return line;
    return std::nullopt;
}

} // namespace

TEST(FireTVMirrorRig, TheProgramMirrorsTheDisplayToAFireTV)
{
    if (const auto reason = NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (const auto reason = XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_GT(rig.startGmediarender(std::string("uuid:") + kGmediarenderUuid, kGmediarenderName), 0)
        << "gmediarender did not start";
    const ChildResult description = runChild({"/usr/bin/curl", "-sf", "--max-time", "5", kGmediarenderBase + "description.xml"});
    ASSERT_EQ(description.status, 0) << "gmediarender's description could not be read";
    ASSERT_NE(description.output.find(kGmediarenderUuid), std::string::npos) << description.output;
    FakeFireTV tv;
    ASSERT_EQ(tv.start(rig, description.output), "");

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t program = startMirroring(TAV_PROGRAM, display.displayName(), "FireTV");
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    // The stick and its receiver's renderer become one "FireTV", the only device the
    // program mirrors to; gmediarender's own sighting is another TV.
    const std::string name = tv.dial->identity().friendlyName;
    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"" + name + "\" \\(FireTV\\)"), 30s))
        << "the Fire TV was not found";
    EXPECT_GT(tv.ssdp->searchesSeen(), 0u);
    {
        const auto lines = linesOf(log, program);
        // The last refresh of the supported list before the session started.
        size_t refresh = 0;
        for (size_t i = 0; i < lines.size() && lines[i].find("Mirroring to \"") == std::string::npos; ++i)
            if (lines[i].find("Refresh the supported devices list") != std::string::npos) refresh = i;
        std::vector<std::string> added;
        std::optional<std::string> count;
        for (size_t i = refresh; i < lines.size() && !count; ++i) {
            if (lines[i].find("Add a supported device") != std::string::npos) added.push_back(lines[i]);
            if (lines[i].find("supported devices available after the list refresh") != std::string::npos &&
                lines[i].find("other supported") == std::string::npos)
                count = lines[i];
        }
        ASSERT_TRUE(count);
        EXPECT_NE(count->find("] 1 supported devices available"), std::string::npos) << *count;
        ASSERT_EQ(added.size(), 1u);
        EXPECT_NE(added[0].find("Add a supported device \"" + name + "\": host \"10.99.0.2\", alias \"FireTV\""),
                  std::string::npos)
            << added[0];
    }
    // gmediarender's own sighting at the same address is listed apart, as another TV.
    EXPECT_TRUE(waitForLine(log, program,
                            std::regex(std::string("Add a other supported alias device \"") + kGmediarenderName +
                                       "\": host \"10\\.99\\.0\\.2\", alias \"ToshibaTV\""),
                            15s))
        << "gmediarender's own sighting is not listed";

    // The receiver is launched over DIAL, once, before the session starts.
    ASSERT_TRUE(waitForLine(log, program, std::regex("The receiver application is ready, start mirroring"), 30s))
        << "the receiver was not launched";
    EXPECT_EQ(tv.dial->countRequests("POST", tv.dial->appPath()), 1u);
    EXPECT_EQ(tv.dial->appState(), FakeDialServer::AppState::Running);

    // The renderer behind the receiver's description gets the mirror stream and plays it.
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} metadata:.*DIDL-Lite"), 30s))
        << "no SetAVTransportURI with DIDL-Lite for the mirror stream";
    ASSERT_TRUE(waitForLine(log, program, std::regex("performAction Play$"), 20s)) << "no Play";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the Fire TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the Fire TV never pulled the stream";
    EXPECT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from [A-Za-z]+ to Mirroring"), 1s))
        << "the engine never reached Mirroring";
    // Its position advances.
    EXPECT_TRUE(waitForLine(log, program, std::regex("Received trackPosition update # 5 with the value of ([2-9]|[1-9][0-9])\\."), 20s));
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";

    // Quitting stops the Fire TV. Its stop report does not end stream generation (a Fire
    // TV is fed for a while after it stopped); the end comes with the program's end.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    const auto afterQuit = linesFrom(linesOf(log, program), "Received signal 15, quitting");
    const auto stopRequest = firstWith(afterQuit, "Stop mirroring to " + name);
    const auto stopped = firstWith(afterQuit, "Transport state has changed to KRVNDeviceTransportStateStopped");
    const auto delayed = firstWith(afterQuit, "] stopStreamGenerationWithPossibleDelay");
    std::optional<std::string> ended;
    for (const auto& line : afterQuit)
        if (!ended && line.ends_with("] stopStreamGeneration")) ended = line;
    ASSERT_TRUE(stopRequest && stopped && delayed && ended)
        << "stop request, the TV's stop, the delayed stop and the end of stream generation expected";
    EXPECT_TRUE(firstWith(afterQuit, "Stop SUCCESS"));
    EXPECT_GE(timeOf(*delayed), timeOf(*stopped));
    // A Fire TV is still fed after its stop report: the end comes with the quit's bound
    // (3 s after the request), well before the Fire TV's own 4 s delay would end it, and
    // never later than the stop's fallback for these TVs (10 s).
    EXPECT_GT(timeOf(*ended) - timeOf(*stopRequest), 2.9) << *stopRequest << "\n" << *ended;
    EXPECT_LT(timeOf(*ended) - timeOf(*stopRequest), 10.0) << *stopRequest << "\n" << *ended;
    EXPECT_TRUE(firstWith(afterQuit, "] Tavrimo quit"));
}
