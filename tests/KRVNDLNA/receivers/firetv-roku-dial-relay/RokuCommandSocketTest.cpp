// The receiver channel's command socket against a fake channel: what is written, when the
// connection opens, and the status lines that come back as progress notifications.
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RokuTestSupport.h"

#include "platform/UserDefaults.h"
#include "tests/support/LogReader.h"

#include <algorithm>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

class RokuSocketTest : public RokuFixture {
protected:
    std::shared_ptr<RokuDevice> deviceFor(FakeRokuPlayer& player)
    {
        EXPECT_TRUE(player.ok());
        return RokuDevice::initWithDevice(rokuSighting(player), events);
    }
    void TearDown() override
    {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        defaults.removeObjectForKey("deviceType");
        defaults.removeObjectForKey("orientation");
        RokuFixture::TearDown();
    }
};

} // namespace

TEST_F(RokuSocketTest, CommandsAreWrittenAsTheyAre)
{
    FakeRokuPlayer player("127.0.0.121");
    const auto device = deviceFor(player);
    device->seekMedia(75);
    ASSERT_TRUE(player.waitForReceived("action/seek 75"));
    ASSERT_TRUE(pump([&] { return device->isCommunicationChannelActive(); }));
    device->pauseMedia();
    device->resumeMedia();
    device->stopMedia();
    nlohmann::json information = {{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"aspectRatio", 1.7}};
    device->sendAppInformationUpdate(information);
    ASSERT_TRUE(player.waitForReceived("landscape"));
    EXPECT_EQ(player.received(), "action/seek 75action/pauseaction/resumeaction/stopaction/appupdate MacOS landscape");
    EXPECT_EQ(player.connectionsAccepted(), 1u);
    device->stop();
}

TEST_F(RokuSocketTest, OnlyTheLatestCommandWaitsForTheConnection)
{
    FakeRokuPlayer player("127.0.0.122");
    const auto device = deviceFor(player);
    {
        // Both commands are handed over before the connection can come up.
        SocketThreadHold hold;
        device->pauseMedia();
        device->seekMedia(12);
    }
    ASSERT_TRUE(player.waitForReceived("action/seek 12"));
    pumpFor(1500ms);
    EXPECT_EQ(player.received(), "action/seek 12");
    device->stop();
}

// Commands given one after another while the connection is up are each written whole, in
// the order given: one write at a time on the stream. Commands of 80 KiB are more than the
// socket takes at once and leave in pieces, so writes in flight together would interleave.
TEST_F(RokuSocketTest, CommandsSentBackToBackArriveWholeAndInOrder)
{
    FakeRokuPlayer player("127.0.0.126");
    ASSERT_TRUE(player.ok());
    // Time enough for each large write however slowly the fake reads (a sanitizer build).
    const auto socket =
        std::make_shared<RokuCommandSocket>("127.0.0.126", RokuCommandSocket::Hooks{}, RokuCommandSocket::kPort, 10s);
    socket->sendMessage("action/pause");
    ASSERT_TRUE(player.waitForReceived("action/pause"));
    ASSERT_TRUE(pump([&] { return socket->isCommunicationChannelActive(); }));
    std::string expected = "action/pause";
    for (int i = 0; i < 50; ++i) {
        const std::string command = "action/appupdate MacOS " + std::to_string(i) + "-" +
                                    std::string(80 * 1024, static_cast<char>('a' + i % 26)) + ";";
        expected += command;
        socket->sendMessage(command);
    }
    ASSERT_TRUE(pump([&] { return player.receivedBytes() >= expected.size(); }, 20s))
        << player.receivedBytes() << " of " << expected.size() << " bytes";
    const std::string received = player.received();
    const auto differ = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(differ.first == expected.end()) << "first difference at byte " << (differ.first - expected.begin());
    EXPECT_TRUE(socket->isCommunicationChannelActive());
    EXPECT_EQ(player.connectionsAccepted(), 1u);
    socket->close();
}

