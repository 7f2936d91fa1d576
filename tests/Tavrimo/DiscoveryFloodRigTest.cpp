// The program as a user runs it, with the open-files limit a desktop session gives it,
// mirroring an X display to a real DLNA renderer (gmediarender) in a network namespace,
// while a stranger on the same link floods it with SSDP announcements: first of devices whose
// description lies on a host that takes connections and never answers them, then, thousands a
// second, of ever new renderers that answer at once. The program lives, its threads and
// descriptors stay few, its device list stops at its bound, its memory and its log stay
// small, and the session goes on. A real TV that comes after such a host is listed and
// mirrored, and one whose description server is not up yet when it announces itself is
// listed once it is, without announcing again. A TV whose renderer comes with five other
// root devices of its host, slow to describe, is listed all the same, whether they announce
// themselves or answer the program's search. The mirrored TV that loses its power and comes
// back at another address (its old address left behind or gone with it; saying goodbye from
// there first, or not; its server there still starting) is listed there within a few seconds
// and the session goes on to it; while a mirrored TV slow to describe itself, or erring, whose
// identity another host claims, keeps its session, and the other host is neither listed nor
// asked anything. A TV that moved while the program was closed is found where it answers when
// the program starts again.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tavtest::countLines;
using tavtest::linesOf;
using tavtest::timeOf;
using tavtest::NetnsRig;
using tavtest::waitForExit;
using tavtest::waitForLine;

namespace {

constexpr const char* kTvUuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-00000000f100";
constexpr const char* kTvName = "Rig TOSHIBA TV";
// The root devices the program keeps of one host.
constexpr size_t kRootDevicesPerHost = 16;
const std::string kFixtures = tavtest::besideExecutable(TAV_UPNP_FIXTURES);

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when the process is gone.
long statusFigure(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

long openDescriptors(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? -1 : count;
}

// Bytes the TV has acknowledged on its connections to the stream server's port.
long long bytesTakenByTheTv(const std::string& port)
{
    const ChildResult ss = runChild({NetnsRig::toolPath("ss"), "-Htin", "state", "established", "( sport = :" + port +
                                                                                                      " )"});
    long long total = 0;
    static const std::regex acked("bytes_acked:([0-9]+)");
    for (std::sregex_iterator it(ss.output.begin(), ss.output.end(), acked), end; it != end; ++it)
        total += std::stoll((*it)[1]);
    return total;
}

uintmax_t sizeOf(const std::filesystem::path& file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// SSDP announcements multicast from the second television's address at a steady rate, each
// made by `datagram` from its number, on a thread inside that namespace.
class AnnouncementFlood {
public:
    using Datagram = std::function<std::string(size_t)>;

    AnnouncementFlood(const NetnsRig& rig, int perSecond, Datagram datagram)
    {
        thread_ = std::thread([this, &rig, perSecond, datagram = std::move(datagram)] {
            if (!rig.enterSecondTv()) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            in_addr from{};
            ::inet_pton(AF_INET, NetnsRig::kSecondTvAddress, &from);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(1900);
            ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
            // Sent in bursts every 10 ms, as many as the rate asks for by then.
            const auto start = std::chrono::steady_clock::now();
            while (!stop_) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                for (const auto due = static_cast<size_t>(elapsed * perSecond); sent_ < due; ++sent_) {
                    const std::string text = datagram(sent_);
                    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
                }
                std::this_thread::sleep_for(10ms);
            }
            ::close(fd);
        });
    }
    ~AnnouncementFlood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

std::string announcement(const std::string& uuid, const std::string& location)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
           "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nSERVER: Linux/6.1 UPnP/1.0 flood/1.0\r\nUSN: uuid:" + uuid +
           "::upnp:rootdevice\r\n\r\n";
}

std::string floodUuid(const char* kind, size_t number)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012zu", kind, number);
    return text;
}

// gmediarender's description under another name and UDN.
std::string rendererDescription(const std::string& name, const std::string& udn)
{
    std::string xml = tavtest::readFile(kFixtures + "/description/gmediarender.xml");
    const auto replace = [&xml](const std::string& element, const std::string& value) {
        const size_t start = xml.find("<" + element + ">") + element.size() + 2;
        xml.replace(start, xml.find("</" + element + ">") - start, value);
    };
    replace("friendlyName", name);
    replace("UDN", udn);
    return xml;
}

// The description of the n-th flood renderer: gmediarender's, under a name of its own that
// the capabilities list files under a DLNA family (so that it is listed).
std::string floodDescription(size_t number)
{
    return rendererDescription("Flood TOSHIBA TV " + std::to_string(number), "uuid:" + floodUuid("f100d000", number));
}

// Sends datagrams to the SSDP group from a television's address (the first one's, or the
// second's), each twice (as devices do, for a datagram may be lost).
void announceFromTv(const NetnsRig& rig, const std::vector<std::string>& texts, bool fromSecondTv = false)
{
    std::thread([&] {
        if (!(fromSecondTv ? rig.enterSecondTv() : rig.enterTv())) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr from{};
        ::inet_pton(AF_INET, fromSecondTv ? NetnsRig::kSecondTvAddress : NetnsRig::kTvAddress, &from);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        for (const std::string& text : texts) {
            for (int copy = 0; copy < 2; ++copy)
                ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        }
        ::close(fd);
    }).join();
}

void announceFromTv(const NetnsRig& rig, const std::string& text)
{
    announceFromTv(rig, std::vector<std::string>{text});
}

// A goodbye for the root device whose UDN is the given one.
std::string goodbye(const std::string& udn)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: " +
           udn + "::upnp:rootdevice\r\n\r\n";
}

// Bytes the peer at that address has acknowledged on its connections to the stream server's port.
long long bytesTakenBy(const std::string& port, const std::string& address)
{
    const ChildResult ss = runChild({NetnsRig::toolPath("ss"), "-Htin", "state", "established",
                                     "( sport = :" + port + " and dst " + address + " )"});
    long long total = 0;
    static const std::regex acked("bytes_acked:([0-9]+)");
    for (std::sregex_iterator it(ss.output.begin(), ss.output.end(), acked), end; it != end; ++it)
        total += std::stoll((*it)[1]);
    return total;
}

