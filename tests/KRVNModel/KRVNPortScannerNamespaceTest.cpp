// The port scanner on real sockets: description servers on two of the known ports in a
// peer network namespace, one more on the scanner's own address, all made by the test.
// Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNModel/KRVNPortScanner.h"
#include "platform/HttpClient.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string ipTool = "/usr/sbin/ip";

// Collects what the scanner reports. The mutex lets reports arrive on other threads while the test
// thread reads, and the set folds repeated reports of the same pair into one.
struct Found : KRVNPortScannerDelegate {
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override
    {
        std::lock_guard lock(mutex);
        devices.emplace(uuid, url);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::set<std::pair<std::string, std::string>> snapshot()
    {
        std::lock_guard lock(mutex);
        return devices;
    }
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> devices;
};

// Tries one TCP connection and drops it again. A failed socket call gives -1, on which connect
// fails too, so the answer is then false.
bool canConnect(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
}

// Builds two network namespaces joined by a veth pair, one for the scanner and one for the
// televisions, and takes them down after the test. googletest calls TearDown even when SetUp fails
// or skips, so each resource is recorded as it is made and only recorded ones are undone.
class KRVNPortScannerNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        // The process id in the names keeps test processes running side by side apart.
        const std::string id = std::to_string(::getpid());
        scanNs = "tavscan" + id;
        peerNs = "tavpeer" + id;
        for (const auto& ns : {scanNs, peerNs}) {
            ASSERT_EQ(runChild({ipTool, "netns", "add", ns}).status, 0);
            // Recorded only once the add has succeeded, so TearDown deletes no namespace that this
            // test did not make.
            namespaces.push_back(ns);
            ASSERT_TRUE(ip(ns, {"link", "set", "lo", "up"}));
        }
        // The peer end is created directly inside the other namespace, so it never has to be
        // moved.
        ASSERT_TRUE(ip(scanNs, {"link", "add", "eth0", "type", "veth", "peer", "name", "peer0", "netns", peerNs}));
        // All three addresses share one /24, so the two sides reach each other without a route
        // through a gateway. The peer has two of them and so looks like two devices.
        ASSERT_TRUE(ip(scanNs, {"addr", "add", "10.231.7.1/24", "dev", "eth0"}));
        ASSERT_TRUE(ip(peerNs, {"addr", "add", "10.231.7.20/24", "dev", "peer0"}));
        ASSERT_TRUE(ip(peerNs, {"addr", "add", "10.231.7.30/24", "dev", "peer0"}));
        ASSERT_TRUE(ip(scanNs, {"link", "set", "eth0", "up"}));
        ASSERT_TRUE(ip(peerNs, {"link", "set", "peer0", "up"}));