// A channel that stops reading: a write not done within its 0.2 s closes the connection
// (posting "stopped") while the write's last piece may still be completing; the next command
// opens a new connection.
TEST_F(RokuSocketTest, AWriteNotDoneInTimeClosesTheConnection)
{
    FakeRokuPlayer player("127.0.0.127");
    const auto device = deviceFor(player);
    RokuProgress progress(device);
    LogReader log;
    device->pauseMedia();
    ASSERT_TRUE(player.waitForReceived("action/pause"));
    ASSERT_TRUE(pump([&] { return device->isCommunicationChannelActive(); }));
    player.setChannelReading(false);
    nlohmann::json information = {{"deviceType", "MacOS"}, {"orientation", std::string(8 << 20, 'x')}};
    device->sendAppInformationUpdate(information);
    ASSERT_TRUE(pump([&] { return progress.stoppedCount() == 1; }, 5s, 0ms));
    EXPECT_EQ(log.count("RKF : SOCKET TIMED OUT Err : the command was not written within 200 ms"), 1u);
    EXPECT_FALSE(device->isCommunicationChannelActive());
    player.setChannelReading(true);
    device->stopMedia();
    ASSERT_TRUE(player.waitForReceived("action/stop"));
    EXPECT_EQ(player.connectionsAccepted(), 2u);
    device->stop();
}