// A root device of the kind a television has beside its renderer (a remote-control receiver,
// a screen-sharing root), with three services.
std::string otherRootDescription(size_t number)
{
    const std::string n = std::to_string(number);
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:RemoteUIServerDevice:1"
           "</deviceType><friendlyName>Rig TV root " + n + "</friendlyName><manufacturer>Rig</manufacturer><modelName>"
           "Root</modelName><UDN>uuid:" + floodUuid("0be70000", number) + "</UDN><serviceList>" +
           [&] {
               std::string services;
               for (const char* id : {"a", "b", "c"})
                   services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + id +
                               ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + id + "</serviceId><SCPDURL>/other/" +
                               n + "/" + id + ".xml</SCPDURL><controlURL>/other/" + n + "/" + id +
                               "/control</controlURL><eventSubURL>/other/" + n + "/" + id + "/event</eventSubURL></service>";
               return services;
           }() +
           "</serviceList></device></root>";
}

class DiscoveryFloodRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        // The program starts with its default settings, whatever a case before this one in
        // the same process left there (the TVs it remembers, at addresses and ports gone now).
        std::error_code error;
        std::filesystem::remove_all(tavtest::testHome() / "config" / "KorvaneTV", error);
        display = std::make_unique<tavtest::XvfbServer>(1280, 720);
        ASSERT_TRUE(display->ok()) << display->error();
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ASSERT_TRUE(rig->addSecondTv()) << rig->error();
    }
    void TearDown() override
    {
        // The servers made inside the televisions' namespaces go before them.
        responder.reset();
        descriptions.reset();
        lateTv.reset();
        slowTv.reset();
        if (tarpit >= 0) ::close(tarpit);
    }

    // The first television's description server with five root devices besides its renderer
    // (gmediarender's description under the name and uuid), each description and each
    // service description answered in 0.3 s: "/other/<n>/description.xml" for n from 0 to 4,
    // and "/renderer/description.xml".
    bool startSlowTv(const std::string& name, const std::string& uuid)
    {
        std::thread([&] {
            if (rig->enterTv()) slowTv = std::make_unique<tavtest::FakeUPnPDevice>(NetnsRig::kTvAddress);
        }).join();
        if (!slowTv || !slowTv->listening()) return false;
        const std::string renderer = rendererDescription(name, "uuid:" + uuid);
        const std::map<std::string, std::string> scpds = {
            {"/upnp/rendertransportSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-avtransport.xml")},
            {"/upnp/renderconnmgrSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-connectionmanager.xml")},
            {"/upnp/rendercontrolSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml")}};
        const std::string minimal = tavtest::readFile(kFixtures + "/scpd/minimal.xml");
        slowTv->setHandler([renderer, scpds, minimal](const tavtest::FakeUPnPDevice::Request& request) {
            std::this_thread::sleep_for(300ms); // the television's own pace
            tavtest::FakeUPnPDevice::Answer answer;
            answer.headers = {{"Content-Type", "text/xml"}};
            std::smatch number;
            if (request.path == "/renderer/description.xml") {
                answer.body = renderer;
            } else if (const auto scpd = scpds.find(request.path); scpd != scpds.end()) {
                answer.body = scpd->second;
            } else if (std::regex_match(request.path, number, std::regex("/other/([0-9]+)/description\\.xml"))) {
                answer.body = otherRootDescription(std::stoul(number[1]));
            } else if (std::regex_match(request.path, std::regex("/other/[0-9]+/[abc]\\.xml"))) {
                answer.body = minimal;
            } else {
                answer.status = 404;
                answer.headers.clear();
            }
            return answer;
        });
        return true;
    }
    // Where the slow television describes its n-th other root, and its renderer.
    std::string slowRootLocation(size_t number) const
    {
        return slowTv->baseUrl() + "/other/" + std::to_string(number) + "/description.xml";
    }
    std::string slowRendererLocation() const { return slowTv->baseUrl() + "/renderer/description.xml"; }

    // A listener on the second television's address that never accepts: connections wait
    // in its backlog (and, once that is full, get no answer at all). Its port, 0 on failure.
    uint16_t startTarpit()
    {
        uint16_t port = 0;
        std::thread([&] {
            if (!rig->enterSecondTv()) return;
            tarpit = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            ::inet_pton(AF_INET, NetnsRig::kSecondTvAddress, &address.sin_addr);
            socklen_t length = sizeof address;
            if (::bind(tarpit, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(tarpit, 8) != 0 ||
                ::getsockname(tarpit, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                return;
            port = ntohs(address.sin_port);
        }).join();
        return port;
    }

    // A description server with gmediarender's service descriptions, on the second
    // television's address (or the first's).
    static std::unique_ptr<tavtest::FakeUPnPDevice> startDescriptionServer(const NetnsRig& rig, bool onFirstTv = false)
    {
        std::unique_ptr<tavtest::FakeUPnPDevice> server;
        std::thread([&] {
            if (!(onFirstTv ? rig.enterTv() : rig.enterSecondTv())) return;
            server = std::make_unique<tavtest::FakeUPnPDevice>(onFirstTv ? NetnsRig::kTvAddress
                                                                         : NetnsRig::kSecondTvAddress);
        }).join();
        if (!server || !server->listening()) return nullptr;
        server->keepConnections();
        const std::vector<std::pair<std::string, std::string>> xml = {{"Content-Type", "text/xml"}};
        server->serve("/upnp/rendertransportSCPD.xml", tavtest::readFile(kFixtures + "/scpd/gmediarender-avtransport.xml"),
                      xml);
        server->serve("/upnp/renderconnmgrSCPD.xml",
                      tavtest::readFile(kFixtures + "/scpd/gmediarender-connectionmanager.xml"), xml);
        server->serve("/upnp/rendercontrolSCPD.xml",
                      tavtest::readFile(kFixtures + "/scpd/gmediarender-renderingcontrol.xml"), xml);
        return server;
    }

    // Renderers' descriptions on the second television's address: any path
    // "/flood/<n>/description.xml" is the n-th flood renderer, and the service descriptions
    // are gmediarender's.
    bool startDescriptions()
    {
        descriptions = startDescriptionServer(*rig);
        if (!descriptions) return false;
        descriptions->setHandler([](const tavtest::FakeUPnPDevice::Request& request) {
            tavtest::FakeUPnPDevice::Answer answer;
            std::smatch number;
            if (std::regex_match(request.path, number, std::regex("/flood/([0-9]+)/description\\.xml"))) {
                answer.headers = {{"Content-Type", "text/xml"}};
                answer.body = floodDescription(std::stoul(number[1]));
            } else {
                answer.status = 404;
            }
            return answer;
        });
        return true;
    }

    // `tavrimo --mirror=<the TV>` with the soft limit of open files a desktop session gives
    // its programs, standard output and error to a file.
    pid_t startProgram(const std::filesystem::path& output, const std::string& tv = kTvName)
    {
        ChildOptions options;
        options.environment = {{"DISPLAY", display->displayName()}};
        options.output = ChildStream::file(output.string());
        options.errors = ChildStream::file(output.string());
        return spawnChild({NetnsRig::toolPath("prlimit"), "--nofile=1024:", "--",
                           tavtest::besideExecutable(TAV_PROGRAM), "--mirror=" + tv},
                          options);
    }

    // Samples the program's threads and descriptors until the time is up or it ends; false
    // when it ended.
    bool watch(pid_t program, std::chrono::seconds duration, long& threads, long& descriptors)
    {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            const long nowThreads = statusFigure(program, "Threads");
            const long nowDescriptors = openDescriptors(program);
            if (nowThreads < 0 || nowDescriptors < 0 || ::waitpid(program, nullptr, WNOHANG) != 0) return false;
            threads = std::max(threads, nowThreads);
            descriptors = std::max(descriptors, nowDescriptors);
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Whether the TV (the one at that address, when one is given) takes stream data over the
    // next seconds.
    bool tvTakesTheStream(const std::string& port, const std::string& address = {})
    {
        const auto taken = [&] { return address.empty() ? bytesTakenByTheTv(port) : bytesTakenBy(port, address); };
        const long long before = taken();
        std::this_thread::sleep_for(3s);
        const long long after = taken();
        std::printf("the TV took %lld bytes in 3 s\n", after - before);
        return after - before > 20'000;
    }

    std::unique_ptr<tavtest::XvfbServer> display;
    std::unique_ptr<NetnsRig> rig;
    std::unique_ptr<tavtest::FakeUPnPDevice> descriptions;
    std::unique_ptr<tavtest::FakeUPnPDevice> lateTv;
    std::unique_ptr<tavtest::FakeUPnPDevice> slowTv;
    std::unique_ptr<tavtest::FakeSsdpResponder> responder;
    int tarpit = -1;
    const std::filesystem::path log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
};

} // namespace

TEST_F(DiscoveryFloodRig, FloodsOfAnnouncementsLeaveTheProgramAndTheSessionAlone)
{
    ASSERT_GT(rig->startGmediarender(kTvUuid, kTvName), 0) << "gmediarender did not start";
    const uint16_t tarpitPort = startTarpit();
    ASSERT_NE(tarpitPort, 0) << "no tarpit";
    ASSERT_TRUE(startDescriptions()) << "no description server";
    tavtest::TempDir work("flood-rig");
    const auto output = work / "output.txt";

    const pid_t program = startProgram(output);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    const auto setURI =
        waitForLine(log, program, std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} "), 45s);
    ASSERT_TRUE(setURI) << "the session did not start";
    const std::string port = std::regex_replace(*setURI, std::regex(".*10\\.99\\.0\\.1:([0-9]+)/mirror/.*"), "$1");
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the TV never reported playing";
    ASSERT_TRUE(tvTakesTheStream(port)) << "the TV does not take the stream";

    // 15 s of announcements, 100 a second, each of a new device described on the tarpit.
    long threads = 0, descriptors = 0;
    {
        const std::string location = "http://" + std::string(NetnsRig::kSecondTvAddress) + ":" +
                                     std::to_string(tarpitPort) + "/description.xml";
        AnnouncementFlood flood(*rig, 100, [&](size_t n) { return announcement(floodUuid("7a4b1700", n), location); });
        ASSERT_TRUE(watch(program, 15s, threads, descriptors))
            << "the program ended during the tarpit's flood, with up to " << threads << " threads and " << descriptors
            << " descriptors";
        flood.stop();
        std::printf("tarpit flood: %zu announcements, at most %ld threads and %ld descriptors\n", flood.sent(), threads,
                    descriptors);
    }
    EXPECT_LT(threads, 150);
    EXPECT_LT(descriptors, 300);
    EXPECT_TRUE(tvTakesTheStream(port)) << "the session did not go on";

    // 20 s of announcements, 5,000 a second, each of a new renderer that answers its
    // description at once.
    const long residentBefore = statusFigure(program, "VmRSS");
    const long long streamBefore = bytesTakenByTheTv(port);
    const uintmax_t logBefore = sizeOf(log);
    const uintmax_t outputBefore = sizeOf(output);
    {
        const std::string base = "http://" + std::string(NetnsRig::kSecondTvAddress) + ":" +
                                 std::to_string(descriptions->port()) + "/flood/";
        AnnouncementFlood flood(*rig, 5000, [&](size_t n) {
            return announcement(floodUuid("f100d000", n), base + std::to_string(n) + "/description.xml");
        });
        long floodThreads = 0, floodDescriptors = 0;
        ASSERT_TRUE(watch(program, 20s, floodThreads, floodDescriptors))
            << "the program ended during the flood, with up to " << floodThreads << " threads and " << floodDescriptors
            << " descriptors";
        flood.stop();
        std::printf("renderer flood: %zu announcements, %zu requests answered, at most %ld threads and %ld "
                    "descriptors\n",
                    flood.sent(), descriptions->requests().size(), floodThreads, floodDescriptors);
    }
    // The memory the flood took is given back (the listed devices' own stays). Meanwhile the
    // session's stream store keeps every byte the TV takes (until it compacts, at 100 MB):
    // what the TV took is not the flood's.
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended after the flood";
    const long residentAfter = statusFigure(program, "VmRSS");
    const long streamKiB = static_cast<long>((bytesTakenByTheTv(port) - streamBefore) / 1024);
    std::printf("resident memory %ld KiB before the flood, %ld KiB after it, while the TV took %ld KiB of the "
                "stream; the log grew by %ju bytes, the output by %ju\n",
                residentBefore, residentAfter, streamKiB, sizeOf(log) - logBefore, sizeOf(output) - outputBefore);
#if !defined(TAV_ADDRESS_SANITIZER)
    EXPECT_LT(residentAfter - residentBefore - streamKiB, 30 * 1024);
#endif
    EXPECT_LT(sizeOf(log) - logBefore, 10u << 20);
    EXPECT_LT(sizeOf(output) - outputBefore, 10u << 20);

    // The flooding host's devices filled its share and stopped there; what the description
    // fetches had no place for was dropped, and told.
    const size_t full = countLines(log, program, std::regex("UPnP devices of 10\\.99\\.0\\.3 are known, as many as one host may have"));
    std::set<std::string> listed;
    for (const auto& line : linesOf(log, program)) {
        std::smatch name;
        if (std::regex_search(line, name, std::regex("Added Media Renderer (Flood TOSHIBA TV [0-9]+) with host")))
            listed.insert(name[1]);
    }
    std::printf("%zu flood renderers listed\n", listed.size());
    EXPECT_LE(listed.size(), kRootDevicesPerHost);
#if defined(TAV_ADDRESS_SANITIZER)
    // The checking build fetches several times slower: the flood may end before the share is full.
    EXPECT_LE(full, 1u);
#else
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(listed.size(), kRootDevicesPerHost);
    EXPECT_GE(countLines(log, program, std::regex("sightings of new devices were dropped")), 1u);
#endif

    EXPECT_TRUE(tvTakesTheStream(port)) << "the session did not go on";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code|command-line session ended")), 0u);
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
}

// One host announces 300 renderers, each with a valid description, and keeps announcing
// them; then a real TV comes up at another address: it is listed and mirrored.
TEST_F(DiscoveryFloodRig, ARealTvAfterAHostOfThreeHundredRenderersIsListedAndMirrored)
{
    ASSERT_TRUE(startDescriptions()) << "no description server";
    tavtest::TempDir work("flood-rig");
    const pid_t program = startProgram(work / "output.txt");
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    ASSERT_TRUE(waitForLine(log, program, std::regex("\\[UPnPManager\\] started\\."), 30s));

    const std::string base =
        "http://" + std::string(NetnsRig::kSecondTvAddress) + ":" + std::to_string(descriptions->port()) + "/flood/";
    AnnouncementFlood flood(*rig, 100, [&](size_t n) {
        return announcement(floodUuid("f100d000", n % 300), base + std::to_string(n % 300) + "/description.xml");
    });
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("as many as one host may have|The device list is full"), 60s))
        << "the flood filled no bound";

    ASSERT_GT(rig->startGmediarender(kTvUuid, kTvName), 0) << "gmediarender did not start";
    const auto setURI =
        waitForLine(log, program, std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} "), 45s);
    ASSERT_TRUE(setURI) << "the TV was not mirrored";
    const std::string port = std::regex_replace(*setURI, std::regex(".*10\\.99\\.0\\.1:([0-9]+)/mirror/.*"), "$1");
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the TV never reported playing";
    EXPECT_TRUE(tvTakesTheStream(port)) << "the TV does not take the stream";
    flood.stop();
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
}

