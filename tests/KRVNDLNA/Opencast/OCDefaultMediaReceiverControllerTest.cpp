// The receiver controller: how receiver statuses are kept, and, against the fake receiver
// over TLS, the join of our receiver application, the media requests as the receiver gets
// them, and the polling of the media status while it plays.
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverController.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace casttest;
using nlohmann::json;
using tavtest::FakeCastReceiver;

namespace {

// The application ID the tests set as ours; an application listed under a different one must be
// passed over.
const std::string kAppId = "5C3F0A7B";

// Display name and session ID are built from the transport ID, so entries stay distinguishable
// even when they share an application ID: "web-7" gives "session-web-7". The triple braces around
// the namespace make an array holding one object.
json application(const std::string& appId, const std::string& transportId, const std::string& statusText = "Idle")
{
    return {{"appId", appId},
            {"displayName", "Receiver " + transportId},
            {"namespaces", {{{"name", OCNamespaces::kMedia}}}},
            {"sessionId", "session-" + transportId},
            {"statusText", statusText},
            {"transportId", transportId}};
}

// Takes any JSON value as the status, not just an object, so a test can also send a malformed one
// such as "busy".
json receiverStatus(json status)
{
    return {{"type", "RECEIVER_STATUS"}, {"requestId", 0}, {"status", std::move(status)}};
}

TEST(ReceiverController, StatusesKeepWhatTheyDoNotMention)
{
    // This controller is not on a connection. Messages are handed to it directly, which tests the
    // keeping of statuses without the join that a live connection would add.
    const auto controller = OCDefaultMediaReceiverController::init();
    const auto delegate = std::make_shared<RecordingReceiverDelegate>();
    controller->setDelegate(delegate);
    controller->setChromecastAppID(kAppId);
    const auto receive = [&](const json& message) { controller->didReceiveTextMessage(message.dump()); };

    // An application that is not ours comes first and ours is listed twice, so the choice must go
    // by application ID and take the first match, "web-7".
    receive(receiverStatus({{"isActiveInput", true},
                            {"isStandBy", false},
                            {"volume", {{"level", 0.25}, {"muted", true}}},
                            {"applications", {application("E8C28D3C", "web-1"), application(kAppId, "web-7"),
                                              application(kAppId, "web-8")}}}));
    auto status = controller->status();
    EXPECT_TRUE(status.isActiveInput);
    EXPECT_FALSE(status.isStandBy);
    EXPECT_FLOAT_EQ(status.volumeLevel, 0.25f);
    EXPECT_TRUE(status.volumeMuted);
    ASSERT_EQ(status.applications.size(), 3u);
    EXPECT_EQ(status.applications[1].statusText, "Ready To Cast"); // whatever the receiver said
    // Only the chosen entry gets the fixed text; the second one with our ID keeps what was sent.
    EXPECT_EQ(status.applications[2].statusText, "Idle");
    EXPECT_EQ(status.applications[1].namespaces, (json{{{"name", OCNamespaces::kMedia}}}));
    // The message did carry "session-web-7", but the stored application has no session ID.
    EXPECT_FALSE(status.applications[1].sessionId);
    EXPECT_EQ(controller->transportId(), "web-7");
    EXPECT_EQ(controller->mediaReceiverApplication()->transportId, "web-7");

    // Without volume or applications the stored ones stay, and ours is chosen again.
    receive(receiverStatus({{"isActiveInput", false}}));
    // The variable holds a copy, so it has to be fetched again after each message to show the
    // change.
    status = controller->status();
    EXPECT_FALSE(status.isActiveInput);
    EXPECT_FLOAT_EQ(status.volumeLevel, 0.25f);
    EXPECT_EQ(status.applications.size(), 3u);
    EXPECT_EQ(delegate->read([&] { return delegate->receiverStatuses.size(); }), 2u);

    // Without our application the status is kept but nobody hears of it; the transport stays.
    receive(receiverStatus({{"applications", {application("E8C28D3C", "web-1")}}}));
    // A list that is present replaces the stored one as a whole, here three entries by one; it is
    // not merged with it.
    EXPECT_EQ(controller->status().applications.size(), 1u);
    EXPECT_FALSE(controller->mediaReceiverApplication());
    EXPECT_EQ(controller->transportId(), "web-7");
    // Still 2, from the first two messages: the delegate hears of a status only when our
    // application was found in the list.
    EXPECT_EQ(delegate->read([&] { return delegate->receiverStatuses.size(); }), 2u);

    // Values of unexpected types read as absent; a status that is no object changes nothing.
    receive(receiverStatus({{"applications", 7}, {"isStandBy", "yes"}, {"volume", "loud"}}));
    receive(receiverStatus("busy"));
    receive(json::array({"RECEIVER_STATUS"}));
    status = controller->status();
    // Each wrong type falls back as if the key were missing: applications sent as 7 leave the one
    // stored entry, "yes" for standby reads false, and "loud" leaves the level at 0.25. The string
    // status and the top-level array are passed over without an exception.
    EXPECT_EQ(status.applications.size(), 1u);
    EXPECT_FALSE(status.isStandBy);
    EXPECT_FLOAT_EQ(status.volumeLevel, 0.25f);

    receive({{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}, {"requestId", 1}});
    // The reason reaches the delegate as the JSON value it was sent as.
    EXPECT_EQ(delegate->read([&] { return delegate->launchErrors; }), (std::vector<json>{"NOT_FOUND"}));
    // Not on a connection: nothing was joined.
    EXPECT_FALSE(controller->applicationHasLaunched());
}

// A connection to the fake receiver with a receiver controller on it. Timers follow a
// virtual main loop, so the status polling runs only when the test moves time on.
class ReceiverSession : public ::testing::Test {
protected:
    // The order matters. The virtual loop is installed before anything can set a timer, the
    // controller gets its application ID and delegate before it is added and can receive statuses,
    // and the wait for two frames lets PING and CONNECT arrive first, so that frames a test causes
    // come after them.
    void SetUp() override
    {
        ASSERT_TRUE(pki().ok);
        platform::MainLoop::setMain(&loop);
        ASSERT_TRUE(receiver.ok());
        device = std::make_shared<OCDevice>("127.0.0.1", receiver.port());
        manager = OCDeviceManager::initWithDevice(device, "tv.korvane.tavrimo");
        manager->setDelegate(managerDelegate);
        manager->connect();
        ASSERT_TRUE(managerDelegate->waitFor("connected"));
        controller = OCDefaultMediaReceiverController::init();
        controller->setChromecastAppID(kAppId);
        controller->setDelegate(delegate);
        ASSERT_TRUE(manager->addChannel(controller));
        ASSERT_TRUE(receiver.waitForFrames(2));
    }
    // The manager goes first, which closes the connection while the loop is still installed. The
    // loop is a member of this fixture and must not stay registered as the main loop once the
    // fixture is destroyed.
    void TearDown() override
    {
        manager.reset();
        platform::MainLoop::setMain(nullptr);
    }

