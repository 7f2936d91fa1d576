// The program as a user runs it, mirroring an X display to a fake Cast receiver in a
// network namespace of its own, found over Bonjour through the avahi-daemons of the rig:
// the fake joins our receiver application, takes the LOAD, pulls the framed CMAF stream
// from the program's server, drops the connection once and opens it again, and the
// fragments of both pulls decode; a DLNA renderer (gmediarender) that appears and leaves
// meanwhile does not end the session; Ctrl-C stops the receiver. A Cast device that names
// itself in bytes that are not UTF-8 is listed and mirrored to like any other.
#include "KRVNDLNA/server/KRVNCMAFResponse.h"
#include "platform/JsonText.h"

#include "tests/Tavrimo/ProgramLog.h"
#include "tests/fakes/FakeCastReceiver.h"
#include "tests/fakes/FakeCastReceiverApp.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/rig/AvahiDaemon.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

constexpr const char* kName = "Fake Cast";
constexpr uint8_t kScramblingByte = KRVNCMAFResponse::kDefaultScramblingByte; // the setting is left alone
// The player pulls the stream, drops the connection and pulls it again at once.
constexpr int kFirstPullSeconds = 8;
constexpr int kSecondPullSeconds = 10;
constexpr const char* kRendererName = "Rig TOSHIBA TV";
constexpr const char* kRendererUuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-00000000c4a5";

std::string castDescription()
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
           "  <device>\n"
           "    <deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>\n"
           "    <friendlyName>" + std::string(kName) + "</friendlyName>\n"
           "    <manufacturer>Google Inc.</manufacturer>\n"
           "    <modelName>Chromecast</modelName>\n"
           "    <UDN>uuid:3c1e0f5a-7b2d-4e9a-8c6f-0a1b2c3d4e5f</UDN>\n"
           "  </device>\n</root>\n";
}

// The fragments of a framed CMAF body: each frame unscrambled, its 40-byte header
// ("KORV", length, four 64-bit values) taken off. Empty when the body is not such frames.
// `flags`, when given, gets each frame's flags.
std::string fragmentsOf(const std::string& body, size_t* frames, std::vector<int64_t>* flags = nullptr)
{
    std::string plain(body);
    for (auto& c : plain) c = static_cast<char>(static_cast<uint8_t>(c) ^ kScramblingByte);
    std::string fragments;
    size_t at = 0;
    *frames = 0;
    while (at + 40 <= plain.size()) {
        if (plain.compare(at, 4, "KORV") != 0) return {};
        uint32_t length = 0;
        std::memcpy(&length, plain.data() + at + 4, 4); // little-endian, as this machine
        if (at + 40 + length > plain.size()) break; // the last frame, cut by the pull's end
        if (flags) {
            int64_t value = 0;
            std::memcpy(&value, plain.data() + at + 32, 8);
            flags->push_back(value);
        }
        fragments.append(plain, at + 40, length);
        at += 40 + length;
        ++*frames;
    }
    return fragments;
}

// The program's log lines about Cast, for a failure's message.
std::string castLines(const std::filesystem::path& log, pid_t program)
{
    std::string out;
    for (const auto& line : linesOf(log, program)) {
        if (std::regex_search(line, std::regex("Cast|Chromecast|OCDevice|Mirroring to|ERROR"))) out += line + "\n";
    }
    return out;
}

// The fake Cast device of a test, made on a thread inside the television's namespace: its
// Cast service on 8009 with our receiver application, whose player hands the URL of the
// first LOAD to `startPuller` (there, in the namespace), and its description on 8008.
class FakeCastDevice {
public:
    FakeCastDevice(NetnsRig& rig, const TestPki& pki, const std::string& descriptionText,
                   std::function<pid_t(const std::string& url)> startPuller)
    {
        std::thread([&] {
            if (!rig.enterTv()) return;
            FakeCastReceiver::Options options;
            options.bindAddress = NetnsRig::kTvAddress;
            options.port = 8009;
            options.certificateFile = pki.path("rogue.pem");
            options.keyFile = pki.path("rogue.key");
            receiver = std::make_unique<FakeCastReceiver>(options);
            FakeCastReceiverApp::Options player;
            player.appId = TAV_CAST_APP_ID;
            player.onLoad = [this, startPuller](const std::string& url) {
                if (puller_.load() <= 0) puller_ = startPuller(url);
            };
            app = std::make_unique<FakeCastReceiverApp>(*receiver, player);
            description = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress, 8008);
            description->serve("/ssdp/device-desc.xml", descriptionText, {{"Content-Type", "text/xml"}});
        }).join();
    }
    ~FakeCastDevice()
    {
        app.reset();
        receiver.reset();
        description.reset();
    }
    bool receiverStarted() const { return receiver && receiver->ok(); }
    bool describing() const { return description && description->listening(); }
    pid_t puller() const { return puller_.load(); }
    // Waits until the player started pulling; its pid, or -1.
    pid_t waitForPuller(std::chrono::steady_clock::time_point until) const
    {
        while (puller_.load() <= 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return puller_.load();
    }
    bool loaded(std::chrono::milliseconds limit) const
    {
        return receiver->waitFor(
            [](const std::vector<FakeCastReceiver::Frame>& frames) {
                return std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return frame.type() == "LOAD"; });
            },
            limit);
    }

    std::unique_ptr<FakeCastReceiver> receiver;
    std::unique_ptr<FakeCastReceiverApp> app;
    std::unique_ptr<FakeUPnPDevice> description;