// A TV announces itself while its description server still refuses (401, as right after
// power-on) for 5 s, and does not announce again: it is listed within about 10 s all the same.
TEST_F(DiscoveryFloodRig, ATvWhoseDescriptionServerIsNotUpYetIsListedWithoutAnnouncingAgain)
{
    constexpr const char* kLateName = "Rig Late TOSHIBA TV";
    constexpr const char* kLateUuid = "5e2f1a00-7a11-4c0e-9a6b-00000000f101";
    lateTv = startDescriptionServer(*rig, true);
    ASSERT_TRUE(lateTv) << "no description server";
    tavtest::TempDir work("late-tv");
    const pid_t program = startProgram(work / "output.txt", kLateName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    ASSERT_TRUE(waitForLine(log, program, std::regex("\\[UPnPManager\\] started\\."), 30s));

    const auto up = std::chrono::steady_clock::now();
    lateTv->setHandler([up](const tavtest::FakeUPnPDevice::Request& request) {
        tavtest::FakeUPnPDevice::Answer answer;
        if (request.path != "/description.xml") {
            answer.status = 404;
        } else if (std::chrono::steady_clock::now() - up < 5s) {
            answer.status = 401;
            answer.body = "not ready";
        } else {
            answer.headers = {{"Content-Type", "text/xml"}};
            answer.body = rendererDescription(kLateName, std::string("uuid:") + kLateUuid);
        }
        return answer;
    });
    announceFromTv(*rig, announcement(kLateUuid, "http://" + std::string(NetnsRig::kTvAddress) + ":" +
                                                     std::to_string(lateTv->port()) + "/description.xml"));
    const auto listed = waitForLine(
        log, program, std::regex(std::string("Added Media Renderer ") + kLateName + " with host 10\\.99\\.0\\.2"), 20s);
    const auto after = std::chrono::steady_clock::now() - up;
    std::printf("%.1f s after coming up, %zu description requests\n", std::chrono::duration<double>(after).count(),
                lateTv->countRequests("GET", "/description.xml"));
    ASSERT_TRUE(listed) << "the TV was not listed";
    EXPECT_LT(after, 12s);
    ::kill(program, SIGTERM);
    waitForExit(program, 15s);
    reaper.pid = -1;
}

// A new TV whose renderer comes with five other root devices of its host, all announced at
// once, each description and each service description answered in 0.3 s: the renderer is
// listed within a few seconds (the descriptions beyond the host's places wait their turn).
TEST_F(DiscoveryFloodRig, ARendererAnnouncedWithFiveOtherRootsOfItsHostIsListed)
{
    constexpr const char* kSlowName = "Rig Slow TOSHIBA TV";
    constexpr const char* kSlowUuid = "5e2f1a00-7a11-4c0e-9a6b-00000000f102";
    ASSERT_TRUE(startSlowTv(kSlowName, kSlowUuid)) << "no description server";
    tavtest::TempDir work("slow-tv");
    const pid_t program = startProgram(work / "output.txt", kSlowName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    ASSERT_TRUE(waitForLine(log, program, std::regex("\\[UPnPManager\\] started\\."), 30s));

    std::vector<std::string> announcements;
    for (size_t n = 0; n < 5; ++n) announcements.push_back(announcement(floodUuid("0be70000", n), slowRootLocation(n)));
    announcements.push_back(announcement(kSlowUuid, slowRendererLocation()));
    const auto announced = std::chrono::steady_clock::now();
    announceFromTv(*rig, announcements);
    const auto listed = waitForLine(
        log, program, std::regex(std::string("Added Media Renderer ") + kSlowName + " with host 10\\.99\\.0\\.2"), 20s);
    const auto after = std::chrono::steady_clock::now() - announced;
    std::printf("listed %.1f s after the announcements; %zu requests answered\n",
                std::chrono::duration<double>(after).count(), slowTv->requests().size());
    ASSERT_TRUE(listed) << "the renderer was not listed";
    EXPECT_LT(after, 8s);
    EXPECT_EQ(slowTv->countRequests("GET", "/renderer/description.xml"), 1u);
    EXPECT_EQ(countLines(log, program, std::regex("sightings of new devices were dropped")), 0u);
    ::kill(program, SIGTERM);
    waitForExit(program, 15s);
    reaper.pid = -1;
}

// The same television answering the program's search at start instead of announcing itself.
TEST_F(DiscoveryFloodRig, ARendererAnsweringTheSearchWithFiveOtherRootsOfItsHostIsListed)
{
    constexpr const char* kSlowName = "Rig Slow TOSHIBA TV";
    constexpr const char* kSlowUuid = "5e2f1a00-7a11-4c0e-9a6b-00000000f103";
    ASSERT_TRUE(startSlowTv(kSlowName, kSlowUuid)) << "no description server";
    std::vector<tavtest::FakeSsdpResponder::Announcement> roots;
    for (size_t n = 0; n < 5; ++n) roots.push_back({floodUuid("0be70000", n), "upnp:rootdevice", slowRootLocation(n), ""});
    roots.push_back({kSlowUuid, "upnp:rootdevice", slowRendererLocation(), ""});
    std::thread([&] {
        if (rig->enterTv()) responder = std::make_unique<tavtest::FakeSsdpResponder>(NetnsRig::kTvAddress, roots);
    }).join();
    ASSERT_TRUE(responder && responder->ok()) << "no SSDP responder";

    tavtest::TempDir work("slow-tv");
    const pid_t program = startProgram(work / "output.txt", kSlowName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    const auto started = waitForLine(log, program, std::regex("\\[UPnPManager\\] started\\."), 30s);
    ASSERT_TRUE(started);
    const auto listed = waitForLine(
        log, program, std::regex(std::string("Added Media Renderer ") + kSlowName + " with host 10\\.99\\.0\\.2"), 20s);
    std::printf("%zu searches answered with %zu datagrams; %zu description requests\n", responder->searchesSeen(),
                responder->answersSent(), slowTv->requests().size());
    ASSERT_TRUE(listed) << "the renderer was not listed";
    EXPECT_GT(responder->searchesFor("upnp:rootdevice"), 0u);
    EXPECT_LT(timeOf(*listed) - timeOf(*started), 10.0) << *started << "\n" << *listed;
    EXPECT_EQ(slowTv->countRequests("GET", "/renderer/description.xml"), 1u);
    ::kill(program, SIGTERM);
    waitForExit(program, 15s);
    reaper.pid = -1;
}

namespace {

// A television of a make the program mirrors to (the capabilities list files this model
// under Samsung's DLNA family), played by gmediarender.
const tavtest::DisguisedRenderer::Identity kSamsungTv{"5e2f1a00-7a11-4c0e-9a6b-0000000052b4", "[TV] Samsung Q60",
                                                     "Samsung Electronics", "QE55Q60RAT", ""};
// The name another host gives itself when it describes itself under that television's uuid.
constexpr const char* kOtherName = "Rig Other TOSHIBA TV";

// How the mirrored television answers a request for its description: how long it takes,
// and, once it plays, with what error status (0: with its description); and how long each
// phase of the other host's claims lasts.
struct DescriptionDelay {
    const char* name;
    std::chrono::milliseconds delay;
    int errorStatus = 0;
    std::chrono::seconds phase = 30s;
};

void PrintTo(const DescriptionDelay& slow, std::ostream* out)
{
    *out << slow.name;
}

// A renderer's answer to any action (an empty response of the action's service); 404 to
// anything else.
tavtest::FakeUPnPDevice::Answer answerAsARenderer(const tavtest::FakeUPnPDevice::Request& request)
{
    tavtest::FakeUPnPDevice::Answer answer;
    const auto header = request.headers.find("soapaction");
    std::string action = header == request.headers.end() ? std::string() : header->second;
    std::erase(action, '"');
    const size_t hash = action.find('#');
    if (request.method != "POST" || hash == std::string::npos) {
        answer.status = 404;
        return answer;
    }
    answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
    answer.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                  action.substr(hash + 1) + "Response xmlns:u=\"" + action.substr(0, hash) + "\"/></s:Body></s:Envelope>";
    return answer;
}

// The actions the server was sent, in order ("AVTransport:1#SetAVTransportURI ...").
std::string actionsSentTo(tavtest::FakeUPnPDevice& server)
{
    std::string actions;
    for (const auto& request : server.requests()) {
        if (request.method != "POST") continue;
        const auto header = request.headers.find("soapaction");
        std::string action = header == request.headers.end() ? request.path : header->second;
        std::erase(action, '"');
        actions += (actions.empty() ? "" : " ") + action.substr(action.rfind(':') + 1);
    }
    return actions;
}

// Whether a peer keeps taking the stream: the bytes it acknowledged, sampled now and then;
// a stall is a sample that found no more than the one before.
class StreamWatch {
public:
    StreamWatch(std::string port, std::string address)
        : port_(std::move(port))
        , address_(std::move(address))
        , last_(bytesTakenBy(port_, address_))
    {
    }
    void sample()
    {
        const long long now = bytesTakenBy(port_, address_);
        if (now <= last_) ++stalls_;
        last_ = now;
        ++samples_;
    }
    int stalls() const { return stalls_; }
    int samples() const { return samples_; }

private:
    std::string port_;
    std::string address_;
    long long last_;
    int stalls_ = 0;
    int samples_ = 0;
};

class DiscoveryFloodRigSlowTv : public DiscoveryFloodRig, public ::testing::WithParamInterface<DescriptionDelay> {
protected:
    // Multicasts the datagram from the second television's address every 2 s for the phase,
    // the first at once; after each, `sent` is called with how many went so far.
    void everyTwoSecondsFor(std::chrono::seconds phase, const std::string& datagram,
                            const std::function<void(int)>& sent)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 1; n <= phase / 2s; ++n) {
            announceFromTv(*rig, {datagram}, true);
            sent(n);
            std::this_thread::sleep_until(start + n * 2s);
        }
    }
};

} // namespace

// The mirrored TV answers every request for its description (the first listing's too) at
// once, 3.5 s late (a busy TV) or 8 s late (near the 10 s a first listing waits); or, once it
// plays, with an error status at once (a small server, busy, or brought to that state by
// another host). Once it plays, another host announces the TV's identity every 2 s for 30 s
// (70 s for the erring TV), with a location of its own (a renderer's description there, under
// the TV's uuid and another name, whose actions go to that host); then, in the same run, it
// says goodbye under that identity every 2 s as long. The program asks the TV's own address
// whether it still answers (at once, and again once the answer it had is 30 s old), and the
// TV does, however late, or errs while it takes the stream and answers the session: the other
// host is sent no action and is listed nowhere, and the session goes on (the TV takes the
// stream all along and at the end; the session reports no error; the program runs). The late
// TVs catch a check that gives up too soon, the erring one a check that takes a fast failure
// for a gone TV; the prompt TV shows that the claims alone leave the session alone.
TEST_P(DiscoveryFloodRigSlowTv, AMirroredTvSlowToDescribeItselfKeepsItsSessionWhileAnotherHostClaimsItsIdentity)
{
    const DescriptionDelay& slow = GetParam();
    tavtest::DisguisedRenderer tv;
    tv.setDescriptionDelay(slow.delay);
    ASSERT_EQ(tv.start(*rig, kSamsungTv), "");
    const std::string udn = "uuid:" + kSamsungTv.uuid;
    const auto other = startDescriptionServer(*rig);
    ASSERT_TRUE(other) << "no description server at the other address";
    other->serve("/description.xml", rendererDescription(kOtherName, udn), {{"Content-Type", "text/xml"}});
    other->setHandler(answerAsARenderer);

    tavtest::TempDir work("slow-tv");
    const auto started = std::chrono::steady_clock::now();
    const pid_t program = startProgram(work / "output.txt", kSamsungTv.friendlyName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    const auto session = tavtest::waitUntilPlaying(log, program);
    ASSERT_TRUE(session) << "the session did not start";
    ASSERT_TRUE(tavtest::pollUntil([&] { return bytesTakenBy(session->port, NetnsRig::kTvAddress) > 0; }, 15s))
        << "the TV does not take the stream";
    std::printf("%s: playing and taking the stream %.1f s after the start\n", slow.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    if (slow.errorStatus != 0) tv.setDescriptionStatus(slow.errorStatus);
    const auto asked = [&] { return tv.description().countRequests("GET", "/dmr.xml"); };
    const auto count = [&](const char* pattern) { return countLines(log, program, std::regex(pattern)); };
    // The TV found there: it describes itself, or it errs but is reached.
    const char* kAnswers = "\\[TV\\] Samsung Q60 (still answers|did not describe itself) at 10\\.99\\.0\\.2.*its "
                           "identity stays there";
    // The verdict on the n-th check, waited for as long as the TV takes to answer (twice, when
    // it errs).
    const auto answered = [&](size_t checks) {
        return tavtest::pollUntil([&] { return count(kAnswers) >= checks; },
                                  std::chrono::ceil<std::chrono::seconds>(slow.delay) + 8s);
    };
    StreamWatch stream(session->port, NetnsRig::kTvAddress);
    // What holds all along, checked as each phase ends.
    const auto theSessionGoesOn = [&](const char* phase) {
        std::printf("%s: after the %s, the TV was asked %zu times in all; %zu checks found it answering, %zu found it "
                    "gone; the other host got %zu requests, actions: [%s]; the stream stalled in %d of %d samples\n",
                    slow.name, phase, asked(), count(kAnswers), count("no longer answers at 10\\.99\\.0\\.2"),
                    other->requests().size(), actionsSentTo(*other).c_str(), stream.stalls(), stream.samples());
        EXPECT_EQ(other->countRequests("POST"), 0u)
            << "after the " << phase << ", the other host was sent actions: " << actionsSentTo(*other);
        EXPECT_EQ(count("Added Media Renderer .* with host 10\\.99\\.0\\.3"), 0u)
            << "after the " << phase << ", a renderer was listed at the other host";
        EXPECT_EQ(count("The session reported error code|command-line session ended"), 0u)
            << "after the " << phase << ", the session ended";
        EXPECT_EQ(stream.stalls(), 0) << "after the " << phase << ", the TV stopped taking the stream";
        ASSERT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "after the " << phase << ", the program ended";
    };

    // The other host announces the TV's identity: the TV's own address is asked at once.
    const size_t askedBefore = asked();
    everyTwoSecondsFor(slow.phase, announcement(kSamsungTv.uuid, other->baseUrl() + "/description.xml"), [&](int sent) {
        if (sent == 1) {
            EXPECT_TRUE(tv.description().waitForRequests(askedBefore + 1, "GET", "/dmr.xml", 1500ms))
                << "the TV was not asked whether it still answers";
        } else {
            stream.sample();
        }
    });
    EXPECT_GE(count("10\\.99\\.0\\.3 announces the identity of \\[TV\\] Samsung Q60"), 1u);
    EXPECT_TRUE(answered(1)) << "the TV was not found answering";
    theSessionGoesOn("announcements");
    if (HasFatalFailure()) return;

    // Then it says goodbye under that identity. The TV, found answering a moment ago, is
    // asked again once the time the program trusts that answer is over (30 s), within the
    // goodbyes.
    const size_t askedBeforeGoodbyes = asked();
    everyTwoSecondsFor(slow.phase, goodbye(udn), [&](int) { stream.sample(); });
    EXPECT_GT(asked(), askedBeforeGoodbyes) << "the goodbyes did not make the program ask the TV";
    EXPECT_GE(count("10\\.99\\.0\\.3 says goodbye under the identity of \\[TV\\] Samsung Q60"), 1u);
    EXPECT_TRUE(answered(2)) << "the TV was not found answering after the goodbyes";
    theSessionGoesOn("goodbyes");
    if (HasFatalFailure()) return;

    EXPECT_TRUE(tvTakesTheStream(session->port, NetnsRig::kTvAddress)) << "the session did not go on";
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
}

INSTANTIATE_TEST_SUITE_P(DescriptionDelays, DiscoveryFloodRigSlowTv,
                         ::testing::Values(DescriptionDelay{"AtOnce", 0ms}, DescriptionDelay{"In3500ms", 3500ms},
                                           DescriptionDelay{"In8s", 8000ms},
                                           DescriptionDelay{"ErringWhileItPlays", 0ms, 503, 70s}),
                         [](const ::testing::TestParamInfo<DescriptionDelay>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// How the mirrored TV (a Samsung TV, played by gmediarender in disguise) leaves and comes
// back: its power goes (no goodbye), and 3 s later it is up at the second television's
// address under its uuid.
struct MoveCase {
    const char* name;
    // Its old address leaves with it: nothing answers there, not even a refusal (else only
    // its server is down, and the address refuses connections at once).
    bool addressGone;
    // It says goodbye from its new address before it announces itself there (as some stacks
    // do at power-up).
    bool goodbyeFirst;
    // Its server at the new address is still starting: it answers its first requests for the
    // description "401 Unauthorized".
    int notUpYet = 0;
    // Within how long of its coming up it is listed there and the session goes on.
    double listedWithin = 10.0;
    double sessionWithin = 15.0;
};

// The renderer behind a TV whose description is served in front of it.
constexpr const char* kRendererBehindUuid = "5e2f1a00-7a11-4c0e-9a6b-0000000d15e1";

void PrintTo(const MoveCase& move, std::ostream* out)
{
    *out << move.name;
}

class DiscoveryFloodRigMovedTv : public DiscoveryFloodRig, public ::testing::WithParamInterface<MoveCase> {};

// The lines of the process after the first one matching the anchor; none when none does.
std::vector<std::string> linesAfter(const std::filesystem::path& log, pid_t pid, const std::regex& anchor)
{
    std::vector<std::string> lines = linesOf(log, pid);
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return std::regex_search(line, anchor); });
    lines.erase(lines.begin(), found == lines.end() ? found : found + 1);
    return lines;
}

// What the session asked of a renderer and heard from it, read from the log lines after an
// anchor: the first renderer told to play the mirror stream on that port (its log sender,
// "[KRVNMediaRenderer:0x…]", names it), and whether that renderer then reported playing.
struct RendererTold {
    bool told = false;
    bool playing = false;
};

RendererTold rendererToldToPlay(const std::vector<std::string>& lines, const std::string& port)
{
    const std::regex setURI("(\\[KRVNMediaRenderer:0x[0-9a-f]+\\]) SetAVTransportURI:http://10\\.99\\.0\\.1:" + port +
                            "/mirror/[0-9a-f]{40} ");
    RendererTold result;
    std::string renderer;
    for (const std::string& line : lines) {
        std::smatch match;
        if (renderer.empty()) {
            if (std::regex_search(line, match, setURI)) renderer = match[1];
            continue;
        }
        if (line.find(renderer + " [UPnP]: -- AVTransportService") != std::string::npos &&
            line.find("TransportState: PLAYING,") != std::string::npos) {
            result.playing = true;
            break;
        }
    }
    result.told = !renderer.empty();
    return result;
}

} // namespace

// The mirrored TV loses its power (no goodbye) and comes back 3 s later at another address
// under the same uuid, its old address left behind or gone with it (a power cut: nothing it
// had open answers, and what the program sends it is never acknowledged), saying goodbye
// from its new address first or not: it is listed there within 10 s, and within 15 s the
// session goes on to it: the renderer the session makes for its new address is told to play
// the mirror stream and reports playing, and the TV at its new address takes the stream. A TV
// whose server there is still starting when it announces itself ("401" to its first three
// requests for its description, or four) is taken there all the same, within 15 s (or 30 s).
TEST_P(DiscoveryFloodRigMovedTv, TheMirroredTvBackAtAnotherAddressIsListedThereAndTheSessionGoesOn)
{
    const MoveCase& move = GetParam();
    tavtest::DisguisedRenderer tv;
    ASSERT_EQ(tv.start(*rig, kSamsungTv), "");
    tavtest::TempDir work("moved-tv");
    const pid_t program = startProgram(work / "output.txt", kSamsungTv.friendlyName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    const auto session = tavtest::waitUntilPlaying(log, program);
    ASSERT_TRUE(session) << "the session did not start";
    ASSERT_TRUE(tvTakesTheStream(session->port, NetnsRig::kTvAddress)) << "the TV does not take the stream";

    // The power goes: no goodbye. A power cut takes the address with it first, so that
    // nothing the TV held open answers any more (no FIN, no reset), and what the program
    // sends it is never acknowledged.
    if (move.addressGone) {
        ASSERT_TRUE(rig->removeTvAddress()) << rig->error();
    }
    tv.powerOff(*rig);
    std::this_thread::sleep_for(3s); // the TV is off for 3 s
    if (move.goodbyeFirst) {
        announceFromTv(*rig, {goodbye("uuid:" + kSamsungTv.uuid)}, true);
        EXPECT_TRUE(waitForLine(log, program, std::regex("10\\.99\\.0\\.3 says goodbye under the identity of"), 10s))
            << "the goodbye from the new address was not heard";
    }
    // The same TV at its new address, its renderer there under an identity of its own.
    tavtest::DisguisedRenderer back;
    back.setNotUpYet(move.notUpYet);
    ASSERT_EQ(back.start(*rig, kSamsungTv, kRendererBehindUuid, "Rig renderer behind", true), "");
    back.ssdp().notify(true); // it announces itself as it comes up
    const auto up = std::chrono::steady_clock::now();
    const auto since = [&up] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count(); };
    const std::regex listedThere("Added Media Renderer \\[TV\\] Samsung Q60 with host 10\\.99\\.0\\.3");
    const bool listed = waitForLine(log, program, listedThere, 35s).has_value();
    const double listedAfter = since();

    // The session goes on at the new address: the renderer made for it is told to play the
    // stream, it reports playing, and the TV there takes the stream.
    double toldAfter = -1, playingAfter = -1, takenAfter = -1;
    if (listed) {
        tavtest::pollUntil(
            [&] {
                const RendererTold renderer = rendererToldToPlay(linesAfter(log, program, listedThere), session->port);
                if (renderer.told && toldAfter < 0) toldAfter = since();
                if (renderer.playing && playingAfter < 0) playingAfter = since();
                if (takenAfter < 0 && bytesTakenBy(session->port, NetnsRig::kSecondTvAddress) > 0) takenAfter = since();
                return playingAfter >= 0 && takenAfter >= 0;
            },
            30s);
    }
    std::printf("%s: listed at the new address %.1f s after it came up; its renderer told to play the stream after "
                "%.1f s, playing after %.1f s; the stream taken there after %.1f s (-1: never)\n",
                move.name, listed ? listedAfter : -1.0, toldAfter, playingAfter, takenAfter);
    ASSERT_TRUE(listed) << "the TV was not listed at its new address";
    EXPECT_LT(listedAfter, move.listedWithin) << "listed at the new address too late";
    const auto inTime = [&](double after) { return after >= 0 && after < move.sessionWithin; };
    EXPECT_TRUE(inTime(toldAfter)) << "the TV at its new address was not told to play the stream in time";
    EXPECT_TRUE(inTime(playingAfter)) << "the TV at its new address did not report playing in time";
    EXPECT_TRUE(inTime(takenAfter)) << "the TV at its new address did not take the stream in time";

    // What it takes over 3 s.
    const long long before = bytesTakenBy(session->port, NetnsRig::kSecondTvAddress);
    std::this_thread::sleep_for(3s);
    const long long taken = bytesTakenBy(session->port, NetnsRig::kSecondTvAddress) - before;
    std::printf("the TV at its new address took %lld bytes in 3 s\n", taken);
    EXPECT_GT(taken, 20'000) << "the TV at its new address does not take the stream";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code|command-line session ended")), 0u);
    ASSERT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended";
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
}

INSTANTIATE_TEST_SUITE_P(Moves, DiscoveryFloodRigMovedTv,
                         ::testing::Values(MoveCase{"ServerDown", false, false}, MoveCase{"ServerDownGoodbyeFirst", false, true},
                                           MoveCase{"PowerCut", true, false},
                                           MoveCase{"PowerCutGoodbyeFirst", true, true},
                                           MoveCase{"PowerCutServerStartingFor3Requests", true, false, 3, 15.0, 15.0},
                                           MoveCase{"PowerCutServerStartingFor4Requests", true, false, 4, 30.0, 30.0}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

namespace {

// Where the TV that the program mirrored to is when the program starts again.
struct RestartCase {
    const char* name;
    // It lost its power while the program was closed and got another address (the second
    // television's): its old address is silent now. Else it stayed where it was.
    bool moved;
};

void PrintTo(const RestartCase& restart, std::ostream* out)
{
    *out << restart.name;
}

class DiscoveryFloodRigRestart : public DiscoveryFloodRig, public ::testing::WithParamInterface<RestartCase> {};

} // namespace

// The program mirrors to a TV and quits, remembering where the TV described itself. The TV
// stays there, or loses its power meanwhile and comes back at another address, where it
// answers the program's searches and announces nothing (many TVs announce themselves again
// only minutes later); nothing answers at its old address any more. Started again, the
// program lists the TV where it answers now within 10 s, and mirrors to it within 20 s.
TEST_P(DiscoveryFloodRigRestart, ATvRememberedAtAnAddressItLeftIsFoundWhereItAnswersNow)
{
    const RestartCase& restart = GetParam();
    tavtest::DisguisedRenderer tv;
    ASSERT_EQ(tv.start(*rig, kSamsungTv), "");
    tavtest::TempDir work("restart");
    const pid_t first = startProgram(work / "first.txt", kSamsungTv.friendlyName);
    ASSERT_GT(first, 0);
    tavtest::ProgramReaper firstReaper{first};
    ASSERT_TRUE(tavtest::waitUntilPlaying(log, first)) << "the first session did not start";
    ::kill(first, SIGTERM);
    ASSERT_EQ(waitForExit(first, 15s), 0);
    firstReaper.pid = -1;

    tavtest::DisguisedRenderer movedTv;
    if (restart.moved) {
        ASSERT_TRUE(rig->removeTvAddress()) << rig->error();
        ASSERT_EQ(movedTv.start(*rig, kSamsungTv, kRendererBehindUuid, "Rig renderer behind", true), "");
    }
    const std::string address = restart.moved ? NetnsRig::kSecondTvAddress : NetnsRig::kTvAddress;
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const pid_t program = startProgram(work / "second.txt", kSamsungTv.friendlyName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    const std::regex listedThere("Added Media Renderer \\[TV\\] Samsung Q60 with host " +
                                 std::regex_replace(address, std::regex("\\."), "\\."));
    const bool listed = waitForLine(log, program, listedThere, 30s).has_value();
    const double listedAfter = since();
    const auto session = listed ? tavtest::waitUntilPlaying(log, program) : std::nullopt;
    const double playingAfter = since();
    std::printf("%s: listed at %s %.1f s after the start, playing %.1f s after it (-1: never)\n", restart.name,
                address.c_str(), listed ? listedAfter : -1.0, session ? playingAfter : -1.0);
    ASSERT_TRUE(listed) << "the TV was not listed where it answers";
    EXPECT_LT(listedAfter, 10.0) << "listed too late";
    ASSERT_TRUE(session) << "the session did not start";
    EXPECT_LT(playingAfter, 20.0) << "mirrored too late";
    EXPECT_TRUE(tvTakesTheStream(session->port, address)) << "the TV does not take the stream";
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
}

INSTANTIATE_TEST_SUITE_P(Restarts, DiscoveryFloodRigRestart,
                         ::testing::Values(RestartCase{"TheTvStayed", false},
                                           RestartCase{"TheTvMovedWhileTheProgramWasClosed", true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });
