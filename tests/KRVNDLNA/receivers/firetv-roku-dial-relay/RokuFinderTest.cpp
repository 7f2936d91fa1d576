// The Roku registry with the renderer list: which players are listed, replaced, lost and
// reset, and where requests go.
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RokuTestSupport.h"

#include "tests/support/LogReader.h"

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

// Players are handed to the finder directly, so no test waits for a network search. The tests then
// compare two views of the same players: the finder's own registry and the renderer list that
// listed() reads.
class RokuFinderTest : public RokuFixture {
protected:
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void discover(FakeRokuPlayer& player)
    {
        ASSERT_TRUE(player.ok());
        // Discovery reports players on its own thread.
        std::thread([&] { finder->addRokuDevice(rokuSighting(player)); }).join();
        // The join above means the add has returned, so what it posted to the main loop is queued
        // by now and runs here. Tests can therefore check the list straight after discover().
        loop.runPending();
    }
    void TearDown() override
    {
        // Reaches only devices still in the registry; one that was replaced or lost during the
        // test is not stopped here.
        for (const auto& device : finder->rokuDevices()) device->stop();
        RokuFixture::TearDown();
    }

    std::shared_ptr<RokuFinder> finder = std::make_shared<RokuFinder>();
};

} // namespace

TEST_F(RokuFinderTest, ReachablePlayersAreListed)
{
    FakeRokuPlayer installed("127.0.0.141");
    FakeRokuPlayer limited("127.0.0.142", {.serial = "LIMITED00001", .friendlyName = "Bedroom Roku"});
    limited.setAccess(FakeRokuPlayer::Access::Limited);
    FakeRokuPlayer silent("127.0.0.143", {.serial = "SILENT000001", .friendlyName = "Garage Roku"});
    silent.setAccess(FakeRokuPlayer::Access::Silent);
    LogReader log;
    discover(installed);
    discover(limited);
    discover(silent);

    auto shown = listed();
    // Sorting makes the check independent of discovery order. The expected list must itself be in
    // sorted order, so new serials may mean swapping its two entries.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"ROKU " + limited.uuid(), "ROKU " + installed.uuid()}));
    // Exactly one line for three players: the silent one causes it, while limited access still
    // counts as reachable.
    EXPECT_EQ(log.count("RKF : Roku not reachable, probably it is OON Roku"), 1u);
    const auto limitedDevice = finder->deviceWithUUID(limited.uuid());
    ASSERT_TRUE(limitedDevice);
    EXPECT_TRUE(limitedDevice->isLimitedAccess());
    EXPECT_FALSE(limitedDevice->isActive());
    // The limited player is listed but not active, so the active devices are just the installed
    // player's registered object.
    EXPECT_EQ(finder->activeDevices(), (std::vector<RokuFinder::Device>{finder->deviceWithUUID(installed.uuid())}));
}

TEST_F(RokuFinderTest, RediscoveredPlayerReplacesTheOlderObject)
{
    FakeRokuPlayer player("127.0.0.144");
    discover(player);
    const auto first = finder->deviceWithUUID(player.uuid());
    // Without a running heartbeat at this point, the later check that it ends would pass for
    // nothing.
    ASSERT_TRUE(first && first->isHeartbeatRunning());
    discover(player);
    const auto second = finder->deviceWithUUID(player.uuid());
    ASSERT_TRUE(second);
    // The test still holds the first object, so the second cannot have been given the same address
    // by chance.
    EXPECT_NE(first, second);
    EXPECT_EQ(finder->rokuDevices().size(), 1u);
    EXPECT_TRUE(first->isStopped());
    EXPECT_EQ(listed(), (std::vector<std::string>{"ROKU " + player.uuid()}));
    // Only the newer object's heartbeat goes on.
    EXPECT_TRUE(pump([&] { return !first->isHeartbeatRunning(); }));
    EXPECT_TRUE(second->isHeartbeatRunning());
}

TEST_F(RokuFinderTest, LostPlayerLeavesTheRegistry)
{
    FakeRokuPlayer player("127.0.0.145");
    discover(player);
    ASSERT_EQ(finder->rokuDevices().size(), 1u);
    // Nobody tells the finder about the loss. Pumping moves virtual time on until the registry
    // drops the player by itself.
    player.setAccess(FakeRokuPlayer::Access::Dropped);
    ASSERT_TRUE(pump([&] { return finder->rokuDevices().empty(); }));
}