private:
    std::atomic<pid_t> puller_{-1};
};

// The rig of a Cast test: an X display, the network namespaces with an avahi-daemon on
// each side, and certificates for the fake device.
class CastMirrorRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        display = std::make_unique<XvfbServer>(1280, 720);
        ASSERT_TRUE(display->ok()) << display->error();
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        tvAvahi = std::make_unique<AvahiDaemon>(*rig, AvahiDaemon::Side::Tv);
        ASSERT_TRUE(tvAvahi->ok()) << tvAvahi->error();
        appAvahi = std::make_unique<AvahiDaemon>(*rig, AvahiDaemon::Side::App);
        ASSERT_TRUE(appAvahi->ok()) << appAvahi->error();
        ASSERT_TRUE(pki.ok);
    }
    // Publishes the Cast service under that name, over the television's avahi-daemon.
    bool publish(const std::string& name)
    {
        return rig->startInTv({"avahi-publish", "-s", name, "_googlecast._tcp", "8009"}, "publish.log",
                              {tvAvahi->busVariable()}) > 0;
    }
    // Starts `tavrimo --mirror=<tv>` on the display, finding Cast devices over the
    // application's avahi-daemon.
    pid_t startProgram(const std::string& tv)
    {
        return startMirroring(tavtest::besideExecutable(TAV_PROGRAM), display->displayName(), tv,
                              {{"DBUS_SYSTEM_BUS_ADDRESS", appAvahi->busAddress()}});
    }

    std::unique_ptr<XvfbServer> display;
    std::unique_ptr<NetnsRig> rig;
    std::unique_ptr<AvahiDaemon> tvAvahi;
    std::unique_ptr<AvahiDaemon> appAvahi;
    TestPki pki;
    const std::filesystem::path log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
};

} // namespace