    // Frames on a namespace of one type.
    std::vector<FakeCastReceiver::Frame> sent(const std::string& ns, const std::string& type)
    {
        // What has arrived so far, without waiting; a test that expects a frame still on its way
        // calls waitForSent first.
        std::vector<FakeCastReceiver::Frame> result;
        for (auto& frame : receiver.framesOn(ns)) {
            if (frame.type() == type) {
                result.push_back(std::move(frame));
            }
        }
        return result;
    }
    bool waitForSent(const std::string& ns, const std::string& type, size_t count)
    {
        // The count covers the whole session, not just frames since the call: to wait for a second
        // CONNECT, pass 2, the first being the connection's own.
        return receiver.waitFor([&](const std::vector<FakeCastReceiver::Frame>& frames) {
            return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& frame) {
                       return frame.ns == ns && frame.type() == type;
                   })) >= count;
        });
    }
    // Joins with our application on the given transport.
    void join(const std::string& transport = "web-41")
    {
        // The wait for GET_STATUS is what makes the join complete: it is the last frame of the
        // join, so the transport and sender ID are settled when this returns. A failed assertion
        // here leaves only this helper, not the test that called it.
        receiver.send(OCNamespaces::kReceiver,
                      receiverStatus({{"isStandBy", false}, {"applications", {application(kAppId, transport)}}}));
        ASSERT_TRUE(waitForSent(OCNamespaces::kMedia, "GET_STATUS", 1));
    }
    // A request ID equal to that of a request makes this its answer; 0 makes it a broadcast nobody
    // asked for. The status is an array of one entry, the session number in it being the one later
    // requests must quote.
    void sendMediaStatus(int64_t requestId, const std::string& state, int64_t session = 7)
    {
        receiver.send(OCNamespaces::kMedia, json{{"type", "MEDIA_STATUS"},
                                                 {"requestId", requestId},
                                                 {"status", {{{"mediaSessionId", session}, {"playerState", state}}}}});
    }
    size_t mediaStatusesSeen()
    {
        return delegate->read([&] { return delegate->mediaStatuses.size(); });
    }

    // Declared first, so it is destroyed last, after the objects whose timers run on it.
    platform::VirtualMainLoop loop;
    FakeCastReceiver receiver{receiverOptions()};
    std::shared_ptr<OCDevice> device;
    std::shared_ptr<RecordingManagerDelegate> managerDelegate = std::make_shared<RecordingManagerDelegate>();
    std::shared_ptr<OCDeviceManager> manager;
    std::shared_ptr<OCDefaultMediaReceiverController> controller;
    std::shared_ptr<RecordingReceiverDelegate> delegate = std::make_shared<RecordingReceiverDelegate>();
};