TEST_F(RokuSocketTest, FirstConnectionAfterPlaySendsAppInformationThenAsksForThePosition)
{
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    defaults.setObject("deviceType", std::string("MacOS"));
    defaults.setObject("orientation", std::string("landscape"));
    FakeRokuPlayer player("127.0.0.123");
    const auto device = deviceFor(player);
    device->playMedia("http://10.0.0.2:8080/mirror/ab12", "video/mp2t");
    ASSERT_TRUE(player.waitForReceived("action/appupdate MacOS landscape"));
    // The position request waits 1 s of the main loop's time.
    std::this_thread::sleep_for(200ms);
    loop.advance(900ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(player.received(), "action/appupdate MacOS landscape");
    ASSERT_TRUE(pump([&] { return player.received().ends_with("GET position"); }));
    EXPECT_EQ(player.received(), "action/appupdate MacOS landscapeGET position");
    device->stop();
}

TEST_F(RokuSocketTest, StatusLinesBecomeProgressNotifications)
{
    FakeRokuPlayer player("127.0.0.124");
    const auto device = deviceFor(player);
    RokuProgress progress(device);
    LogReader log;
    device->getPosition();
    ASSERT_TRUE(player.waitForConnection());
    ASSERT_TRUE(player.waitForReceived("GET position"));

    const auto sendInReads = [&](const std::vector<std::string>& reads) {
        for (const auto& bytes : reads) {
            player.send(bytes);
            std::this_thread::sleep_for(50ms);
        }
    };
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<nlohmann::json> posted;
    };
    const std::vector<Case> cases = {
        {"two lines in one read, in order",
         {"{\"status\":\"playing\",\"session\":\"s1\",\"position\":5,\"duration\":60}\n{\"status\":\"paused\",\"position\":6.5}\n"},
         {{{"status", "playing"}, {"session", "s1"}, {"position", 5.0}, {"duration", 60.0}},
          {{"status", "paused"}, {"position", 6.5}, {"duration", 0.0}}}},
        {"a line split over reads", {"{\"status\":\"buff", "ering\",\"position\":7}\n"},
         {{{"status", "buffering"}, {"position", 7.0}, {"duration", 0.0}}}},
        {"an array stands for its first element", {"[{\"status\":\"playing\",\"position\":\"8\"},{\"status\":\"x\"}]\n"},
         {{{"status", "playing"}, {"position", 8.0}, {"duration", 0.0}}}},
        {"short lines and broken JSON are skipped", {"{}\n\r\n  ok  \n{\"status\":\n}\n"}, {}},
        {"a line sent without its end", {"{\"status\":\"finished\",\"position\":9}"},
         {{{"status", "finished"}, {"position", 9.0}, {"duration", 0.0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = progress.posted().size();
        sendInReads(c.reads);
        ASSERT_TRUE(pump([&] { return progress.posted().size() >= before + c.posted.size(); }, 3s, 0ms));
        std::this_thread::sleep_for(100ms);
        const auto posted = progress.posted();
        ASSERT_EQ(posted.size(), before + c.posted.size());
        for (size_t i = 0; i < c.posted.size(); ++i) EXPECT_EQ(posted[before + i], c.posted[i]) << posted[before + i];
    }
    EXPECT_EQ(log.count("RKF : Error parsing JSON"), 1u) << log.sinceStart();

    // The channel going away reads as stopped; the next command opens a new connection.
    player.disconnect();
    ASSERT_TRUE(pump([&] { return progress.stoppedCount() == 1; }, 3s, 0ms));
    EXPECT_EQ(progress.posted().back(), (nlohmann::json{{"status", "stopped"}}));
    device->stopMedia();
    ASSERT_TRUE(player.waitForReceived("action/stop"));
    EXPECT_EQ(player.connectionsAccepted(), 2u);
    device->stop();
}

// A status line nested deeper than any status (up to the longest line the socket keeps)
// is dropped as no JSON, logged; it is never copied level by level.
TEST(RokuStatusLines, ALineNestedTooDeepIsDropped)
{
    LogReader log;
    const std::string deep = "[{\"status\": \"playing\", \"session\": " + std::string(30'000, '[') +
                             std::string(30'000, ']') + "}]";
    EXPECT_FALSE(RokuCommandSocket::statusOfLine(deep).has_value());
    EXPECT_EQ(log.count("RKF : Error parsing JSON: arrays and objects nested 30002 deep (at most 128)"), 1u)
        << log.sinceStart();
    const auto shallow = RokuCommandSocket::statusOfLine(R"([{"status": "playing", "session": [[7]]}])");
    ASSERT_TRUE(shallow.has_value());
    EXPECT_EQ(shallow->at("session"), "[[7]]");
}

// A status line that trickles in a byte at a time (found by the command-line fuzz target):
// tried as a whole after every read, a line of 60,000 bytes took minutes of the socket
// thread; now each byte is looked at once, the line is tried as a whole when its object
// closes, and a rest that failed is not tried again.
TEST(RokuStatusLines, ALineTrickledByteByByteIsTakenInOnePass)
{
    const std::string status =
        R"({"status": "playing", "session": ")" + std::string(60'000, 'x') + R"(", "position": 3})";
    const std::string broken = R"({"position": 1,} {"status": "paused"})";
    RokuCommandSocket::LineBuffer buffer;
    std::vector<std::string> lines;
    const auto take = [&](const std::string& text) {
        for (const char c : text) {
            RokuCommandSocket::takeLines(buffer, std::string_view(&c, 1),
                                         [&](const std::string& line) { lines.push_back(line); });
        }
    };
    take(status);
    EXPECT_EQ(lines, std::vector<std::string>{status});
    // The work counted, not the time: a fast machine gets through the square of 60,000 in
    // seconds too.
    EXPECT_LE(buffer.bytesLookedAt, 2 * status.size()) << "the scan, and one try of the whole line";
    // A rest that stops being JSON waits for its line's end, and is one line then; the rest
    // that failed is not tried again at each byte after it.
    take(broken);
    EXPECT_EQ(lines.size(), 1u);
    take("\n");
    EXPECT_EQ(lines, (std::vector<std::string>{status, broken}));
    EXPECT_TRUE(buffer.text.empty());
    EXPECT_LE(buffer.bytesLookedAt, 2 * (status.size() + broken.size() + 1));
}

TEST_F(RokuSocketTest, RefusedConnectionIsTriedFortyTimes)
{
    LogReader log;
    FakeRokuPlayer player("127.0.0.125");
    player.setChannelListening(false);
    const auto device = deviceFor(player);
    RokuProgress progress(device);
    device->pauseMedia();
    // Each refusal posts "stopped" and the next attempt follows 1 s later.
    ASSERT_TRUE(pump([&] { return progress.stoppedCount() == 1; }, 3s, 0ms));
    pumpFor(900ms, 100ms);
    EXPECT_EQ(progress.stoppedCount(), 1u);
    ASSERT_TRUE(pump([&] { return progress.stoppedCount() == 40; }, 20s, 250ms))
        << progress.stoppedCount() << " stopped after " << player.connectionsAccepted() << " connections\n"
        << log.sinceStart();
    pumpFor(10s, 250ms);
    EXPECT_EQ(progress.stoppedCount(), 40u);

    // The channel starts: the next command opens the connection and is written.
    player.setChannelListening(true);
    device->pauseMedia();
    ASSERT_TRUE(player.waitForReceived("action/pause"));
    EXPECT_EQ(player.received(), "action/pause");
    device->stop();
}
