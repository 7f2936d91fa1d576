// Cast services published with avahi-publish in the television's namespace, found through
// the avahi-daemon on the application's side of the rig. Needs root.
#include "tests/KRVNDLNA/Opencast/ScannerTestSupport.h"
#include "tests/rig/AvahiDaemon.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

class ScannerRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        platform::MainLoop::setMain(&loop);
        scanner.addListener(recorder);
    }
    void TearDown() override
    {
        scanner.stopScan();
        loop.runPending();
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The daemons of both sides; the scanner's client uses the application's bus.
    void startDaemons(bool appDaemonRunning = true)
    {
        tv = std::make_unique<AvahiDaemon>(*rig, AvahiDaemon::Side::Tv);
        ASSERT_TRUE(tv->ok()) << tv->error();
        app = std::make_unique<AvahiDaemon>(*rig, AvahiDaemon::Side::App, appDaemonRunning);
        ASSERT_TRUE(app->ok()) << app->error();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", app->busAddress().c_str(), 1);
    }

    pid_t publish(const std::string& name, const std::string& port, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> command = {"avahi-publish", "-s"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {name, "_googlecast._tcp", port});
        return rig->startInTv(command, "publish-" + std::to_string(++published) + ".log", {tv->busVariable()});
    }

    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s)
    {
        return pumpInStepWithRealTime(loop, done, limit);
    }
    void pumpFor(std::chrono::milliseconds span) { pumpInStepWithRealTime(loop, [] { return false; }, span); }

    platform::VirtualMainLoop loop;
    std::unique_ptr<NetnsRig> rig;
    std::unique_ptr<AvahiDaemon> tv;
    std::unique_ptr<AvahiDaemon> app;
    OCDeviceScanner scanner;
    std::shared_ptr<ScannerRecorder> recorder = std::make_shared<ScannerRecorder>();
    int published = 0;
};

void expectReport(const ScannerRecorder::Report& report, bool online, const std::string& name)
{
    EXPECT_EQ(report.online, online);
    EXPECT_EQ(report.address, NetnsRig::kTvAddress);
    EXPECT_EQ(report.port, 8009u);
    EXPECT_EQ(report.name, name);
    EXPECT_TRUE(report.onMain);
}

} // namespace

TEST_F(ScannerRig, PublishedServiceComesOnlineGoesOfflineAndComesBack)
{
    startDaemons();
    const pid_t cast = publish("Fake Cast", "8009");
    publish("Port Zero Cast", "0"); // resolves, but to port 0: never reported
    scanner.startScan();

    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 1; })) << "no online report";
    pumpFor(1500ms);
    auto reports = recorder->reports();
    ASSERT_EQ(reports.size(), 1u);
    expectReport(reports[0], true, "Fake Cast");

    rig->stop(cast, SIGTERM);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(false) >= 1; })) << "no offline report";
    reports = recorder->reports();
    ASSERT_EQ(reports.size(), 2u);
    expectReport(reports[1], false, "Fake Cast");

    publish("Fake Cast", "8009");
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 2; })) << "no second online report";
    reports = recorder->reports();
    ASSERT_EQ(reports.size(), 3u);
    expectReport(reports[2], true, "Fake Cast");
    EXPECT_EQ(scanner.pendingServiceCount(), 0u);
}

// A scan started again, with or without a stop first, runs one browser: each start gives
// one online report for the published service, never two.
TEST_F(ScannerRig, RestartedScanRunsOneBrowser)
{
    startDaemons();
    publish("Fake Cast", "8009");
    scanner.startScan();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 1; }));

    scanner.startScan(); // replaces the running browser
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 2; }));

    testing::internal::CaptureStdout();
    scanner.stopScan();
    scanner.startScan();
    const std::string console = tavtest::capturedStdout();
    EXPECT_EQ(console, "browser search stopped\n");
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 3; }));

    pumpFor(2s);
    EXPECT_EQ(recorder->count(true), 3u);
    EXPECT_EQ(recorder->count(false), 0u);
}

// With a bus but no daemon on it the scanner logs once and waits; the daemon starting
// later (and again after it went away) brings the published service online.
TEST_F(ScannerRig, DaemonStartingLaterIsPickedUp)
{
    startDaemons(false);
    publish("Fake Cast", "8009");
    LogReader log;
    scanner.startScan();
    pumpFor(1s);
    EXPECT_TRUE(recorder->reports().empty());
    EXPECT_EQ(log.count("No Cast discovery for now"), 1u) << log.sinceStart();

    ASSERT_TRUE(app->startDaemon()) << app->error();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 1; })) << log.sinceStart();
    expectReport(recorder->reports()[0], true, "Fake Cast");

    app->stopDaemon();
    pumpFor(500ms);
    ASSERT_TRUE(app->startDaemon()) << app->error();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 2; })) << log.sinceStart();
    EXPECT_EQ(log.count("avahi-daemon went away"), 1u) << log.sinceStart();
}

// The television's own host has an IPv4 and a link-local IPv6 address, which the daemon
// may give in either order: every report above is at the IPv4 one. A host with a link-local
// IPv6 address alone is reported at it, scoped to the interface it was found on, once the
// question for an IPv4 address has come to nothing.
TEST_F(ScannerRig, ServiceOnAHostWithOnlyALinkLocalIPv6AddressIsReportedScoped)
{
    startDaemons();
    rig->startInTv({"avahi-publish", "-a", "-R", "v6only-tv.local", "fe80::1234"}, "publish-address.log",
                   {tv->busVariable()});
    publish("IPv6 Cast", "8009", {"-H", "v6only-tv.local"});
    scanner.startScan();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count(true) >= 1; })) << "no online report";
    const auto reports = recorder->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].address, std::string("fe80::1234%") + NetnsRig::kAppInterface);
    EXPECT_EQ(reports[0].port, 8009u);
    EXPECT_EQ(reports[0].name, "IPv6 Cast");
    EXPECT_EQ(scanner.pendingServiceCount(), 0u);
}

// A service whose host has no address record is found but never resolves: it is never
// reported, and its resolution is given up after the limit.
TEST_F(ScannerRig, ServiceOnAHostWithoutAddressIsNeverReported)
{
    startDaemons();
    publish("Hostless Cast", "8009", {"-H", "nowhere-tv.local"});
    scanner.startScan();
    ASSERT_TRUE(pumpUntil([&] { return scanner.pendingServiceCount() == 1; })) << "service not found";
    const auto found = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return scanner.pendingServiceCount() == 0; }, 8s));
    EXPECT_LT(std::chrono::steady_clock::now() - found, 6500ms);
    pumpFor(500ms);
    EXPECT_TRUE(recorder->reports().empty());
}