TEST_F(ReceiverSession, JoinsTheFirstListedApplicationOnce)
{
    receiver.send(OCNamespaces::kReceiver,
                  receiverStatus({{"isStandBy", false},
                                  {"applications", {application(kAppId, "web-41"), application(kAppId, "web-42")}}}));
    // GET_STATUS follows the CONNECT of the join, so once it is here the CONNECT can be looked up
    // without a further wait.
    ASSERT_TRUE(waitForSent(OCNamespaces::kMedia, "GET_STATUS", 1));
    const auto connects = sent(OCNamespaces::kConnection, "CONNECT");
    ASSERT_EQ(connects.size(), 2u); // the connection's own, then the join
    const auto& joinConnect = connects[1];
    std::smatch number;
    // The sender ID is "sender-" with a number of at most 99998, chosen by the controller; the
    // connection itself speaks as "sender-0".
    ASSERT_TRUE(std::regex_match(joinConnect.sourceId, number, std::regex("sender-([0-9]+)"))) << joinConnect.sourceId;
    EXPECT_LE(std::stol(number[1]), 99998);
    EXPECT_EQ(joinConnect.sourceId, controller->senderId());
    EXPECT_EQ(joinConnect.destinationId, "web-41");

    const auto status = sent(OCNamespaces::kMedia, "GET_STATUS").front();
    // The first number drawn is 1, and the session is 0 because no media status has named one yet.
    EXPECT_EQ(status.json(), (json{{"type", "GET_STATUS"}, {"requestId", 1}, {"mediaSessionId", 0}}));
    EXPECT_EQ(status.sourceId, controller->senderId());
    EXPECT_EQ(status.destinationId, "web-41");
    // The join came after the frames before it.
    const auto frames = receiver.frames();
    // CONNECT must come directly before GET_STATUS, since it opens the virtual connection to the
    // application over which the request travels.
    EXPECT_EQ(frames.back().type(), "GET_STATUS");
    EXPECT_EQ(frames[frames.size() - 2].type(), "CONNECT");
    EXPECT_EQ(delegate->read([&] { return delegate->launches; }), 1);

    // Another status joins nothing again; the transport follows it.
    receiver.send(OCNamespaces::kReceiver,
                  receiverStatus({{"isStandBy", false}, {"applications", {application(kAppId, "web-43")}}}));
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->receiverStatuses.size() == 2; }));
    // Real time for a second CONNECT to arrive if one were wrongly sent; the unchanged count means
    // little without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent(OCNamespaces::kConnection, "CONNECT").size(), 2u);
    EXPECT_EQ(delegate->read([&] { return delegate->launches; }), 1);
    EXPECT_EQ(controller->transportId(), "web-43");
}