TEST_F(CastMirrorRig, TheProgramMirrorsTheDisplayToAFakeCastReceiverFoundOverBonjour)
{
    TempDir work("castrig");
    const std::string firstPull = (work / "spiegel-1.bin").string();
    const std::string secondPull = (work / "spiegel-2.bin").string();

    // The player pulls what it is loaded with for a while, drops the connection and opens
    // the same URL again.
    FakeCastDevice cast(*rig, pki, castDescription(), [&](const std::string& url) {
        ChildOptions child;
        child.output = ChildStream::null();
        child.errors = ChildStream::null();
        const auto pull = [&url](int seconds, const std::string& file) {
            return "/usr/bin/curl -s -N --max-time " + std::to_string(seconds) + " -o " + file + " '" + url + "'";
        };
        return spawnChild({"/bin/sh", "-c", pull(kFirstPullSeconds, firstPull) + "; " +
                                                 pull(kSecondPullSeconds, secondPull)},
                          child);
    });
    ASSERT_TRUE(cast.receiverStarted()) << "the fake Cast service did not start";
    ASSERT_TRUE(cast.describing()) << "the fake description server did not start";
    FakeCastReceiver& receiver = *cast.receiver;
    ASSERT_TRUE(publish(kName));

    const pid_t program = startProgram(kName);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"Fake Cast\" \\(CAST\\)"), 45s))
        << "the Cast device was not found\n" << castLines(log, program);
    // Our receiver application is launched and joined, and the mirror stream loaded.
    ASSERT_TRUE(cast.loaded(30s)) << "no LOAD\n" << castLines(log, program);
    const auto frames = receiver.frames();
    const auto launch = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.type() == "LAUNCH"; });
    ASSERT_NE(launch, frames.end());
    EXPECT_EQ(launch->json()["appId"], TAV_CAST_APP_ID);
    const auto load = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.type() == "LOAD"; });
    const auto media = load->json()["media"];
    EXPECT_TRUE(std::regex_match(media.value("contentId", ""),
                                 std::regex("http://10\\.99\\.0\\.1:[0-9]+/spiegel\\?alias=CAST&chunked=true")))
        << media.dump();
    EXPECT_EQ(media["contentType"], "video/mp4");
    EXPECT_EQ(media["streamType"], 2);

    // The player pulls the stream. Meanwhile a DLNA renderer appears on the network and
    // leaves again: the program sees the list of devices change, and the session goes on.
    const auto pullLimit =
        std::chrono::steady_clock::now() + std::chrono::seconds(kFirstPullSeconds + kSecondPullSeconds + 20);
    const pid_t puller = cast.waitForPuller(pullLimit);
    ASSERT_GT(puller, 0) << "the player never started pulling";
    const std::regex refresh("The number of detected devices changed");
    const size_t refreshesBefore = countLines(log, program, refresh);
    // Another television (of its own address), so that it is no second face of the Cast device.
    ASSERT_TRUE(rig->addSecondTv()) << rig->error();
    const pid_t renderer = rig->startGmediarender(kRendererUuid, kRendererName, "fakesink sync=true", true);
    ASSERT_GT(renderer, 0) << "gmediarender did not start";
    EXPECT_TRUE(waitForText(log, program, "\"" + std::string(kRendererName) + "\"", 20s))
        << "the renderer was not found\n" << castLines(log, program);
    // The count of list changes once it differs from `seen`, or after 20 s.
    const auto refreshesAfter = [&](size_t seen) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (countLines(log, program, refresh) == seen && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(100ms);
        return countLines(log, program, refresh);
    };
    // The list's change is logged after the renderer's first lines, on a busy machine a
    // moment later.
    const size_t refreshesWithRenderer = refreshesAfter(refreshesBefore);
    EXPECT_GT(refreshesWithRenderer, refreshesBefore) << "the device list did not change";
    std::this_thread::sleep_for(2s);
    rig->stop(renderer, SIGTERM);
    EXPECT_GT(refreshesAfter(refreshesWithRenderer), refreshesWithRenderer) << "the renderer's departure was not seen";
    EXPECT_EQ(countLines(log, program, std::regex("Target device has been lost")), 0u) << castLines(log, program);

    // Both pulls end; each starts with the initialisation segment and a key frame and decodes,
    // the second (after the drop) for about as long as it pulled.
    int status = 0;
    while (::waitpid(puller, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < pullLimit)
        std::this_thread::sleep_for(100ms);
    const std::vector<std::pair<std::string, int>> pulls = {{firstPull, kFirstPullSeconds},
                                                            {secondPull, kSecondPullSeconds}};
    for (const auto& [file, seconds] : pulls) {
        SCOPED_TRACE(file);
        size_t frameCount = 0;
        std::vector<int64_t> flags;
        const std::string fragments = fragmentsOf(readFile(file), &frameCount, &flags);
        ASSERT_GT(frameCount, 10u) << "pulled " << readFile(file).size() << " bytes";
        EXPECT_EQ(flags[0], 4) << "the initialisation segment first";
        EXPECT_EQ(flags[1] & 1, 1) << "then a fragment that starts with a key frame";
        const std::string fragmentFile = file + ".mp4";
        writeFile(fragmentFile, fragments);
        const ChildResult decode =
            runChild({"/bin/sh", "-c", "/usr/bin/ffmpeg -nostdin -v error -i " + fragmentFile + " -f null - 2>&1"});
        EXPECT_EQ(decode.status, 0);
        EXPECT_EQ(decode.output, "");
        const ChildResult probe = runChild({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                            "default=noprint_wrappers=1:nokey=1", fragmentFile});
        ASSERT_EQ(probe.status, 0) << probe.output;
        EXPECT_GE(std::stod(probe.output), seconds - 3.0) << "decoded duration " << probe.output;
    }
    EXPECT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from [A-Za-z]+ to Mirroring"), 1s))
        << "the engine never reached Mirroring";
    EXPECT_EQ(countLines(log, program, std::regex("state has changed from Mirroring")), 0u) << castLines(log, program);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";

    // Ctrl-C: our receiver application is told to stop, and the media is stopped, within the
    // program's stop bound.
    const auto stopped = [](const std::vector<FakeCastReceiver::Frame>& frames) {
        const bool appStop = std::any_of(frames.begin(), frames.end(), [](const auto& f) {
            return f.type() == "APP_UPDATE" && f.json().value("stop", 0) == 1;
        });
        const bool mediaStop = std::any_of(frames.begin(), frames.end(), [](const auto& f) {
            return f.ns == "urn:x-cast:com.google.cast.media" && f.type() == "STOP";
        });
        return appStop && mediaStop;
    };
    ASSERT_FALSE(stopped(receiver.frames()));
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(program, SIGINT);
    EXPECT_TRUE(receiver.waitFor(stopped, 3500ms)) << "no APP_UPDATE stop and media STOP";
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 3500ms);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
}