        // This thread enters the scanner's namespace; threads it starts live there too.
        previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + scanNs).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(previous, 0);
        ASSERT_GE(target, 0);
        // setns moves only the calling thread, so this must come before the scanner or client
        // starts any threads.
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
    }
    void TearDown() override
    {
        // Servers go first, and waiting for each one reaps it and makes sure it has stopped using
        // its namespace and folder.
        for (pid_t pid : servers) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // The thread must leave the scanner's namespace before the name is deleted, since a
        // namespace lives on while a thread is still in it. The value stays -1 if SetUp stopped
        // before opening the old one.
        if (previous >= 0) {
            EXPECT_EQ(::setns(previous, CLONE_NEWNET), 0);
            ::close(previous);
        }
        for (const auto& ns : namespaces) {
            runChild({ipTool, "netns", "del", ns});
        }
    }
    // Runs one ip command inside the named namespace and tells whether it exited with 0. For
    // example, link set lo up becomes /usr/sbin/ip -n, the namespace, then link set lo up.
    bool ip(const std::string& ns, const std::vector<std::string>& command)
    {
        std::vector<std::string> args = {ipTool, "-n", ns};
        args.insert(args.end(), command.begin(), command.end());
        return runChild(args).status == 0;
    }
    // A description server: python's static file server for `folder` in that namespace.
    void serve(const std::string& ns, const std::string& address, int port, const std::filesystem::path& folder)
    {
        ChildOptions quiet;
        quiet.output = ChildStream::null();
        quiet.errors = ChildStream::null();
        const pid_t pid = spawnChild({ipTool, "netns", "exec", ns, "/usr/bin/python3", "-m", "http.server", "--bind",
                                      address, "--directory", folder.string(), std::to_string(port)},
                                     quiet);
        // A fatal failure here leaves only this helper; the calling test carries on.
        ASSERT_GT(pid, 0) << "cannot run " << ipTool;
        servers.push_back(pid);
        bool up = false;
        // Python needs time to start listening, so the port is polled up to 200 times, 25 ms
        // apart, which is about 5 seconds of waiting. The connection is made from the scanner's
        // namespace, so success also proves that the scanner can reach the address.
        for (int i = 0; i < 200 && !up; ++i) {
            up = canConnect(address, port);
            if (!up) {
                std::this_thread::sleep_for(25ms);
            }
        }
        EXPECT_TRUE(up) << address << ":" << port;
    }
    // Writes a small renderer description, creating its parent folders first. The path below the
    // served folder becomes the URL path, and the identifier gets the uuid: prefix that the
    // scanner strips before it reports.
    static void description(const std::filesystem::path& file, const std::string& udn)
    {
        std::filesystem::create_directories(file.parent_path());
        tavtest::writeFile(file, "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                                 "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                                 "<friendlyName>TV</friendlyName><UDN>uuid:" +
                                     udn + "</UDN></device></root>");
    }

    std::string scanNs;
    std::string peerNs;
    std::vector<std::string> namespaces;
    std::vector<pid_t> servers;
    // The namespace the thread came from, as an open descriptor; -1 means there is nothing to
    // restore.
    int previous = -1;
    tavtest::TempDir dir;
};

} // namespace

// Four servers are started but two reports are expected: one server offers a description without
// an identifier, and another sits on the scanner's own address.
TEST_F(KRVNPortScannerNamespaceTest, FindsDescriptionServersOnKnownPortsAndSkipsItsOwnAddress)
{
    description(dir / "samsung" / "dmr" / "SamsungMRDesc.xml", "samsung-1");
    // Python's file server answers a request for the bare root with index.html, which covers the
    // known port that has an empty path.
    description(dir / "root" / "index.html", "root-2");
    description(dir / "self" / "dmr.xml", "self-3");
    std::filesystem::create_directories(dir / "plain");
    // This file can be fetched but has no UDN element, so there is no identifier to report.
    tavtest::writeFile(dir / "plain" / "MediaRenderer1.xml", "<root><device>no identity</device></root>");
    serve(peerNs, "10.231.7.20", 52235, dir / "samsung");
    serve(peerNs, "10.231.7.30", 56634, dir / "root");
    serve(peerNs, "10.231.7.30", 37904, dir / "plain");
    // This description is complete, and its address is the one myIP returns below.
    serve(scanNs, "10.231.7.1", 52323, dir / "self");

    // The scanner gets pointers to networking and client, and later to found, so all three are
    // declared outside the block that gives up the scanner.
    KRVNNetworking networking(&platform::NetworkInterfaces::ipv4Addresses, 100ms);
    platform::HttpClient client;
    Found found;
    {
        auto scanner = KRVNPortScanner::create({&networking, &client, 20ms});
        EXPECT_EQ(scanner->myIP(), "10.231.7.1");
        // Set before the scan starts, so that no early find is missed.
        scanner->setDelegate(&found);
        scanner->scanNetwork();
        // A weak pointer watches the scanner without keeping it alive, so its expiry shows that
        // the last owner has let go.
        const std::weak_ptr<KRVNPortScanner> watch = scanner;
        scanner.reset(); // a running scan keeps itself alive
        // The loop ends as soon as the scanner is gone; the 60 second limit turns a scan that
        // never ends into a failed check and not a hang.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !watch.expired()) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(watch.expired()) << "the scan let go of itself after the last address";
    }
    // Compared after the scan has ended, so the set is complete. Each URL is made of address, port
    // and known path; an empty path leaves just the slash, as for port 56634.
    EXPECT_EQ(found.snapshot(), (std::set<std::pair<std::string, std::string>>{
                                    {"samsung-1", "http://10.231.7.20:52235/dmr/SamsungMRDesc.xml"},
                                    {"root-2", "http://10.231.7.30:56634/"},
                                }));
}