TEST_F(ReceiverSession, StandbyHoldsTheJoinUntilTheReceiverWakes)
{
    receiver.send(OCNamespaces::kReceiver,
                  receiverStatus({{"isStandBy", true}, {"applications", {application(kAppId, "web-41")}}}));
    // Standby does not keep the status from the delegate; it holds back just the join, so no
    // second CONNECT is sent and no transport is set.
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->receiverStatuses.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent(OCNamespaces::kConnection, "CONNECT").size(), 1u);
    EXPECT_FALSE(controller->transportId());

    // This status lists no applications. The join has to take "web-41" from the list kept from the
    // first one.
    receiver.send(OCNamespaces::kReceiver, receiverStatus({{"isStandBy", false}}));
    ASSERT_TRUE(waitForSent(OCNamespaces::kConnection, "CONNECT", 2));
    EXPECT_EQ(sent(OCNamespaces::kConnection, "CONNECT")[1].destinationId, "web-41");
}

TEST_F(ReceiverSession, MediaRequestsAsTheReceiverGetsThem)
{
    join();
    // Before any media status the channel refuses what needs one.
    EXPECT_EQ(controller->mediaChannel()->play(), -1);
    // Answers the GET_STATUS of the join, whose request ID is 1.
    sendMediaStatus(1, "IDLE");
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->mediaStatuses.size() == 1; }));

    const std::string url = "http://10.0.0.5:8080/spiegel?alias=CAST&chunked=true";
    controller->loadMediaFromURL(url, "video/mp4", true);
    ASSERT_TRUE(waitForSent(OCNamespaces::kMedia, "LOAD", 1));
    const auto load = sent(OCNamespaces::kMedia, "LOAD").front();
    EXPECT_EQ(load.json(), (json{{"type", "LOAD"},
                                 {"media",
                                  {{"contentId", url},
                                   {"streamType", 2},
                                   {"contentType", "video/mp4"},
                                   {"metadata", json::object()},
                                   {"streamDuration", 0},
                                   {"customData", json::object()}}},
                                 {"autoplay", true},
                                 {"currentTime", 0},
                                 {"requestId", 2}}));
    EXPECT_EQ(load.destinationId, "web-41");
    // Quotes the request ID of the LOAD, which makes it the answer the controller is waiting for;
    // the delegate is then told of the load with the new session, 9. The requests below must use 9
    // and no longer the 7 of the status before.
    sendMediaStatus(2, "PAUSED", 9);
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->loads.size() == 1; }));
    EXPECT_EQ(delegate->read([&] { return delegate->loads; }), (std::vector<int64_t>{9}));

    // Five calls make six frames, since stop() sends an APP_UPDATE with "stop" and then the STOP
    // itself. STOP is the last of all, so waiting for it means the other five have arrived too.
    controller->play();
    controller->seekToPosition(42.5);
    controller->sendAppDetails(R"({"action":"appupdate"})");
    controller->setVolume(0.5f);
    controller->stop();
    ASSERT_TRUE(waitForSent(OCNamespaces::kMedia, "STOP", 1));
    struct Expected {
        std::string ns;
        json message;
        // True for the request addressed to the receiver itself, from "sender-0" to "receiver-0";
        // the others go from our sender ID to the application's transport.
        bool platformIds;
    };
    // The request IDs run on from 3 to 8 across three namespaces, so all of them draw on one
    // counter. The values 0.5 and 42.5 are exact in binary, so the level survives the step from
    // float to double and can be compared for equality.
    const std::vector<Expected> expected = {
        {OCNamespaces::kMedia, {{"type", "PLAY"}, {"mediaSessionId", 9}, {"requestId", 3}}, false},
        {OCNamespaces::kMedia, {{"type", "SEEK"}, {"mediaSessionId", 9}, {"currentTime", 42.5}, {"requestId", 4}}, false},
        {OCNamespaces::kAppStatus,
         {{"type", "APP_UPDATE"}, {"appDetails", R"({"action":"appupdate"})"}, {"mediaSessionId", 9}, {"requestId", 5}},
         false},
        {OCNamespaces::kReceiver,
         {{"type", "SET_VOLUME"}, {"volume", {{"level", 0.5}}}, {"mediaSessionId", 9}, {"requestId", 6}}, true},
        {OCNamespaces::kAppStatus, {{"type", "APP_UPDATE"}, {"stop", 1}, {"mediaSessionId", 9}, {"requestId", 7}}, false},
        {OCNamespaces::kMedia, {{"type", "STOP"}, {"mediaSessionId", 9}, {"requestId", 8}}, false},
    };
    const auto frames = receiver.frames();
    // Guards the iterator arithmetic below, which would reach before the first frame if fewer had
    // arrived.
    ASSERT_GE(frames.size(), expected.size());
    // The last six frames are just these requests: virtual time stands still in this test, so no
    // poll from a timer can slip in between them.
    const auto tail = std::vector<FakeCastReceiver::Frame>(frames.end() - static_cast<long>(expected.size()), frames.end());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message.dump());
        EXPECT_EQ(tail[i].ns, expected[i].ns);
        EXPECT_EQ(tail[i].json(), expected[i].message);
        EXPECT_EQ(tail[i].sourceId, expected[i].platformIds ? "sender-0" : controller->senderId());
        EXPECT_EQ(tail[i].destinationId, expected[i].platformIds ? "receiver-0" : "web-41");
    }
    // The PLAY refused before any media status was never sent.
    EXPECT_EQ(sent(OCNamespaces::kMedia, "PLAY").size(), 1u);
}