// A Cast device that names and identifies itself in Latin-1 bytes, not UTF-8, found over
// Bonjour: the program lists it (the command line picks it by those very bytes), logs its
// description, keeps the record of its certificate under its identifier, mirrors to it and
// runs on.
TEST_F(CastMirrorRig, ADeviceNamedInBytesThatAreNotUTF8IsListedAndTheProgramRunsOn)
{
    TempDir work("castlatin1");
    const std::string pulled = (work / "spiegel.bin").string();
    const std::string name = "Caf\xE9 du Salon";                               // "é" in Latin-1
    const std::string identifier = "5e9a\xE9\xE8-7b2d-4e9a-8c6f-0a1b2c3d4e5f"; // "éè" in Latin-1
    const std::string mended = "5e9a\xEF\xBF\xBD\xEF\xBF\xBD-7b2d-4e9a-8c6f-0a1b2c3d4e5f";
    const std::string description = "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
                                    "  <device>\n"
                                    "    <deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>\n"
                                    "    <friendlyName>" + name + "</friendlyName>\n"
                                    "    <manufacturer>Google Inc.</manufacturer>\n"
                                    "    <modelName>Chromecast</modelName>\n"
                                    "    <UDN>uuid:" + identifier + "</UDN>\n"
                                    "  </device>\n</root>\n";
    FakeCastDevice cast(*rig, pki, description, [&](const std::string& url) {
        ChildOptions child;
        child.output = ChildStream::null();
        child.errors = ChildStream::null();
        return spawnChild({"/usr/bin/curl", "-s", "-N", "--max-time", "10", "-o", pulled, url}, child);
    });
    ASSERT_TRUE(cast.receiverStarted()) << "the fake Cast service did not start";
    ASSERT_TRUE(cast.describing()) << "the fake description server did not start";
    ASSERT_TRUE(publish("Salon"));

    const pid_t program = startProgram(name);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    // Listed, and chosen by its name as the description spells it.
    ASSERT_TRUE(waitForText(log, program, "Mirroring to \"" + name + "\" (CAST)", 45s))
        << "the Cast device was not listed\n" << castLines(log, program);
    // Its description logged with the bytes that are not UTF-8 replaced.
    EXPECT_TRUE(waitForText(log, program, "Caf\xEF\xBF\xBD du Salon", 1s)) << castLines(log, program);
    // The receiver application plays what the program serves.
    ASSERT_TRUE(cast.loaded(30s)) << "no LOAD\n" << castLines(log, program);
    const auto pullLimit = std::chrono::steady_clock::now() + 30s;
    const pid_t puller = cast.waitForPuller(pullLimit);
    ASSERT_GT(puller, 0) << "the player never started pulling";
    int status = 0;
    while (::waitpid(puller, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < pullLimit)
        std::this_thread::sleep_for(100ms);
    size_t frames = 0;
    EXPECT_GT(fragmentsOf(readFile(pulled), &frames).size(), 0u);
    EXPECT_GT(frames, 10u);

    // The record of its certificate is kept under its identifier, as the settings file can hold it.
    const auto certificates = testHome() / "config" / "KorvaneTV" / "CastDeviceCertificates.json";
    const auto records = nlohmann::json::parse(readFile(certificates), nullptr, false);
    ASSERT_TRUE(records.is_object()) << readFile(certificates);
    EXPECT_TRUE(records.contains(mended)) << platform::JsonText::dump(records);

    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";
    EXPECT_EQ(countLines(log, program, std::regex("state has changed from Mirroring")), 0u) << castLines(log, program);
    ::kill(program, SIGINT);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
}
