// The device record a resolved service gives, and a scanner with no system bus to reach.
#include "tests/KRVNDLNA/Opencast/ScannerTestSupport.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>

using namespace tavtest;
using Address = platform::DnsServiceBrowser::SocketAddress;

// The rows state which address of a service becomes the device record: one with a port other than
// 0, an IP family and a text form. IPv4 wins even when a link-local IPv6 address is listed before
// it.
TEST(OCDeviceScannerTest, RecordComesFromTheUsableAddress)
{
    // The scoped row needs the index of a real interface, since the record carries its name:
    // fe80::1 with this index becomes "fe80::1%lo".
    const uint32_t lo = ::if_nametoindex("lo");
    struct Case {
        const char* what;
        std::vector<Address> addresses;
        const char* address; // nullptr: no record
        uint32_t port;
    };
    const std::vector<Case> cases = {
        {"IPv4", {{AF_INET, "10.99.0.2", 8009}}, "10.99.0.2", 8009},
        {"IPv4 beats a link-local IPv6 listed first", {{AF_INET6, "fe80::1", 8009, lo}, {AF_INET, "10.99.0.2", 8009, lo}},
         "10.99.0.2", 8009},
        {"only link-local IPv6: scoped to its interface", {{AF_INET6, "fe80::1", 8009, lo}}, "fe80::1%lo", 8009},
        {"link-local IPv6 without its interface", {{AF_INET6, "fe80::1", 8009}}, nullptr, 0},
        {"port 0 skipped", {{AF_INET, "10.99.0.3", 0}, {AF_INET, "10.99.0.2", 8010}}, "10.99.0.2", 8010},
        {"only port 0", {{AF_INET, "10.99.0.2", 0}, {AF_INET6, "fe80::1", 0}}, nullptr, 0},
        {"other families skipped", {{AF_UNIX, "/run/x", 8009}, {AF_INET, "10.99.0.2", 8009}}, "10.99.0.2", 8009},
        {"no text form", {{AF_INET, "", 8009}}, nullptr, 0},
        {"no address", {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto device = OCDeviceScanner::deviceFromService({"Living Room", "_googlecast._tcp", "local", c.addresses});
        if (!c.address) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        // The checks below dereference the device, so a missing one ends the test here, remaining
        // rows included.
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->ipAddress(), c.address);
        EXPECT_EQ(device->servicePort(), c.port);
        EXPECT_EQ(device->friendlyName(), "Living Room");
        EXPECT_EQ(device->deviceID(), "");
        EXPECT_TRUE(device->icons().empty());
    }
}

// Without a system bus the program runs on without Cast discovery: one log line, no
// report, and the scan can be stopped and started again.
TEST(OCDeviceScannerTest, NoSystemBusIsLoggedOnceAndReportsNothing)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrimo-bus", 1);
    platform::VirtualMainLoop loop;
    platform::MainLoop::setMain(&loop);
    LogReader log;
    auto recorder = std::make_shared<ScannerRecorder>();
    {
        // The inner block destroys the scanner while the loop is still the main one; the run after
        // it executes what may be left in the queue.
        OCDeviceScanner scanner;
        scanner.addListener(recorder);
        // The capture spans both stops, so the exact text below also proves that the second prints
        // nothing.
        testing::internal::CaptureStdout();
        scanner.startScan();
        EXPECT_TRUE(scanner.isScanning());
        scanner.stopScan();
        EXPECT_FALSE(scanner.isScanning());
        scanner.stopScan(); // stopped already: nothing
        EXPECT_EQ(tavtest::capturedStdout(), "browser search stopped\n");
        loop.runPending();
        EXPECT_EQ(log.count("No Cast discovery for now: cannot reach the system bus"), 1u) << log.sinceStart();
    }
    loop.runPending();
    EXPECT_TRUE(recorder->reports().empty());
    platform::MainLoop::setMain(nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