TEST_F(RokuFinderTest, ResetTakesInstalledPlayersOffTheList)
{
    FakeRokuPlayer installed("127.0.0.146");
    FakeRokuPlayer limited("127.0.0.147", {.serial = "LIMITED00002"});
    limited.setAccess(FakeRokuPlayer::Access::Limited);
    discover(installed);
    discover(limited);
    ASSERT_EQ(listed().size(), 2u);
    // Taken before the reset, so the objects stay alive and can be asked whether they were stopped
    // after the registry let go of them.
    const auto devices = finder->rokuDevices();
    // Reset runs on a second thread while settle() turns the main loop here, so work that it hands
    // to the loop can run before the join.
    std::thread reset([&] { finder->resetDeviceList(); });
    // The result is kept and asserted only after the join: an ASSERT that returned with the thread
    // still joinable would end the whole process.
    const bool emptied = settle([&] { return finder->rokuDevices().empty(); });
    reset.join();
    ASSERT_TRUE(emptied);
    // The registry is empty, yet the limited player's entry stays on the renderer list; both
    // device objects are stopped all the same.
    EXPECT_EQ(listed(), (std::vector<std::string>{"ROKU " + limited.uuid()}));
    for (const auto& device : devices) EXPECT_TRUE(device->isStopped());
}

TEST_F(RokuFinderTest, RequestsGoToTheRegisteredPlayerOfTheUUID)
{
    FakeRokuPlayer player("127.0.0.148");
    discover(player);
    finder->setRokuChannelID(kRokuStoreID);
    const auto stranger = rokuSighting(player);
    // The record keeps the player's address and name and differs only in its UUID, so a refusal
    // can come only from the lookup by UUID.
    stranger->setUuid(std::string("roku:ecp:SOMEONEELSE"));
    LogReader log;
    struct Case {
        std::function<bool(const RokuFinder::Record&)> request;
        const char* missing;
    };
    const std::vector<Case> cases = {
        {[&](const auto& d) { return finder->pauseMediaOnDevice(d); }, "RKF : Cannot find specified Roku device to PAUSE"},
        {[&](const auto& d) { return finder->resumeMediaOnDevice(d); }, "RKF : Cannot find specified Roku device to RESUME"},
        {[&](const auto& d) { return finder->seekMedia(30, d); }, "RKF : Cannot find specified Roku device to SEEK"},
        {[&](const auto& d) { return finder->stopMediaOnDevice(d); }, "RKF : Cannot find specified Roku device to STOP"},
        {[&](const auto& d) { return finder->playMedia("http://10.0.0.2:1/mirror/a", "", d); },
         "RKF : Cannot find specified Roku device"},
        {[&](const auto& d) { return finder->installPlayerOnDevice(d); },
         "RKF : Cannot find specified Roku device to install player app"},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, because the playMedia text is also the beginning of the
        // other messages and could match lines logged earlier.
        const size_t before = log.count(c.missing);
        EXPECT_FALSE(c.request(stranger)) << c.missing;
        EXPECT_EQ(log.count(c.missing), before + 1) << c.missing;
    }
    EXPECT_FALSE(finder->getPositionFromDevice(stranger));
    EXPECT_TRUE(player.launches().empty());
    // The stranger's record carries the player's real address, so zero here shows that the
    // requests were turned away before anything was sent.
    EXPECT_EQ(player.connectionsAccepted(), 0u);

    // The same player as another object (the renderer's record) reaches the registered device.
    EXPECT_TRUE(finder->seekMedia(30, rokuSighting(player)));
    ASSERT_TRUE(player.waitForReceived("action/seek 30"));
    EXPECT_TRUE(finder->installPlayerOnDevice(rokuSighting(player)));
    ASSERT_TRUE(player.waitForLaunches(1));
    // The store ID set on the finder above comes back as the contentID, 581734.
    EXPECT_EQ(player.launches()[0], "/launch/11?contentID=581734");
}

TEST_F(RokuFinderTest, InstalledChannelIsAnnouncedOnTheMainLoop)
{
    FakeRokuPlayer player("127.0.0.149");
    // Set before discovery, so the device starts out without the channel and only the later
    // install can make it active.
    player.setChannelInstalled(false);
    player.setInstallOnRequest(true);
    discover(player);
    std::vector<std::pair<std::string, bool>> announced;
    finder->setActivationHandler([&](const RokuFinder::Device& device) {
        // The thread is asked inside the handler, which records where the call really arrived.
        announced.emplace_back(device->uuid().value_or(""), loop.isMainThread());
    });
    finder->setRokuChannelID(kRokuStoreID);
    ASSERT_TRUE(finder->installPlayerOnDevice(rokuSighting(player)));
    ASSERT_TRUE(pump([&] { return !announced.empty(); }));
    EXPECT_EQ(announced, (std::vector<std::pair<std::string, bool>>{{player.uuid(), true}}));
}