TEST_F(ReceiverSession, PlayingIsPolledOnceASecondHoweverOftenItIsReported)
{
    // The receiver answers every GET_STATUS with the player's state.
    std::mutex stateMutex;
    // Read by the responder and changed further down by the test, hence the mutex.
    std::string playerState = "PLAYING";
    // The answer repeats the request's ID and swaps its two addresses, so it travels from the
    // application's transport back to our sender ID as a real answer would.
    receiver.setResponder([&](FakeCastReceiver& fake, const FakeCastReceiver::Frame& frame) {
        if (frame.ns == OCNamespaces::kMedia && frame.type() == "GET_STATUS") {
            std::lock_guard lock(stateMutex);
            fake.send(OCNamespaces::kMedia,
                      json{{"type", "MEDIA_STATUS"},
                           {"requestId", frame.json()["requestId"]},
                           {"status", {{{"mediaSessionId", 7}, {"playerState", playerState}}}}},
                      frame.destinationId, frame.sourceId);
        }
    });
    join();
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->mediaStatuses.size() == 1; }));
    // Leaves out the GET_STATUS of the join. The subtraction is unsigned, so this may be called
    // only after join().
    const auto polls = [&] { return sent(OCNamespaces::kMedia, "GET_STATUS").size() - 1; };

    // Ten seconds of PLAYING broadcasts every 200 ms, on top of the answers to the polls.
    size_t broadcasts = 0;
    // 50 steps of 200 ms make ten virtual seconds. The number of statuses to wait for is one for
    // the join's answer, one for each broadcast and one for each poll.
    for (int i = 0; i < 50; ++i) {
        sendMediaStatus(0, "PLAYING");
        ++broadcasts;
        // Every broadcast and every answered poll has reached the controller.
        ASSERT_TRUE(delegate->waitFor([&] { return delegate->mediaStatuses.size() >= 1 + broadcasts + polls(); }));
        // Time moves on only after the controller has seen everything sent so far; otherwise a
        // step could pass before the timer it should fire has been set.
        loop.advance(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->mediaStatuses.size() >= 1 + broadcasts + polls(); }));
    const size_t during = polls();
    // One poll a second gives about ten in ten seconds, with some room for where the first and
    // last fall. If each of the 50 broadcasts started a timer of its own, the count would go far
    // beyond 11.
    EXPECT_GE(during, 8u);
    EXPECT_LE(during, 11u);

    // Once the media pauses the polling ends (a poll answered before the pause may ask once more).
    {
        // The lock is confined to this block so that it is free again before the next message: the
        // responder needs it to answer a poll.
        std::lock_guard lock(stateMutex);
        playerState = "PAUSED";
    }
    sendMediaStatus(0, "PAUSED");
    // The 2 stands for the join's answer and the PAUSED broadcast just sent.
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->mediaStatuses.size() >= 2 + broadcasts + polls(); }));
    // Lets a poll that was already due run out; one more is allowed. The second stretch of three
    // seconds below must then add none.
    loop.advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(polls(), during + 1);
    const size_t afterPause = polls();
    loop.advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(polls(), afterPause);
    // The responder refers to local variables of this test, while the receiver belongs to the
    // fixture and outlives them, so it must be taken out before they go.
    receiver.setResponder(nullptr);
}

} // namespace
