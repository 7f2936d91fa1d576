// A relay device with a recording relay client: what its player's properties change, the
// commands it sends, and its streamer across stop and play.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONTSStreamer.h"

#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RelayTestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Makes relay devices whose messages land in a recorder instead of on a socket. Frames come from a
// scripted source and the sending pace from a virtual loop, so a test decides when a frame exists
// and when it leaves. The devices are locals of the tests and go before the members they point to.
class RelayDevice : public ::testing::Test {
protected:
    std::shared_ptr<OONDevice> make(const std::string& remoteID = "r1")
    {
        OONDevice::Environment environment;
        environment.streaming = {[this] { return &engine; }, &pacing};
        // Background work runs inside the call that starts it, so a command is in the recorder as
        // soon as the method returns and needs no waiting.
        environment.runInBackground = [](std::function<void()> task) { task(); };
        return OONDevice::initWithRemoteID(remoteID, "S1", relay, environment);
    }
    // The full message a playback command should produce. The peer is fixed to "r1", the default
    // of make(), so it fits only devices made without an id of their own.
    json command(const std::string& content)
    {
        return {{"action", "send"}, {"peer", "r1"}, {"content", content}, {"contenttype", "PLAYBACKCONTROL"},
                {"sequencenumber", 0}};
    }

    platform::VirtualMainLoop pacing;
    tavtest::ScriptedStreamSource engine;
    std::shared_ptr<tavtest::RecordingRelay> relay = std::make_shared<tavtest::RecordingRelay>();
};

TEST_F(RelayDevice, PropertiesSetWhatTheyNameAndNothingElse)
{
    struct Row {
        json properties;
        const char* alias;
        bool rotate, cmaf, proxy, local;
    };
    // A fresh device answers "OONTS", rotates, takes TS, needs a proxy and is not local.
    const std::vector<Row> rows = {
        {json::object(), "OONTS", true, false, true, false},
        {{{"manufacturer", "SAMSUNG"}}, "OONSamsung", true, false, true, false},
        {{{"manufacturer", "Samsung"}}, "OONTS", true, false, true, false},
        {{{"manufacturer", "ROKU"}}, "OONRoku", true, false, true, false},
        {{{"manufacturer", "LG"}, {"CMAF", "yes"}}, "OONCMAFLG", true, true, true, false},
        {{{"manufacturer", "LG"}, {"CMAF", "NO"}}, "OONTSLG", true, false, true, false},
        {{{"rotateOnDevice", "1"}}, "OONTS", true, false, true, false},
        {{{"rotateOnDevice", 1}}, "OONTS", true, false, true, false},
        {{{"rotateOnDevice", "true"}}, "OONTS", false, false, true, false},
        {{{"rotateOnDevice", 0}}, "OONTS", false, false, true, false},
        {{{"proxyrequired", "no"}, {"localnetwork", "yes"}}, "OONTS", true, false, false, true},
        {{{"proxyrequired", "Yes"}, {"localnetwork", "YES"}}, "OONTS", true, false, true, false},
        {{{"CMAF", true}, {"manufacturer", 7}}, "OONTS", true, false, true, false}, // other JSON types are not read
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.properties.dump());
        // A new device for each row, since properties stay set and one row's manufacturer would
        // show in the next.
        const auto device = make();
        device->setProperties(row.properties);
        EXPECT_EQ(device->alias(), row.alias);
        EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), row.rotate);
        EXPECT_EQ(device->cMAF(), row.cmaf);
        // The cast gives null when the streamer is no OONTSStreamer, so this line says that
        // exactly the CMAF devices have another kind of streamer.
        EXPECT_EQ(std::dynamic_pointer_cast<OONTSStreamer>(device->streamer()) == nullptr, row.cmaf);
        EXPECT_EQ(device->proxyrequired(), row.proxy);
        EXPECT_EQ(device->localnetwork(), row.local);
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeRelay);
    }

    const auto device = make();
    device->setProperties({{"friendlyName", "Far TV"}, {"uuid", "u-1"}, {"host", "198.51.100.4"},
                           {"modelName", "M"}, {"modelNumber", "2"}, {"modelDescription", "D"}});
    const auto first = device->streamer();
    // Properties that are no object leave the fields alone, but the call still stops the present
    // streamer and puts a new one in its place. Code that keeps a streamer across this call is
    // left with a stopped one.
    device->setProperties("not an object");
    EXPECT_EQ(device->friendlyName(), "Far TV");
    EXPECT_EQ(device->uuid(), "u-1");
    EXPECT_EQ(device->host(), "198.51.100.4");
    EXPECT_EQ(device->modelDescription(), "D");
    EXPECT_NE(device->streamer(), first) << "the streamer is replaced all the same";
    EXPECT_TRUE(first->isStopped());
}

TEST_F(RelayDevice, CommandsGoToThePlayerAsPlaybackControl)
{
    const auto device = make();
    // Making the device already sends one message. Taking it empties the recorder, so the list
    // compared below holds the commands alone.
    ASSERT_EQ(relay->take().size(), 1u) << "the property request";
    device->pauseMedia();
    device->resumeMedia();
    device->seekMedia(4242);
    device->getPosition();
    device->stopMedia();
    EXPECT_EQ(relay->take(), (std::vector<json>{command("PAUSE"), command("RESUME"), command("SEEK_4242"),
                                                command("POSITION"), command("STOP")}));

    json information{{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 2}};
    EXPECT_TRUE(device->sendAppInformationUpdate(information));
    const auto sent = relay->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("contenttype"), "SENDERINFO");
    // Compared after the call and in parsed form, so the order of the keys in the text does not
    // matter.
    EXPECT_EQ(json::parse(sent[0].at("content").get<std::string>()), information);
}

TEST_F(RelayDevice, StopThenPlayStreamsFramesAgainFromNumberOne)
{
    const auto device = make();
    // proxyrequired "NO" lets a play stream straight to the player; a fresh device needs a proxy
    // and would send its "PLAY" without starting a stream.
    device->setProperties({{"manufacturer", "LG"}, {"CMAF", "YES"}, {"proxyrequired", "NO"}});
    relay->take();
    device->playMedia("mirror://ignored", "video/mp4");
    EXPECT_EQ(relay->take(), std::vector<json>{command("PLAY")});
    const auto first = device->streamer();
    // The reader runs on a thread of its own. Waiting until it is parked in a read makes sure that
    // the frame published next goes to this streamer.
    ASSERT_TRUE(engine.waitForParkedRead());
    engine.publish({std::vector<uint8_t>(100, 1), 0, 0, 0, 4});
    ASSERT_TRUE(tavtest::eventually([&] { return first->pendingMessageCount() == 1; }));
    ASSERT_TRUE(engine.waitForParkedRead()) << "its next read";

    device->stopMedia();
    // Published after the stop, so the reader wakes from its read, finds its streamer stopped and
    // ends. Without this it would stay parked and could take the frame meant for the second
    // streamer.
    engine.publish({}); // the read in progress ends without data
    EXPECT_TRUE(first->isStopped());
    const auto second = device->streamer();
    ASSERT_NE(second, first);
    EXPECT_FALSE(second->isReading()) << "idle until the next play";
    EXPECT_EQ(second->peer(), "r1");

    device->playMedia("mirror://ignored", "video/mp4");
    // The old reader has to be gone first, or the parked read awaited below could still be the old
    // one.
    ASSERT_TRUE(tavtest::eventually([&] { return !first->isReading(); }));
    ASSERT_TRUE(engine.waitForParkedRead());
    engine.publish({std::vector<uint8_t>(100, 2), 0, 0, 0, 4});
    ASSERT_TRUE(tavtest::eventually([&] { return second->pendingMessageCount() == 1; }));
    // The queues empty at the pace of the virtual loop, so neither frame leaves before this step.
    pacing.advance(20ms);

    std::vector<json> pieces;
    for (const auto& message : relay->take()) {
        // A frame of 100 bytes fits into a single piece, which is then its last one, so counting
        // these pieces counts the frames. Other messages, such as the "PLAY", are passed over.
        if (message.at("contenttype") == "lastvideofragment") pieces.push_back(message);
    }
    ASSERT_EQ(pieces.size(), 2u) << "the old streamer's queue still leaves";
    // Each streamer numbers its own frames. If the count ran on across the stop, the second piece
    // would carry 2.
    EXPECT_EQ(pieces[0].at("sequencenumber"), 1);
    EXPECT_EQ(pieces[1].at("sequencenumber"), 1);
    // Ends the read that the second streamer still has open, so that no reader is left waiting
    // when the source is destroyed.
    engine.publish({});
}

} // namespace
