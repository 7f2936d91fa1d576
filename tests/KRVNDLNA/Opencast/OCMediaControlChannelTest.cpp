// The media channel on its own: how media statuses are read (what they leave as it was,
// values of unexpected types), which requests need a media status, and how LOAD requests
// are answered.
#include "KRVNDLNA/Opencast/OCMediaControlChannel.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"

#include <gtest/gtest.h>

using namespace casttest;

namespace {

// Drives the channel without a connection: messages go straight into its text handler, and the
// recording delegate keeps what the channel tells it.
class MediaChannel : public ::testing::Test {
protected:
    void SetUp() override { channel.setDelegate(delegate); }
    // The message is turned into text first, so the channel's own parsing is part of what is
    // tested.
    void receive(const nlohmann::json& message) { channel.didReceiveTextMessage(message.dump()); }

    OCMediaControlChannel channel;
    std::shared_ptr<RecordingMediaDelegate> delegate = std::make_shared<RecordingMediaDelegate>();
};

// All steps go to one channel in order, so a row's expected values depend on the rows before it.
// Session, state and idle reason are read afresh from each status and fall back to 0, while the
// media item keeps its last known fields: the duration stays 60.5 through null, 0 and "60".
TEST_F(MediaChannel, StatusesAreReadWithTheLastKnownItem)
{
    using nlohmann::json;
    struct Expected {
        int64_t session, state, idleReason;
        // The two positions part in the row with a null currentTime: the status reads 0, but the
        // channel keeps the 3.25 of the row before.
        double position;         // of the status
        double approximate;      // the channel's last known position
        std::string contentID, contentType;
        int64_t streamType;
        double duration;
    };
    struct Step {
        std::string name;
        json message;
        Expected expected;
    };
    const json media = {{"contentId", "http://10.0.0.1:8080/spiegel"}, {"streamType", 2},
                        {"contentType", "video/mp4"},               {"metadata", {{"title", "x"}}},
                        {"duration", 60.5}};
    // Wraps the entry in a one-element list, the form in which the channel takes a status. The
    // last row builds its message by hand because it needs a plain object there, and its session 9
    // is not read.
    const auto status = [](json entry) { return json{{"type", "MEDIA_STATUS"}, {"requestId", 0}, {"status", {entry}}}; };
    // The expected numbers show the mapping of the texts: IDLE is 1, PLAYING 2, PAUSED 3 and
    // BUFFERING 4; FINISHED is 1, CANCELLED 2 and ERROR 4. A playerState sent as the number 2 is
    // not taken for PLAYING but gives 0. For the stream type a number is taken and cut to an
    // integer, 3.9 to 3, while the text "LIVE" leaves the 2 known before.
    const std::vector<Step> steps = {
        {"a full status",
         status({{"mediaSessionId", 3}, {"playerState", "PLAYING"}, {"currentTime", 12.5}, {"playbackRate", 1},
                 {"volume", {{"level", 0.5}, {"muted", true}}}, {"supportedMediaCommands", 15}, {"media", media}}),
         {3, 2, 0, 12.5, 12.5, "http://10.0.0.1:8080/spiegel", "video/mp4", 2, 60.5}},
        {"an empty status list", {{"type", "MEDIA_STATUS"}, {"status", json::array()}},
         {0, 0, 0, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp4", 2, 60.5}},
        {"duration 0, a text stream type",
         status({{"mediaSessionId", 3}, {"playerState", "BUFFERING"}, {"currentTime", 3.25},
                 {"media", {{"duration", 0}, {"streamType", "LIVE"}}}}),
         {3, 4, 0, 3.25, 3.25, "http://10.0.0.1:8080/spiegel", "video/mp4", 2, 60.5}},
        {"duration and position null",
         status({{"mediaSessionId", 3}, {"playerState", "PAUSED"}, {"currentTime", nullptr},
                 {"media", {{"duration", nullptr}, {"contentType", "video/mp2t"}}}}),
         {3, 3, 0, 0, 3.25, "http://10.0.0.1:8080/spiegel", "video/mp2t", 2, 60.5}},
        {"idle at the end of the media", status({{"mediaSessionId", 3}, {"playerState", "IDLE"}, {"idleReason", "FINISHED"}}),
         {3, 1, 1, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp2t", 2, 60.5}},
        {"idle after a stop", status({{"playerState", "IDLE"}, {"idleReason", "CANCELLED"}}),
         {0, 1, 2, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp2t", 2, 60.5}},
        {"idle after an error", status({{"playerState", "IDLE"}, {"idleReason", "ERROR"}}),
         {0, 1, 4, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp2t", 2, 60.5}},
        {"values of unexpected types",
         status({{"mediaSessionId", "3"}, {"playerState", 2}, {"idleReason", 1}, {"currentTime", "12"},
                 {"volume", "loud"}, {"media", {{"contentId", 5}, {"duration", "60"}, {"streamType", 3.9}}}}),
         {0, 0, 0, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp2t", 3, 60.5}},
        {"a status that is no list", {{"type", "MEDIA_STATUS"}, {"status", {{"mediaSessionId", 9}}}},
         {0, 0, 0, 0, 0, "http://10.0.0.1:8080/spiegel", "video/mp2t", 3, 60.5}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        receive(step.message);
        const auto status = channel.mediaStatus();
        // Even the empty list and the status that is no list must leave a status object, with its
        // numbers at 0; the checks below dereference it.
        ASSERT_TRUE(status);
        EXPECT_EQ(status->mediaSessionID(), step.expected.session);
        EXPECT_EQ(OCMediaStatus::numberOf(status->playerState()), step.expected.state);
        EXPECT_EQ(status->idleReason(), step.expected.idleReason);
        EXPECT_DOUBLE_EQ(status->streamPosition(), step.expected.position);
        EXPECT_DOUBLE_EQ(channel.approximateStreamPosition(), step.expected.approximate);
        ASSERT_TRUE(status->mediaInformation());
        // Status and channel must give the same item, so a status that came without a media object
        // still carries the last known one.
        EXPECT_EQ(status->mediaInformation(), channel.mediaInformation());
        EXPECT_EQ(status->mediaInformation()->contentID(), step.expected.contentID);
        EXPECT_EQ(status->mediaInformation()->contentType(), step.expected.contentType);
        EXPECT_EQ(status->mediaInformation()->streamType(), step.expected.streamType);
        EXPECT_DOUBLE_EQ(status->mediaInformation()->streamDuration(), step.expected.duration);
        // Only the first row sends metadata, so the title has to survive the later media objects
        // that lack it.
        EXPECT_EQ(status->mediaInformation()->metadata(), (json{{"title", "x"}}));
    }
    // Volume, mute and rate are sent only in the first row, so they are checked on the status the
    // delegate recorded then.
    const auto first = delegate->statuses.front();
    EXPECT_FLOAT_EQ(first->volume(), 0.5f);
    EXPECT_TRUE(first->isMuted());
    EXPECT_FLOAT_EQ(first->playbackRate(), 1.0f);
    // One callback for each step, including those whose message held no usable status.
    EXPECT_EQ(delegate->statuses.size(), steps.size());

    // Texts that are no JSON object, and an empty object, change nothing and tell nobody.
    const auto before = channel.mediaStatus();
    // "[1,2]" is valid JSON but no object, and the last text breaks off inside one, so both the
    // parser's failure and the check of the parsed type are covered.
    for (const std::string text : {"not JSON", "[1,2]", "{}", "", "{\"type\":"}) {
        channel.didReceiveTextMessage(text);
    }
    EXPECT_EQ(channel.mediaStatus(), before);
    EXPECT_EQ(delegate->statuses.size(), steps.size());
}

// Request ids tie this test together: they count up from 1 and are drawn only by accepted
// requests, so GET_STATUS gets 1, the two loads 2 and 3, and play 4. The answers further down
// refer to these numbers.
TEST_F(MediaChannel, RequestsWaitForAStatusAndEachLoadIsAnsweredOnce)
{
    EXPECT_EQ(channel.play(), -1);
    EXPECT_EQ(channel.pause(), -1);
    EXPECT_EQ(channel.stop(), -1);
    EXPECT_EQ(channel.seekToTimeInterval(3), -1);
    EXPECT_EQ(channel.setStreamVolume(0.5f), -1);
    EXPECT_EQ(channel.setStreamMuted(true), -1);
    EXPECT_EQ(channel.sendAppDetails("{}"), -1);
    EXPECT_EQ(channel.loadMedia(OCMediaInformation("http://x/a.mp4", 2, "video/mp4", nullptr, 0, nullptr)), -1);
    // Refused requests draw no id; GET_STATUS needs no status.
    EXPECT_EQ(channel.requestStatus(), 1);

    // The outer braces make a list and the next ones the object in it. From here on the channel
    // has a status, with session 7, and accepts the requests it refused above.
    receive({{"type", "MEDIA_STATUS"}, {"status", {{{"mediaSessionId", 7}, {"playerState", "IDLE"}}}}});
    const OCMediaInformation media("http://x/a.mp4", 2, "video/mp4", nullptr, 0, nullptr);
    EXPECT_EQ(channel.loadMedia(media, true), 2);
    EXPECT_EQ(channel.loadMedia(media, true), 3);
    EXPECT_EQ(channel.play(), 4);
    // Only loads count as pending: ids 1 and 4 were drawn too, but just 2 and 3 wait for an
    // answer.
    EXPECT_EQ(channel.pendingRequestCount(), 2u);
    // Drops the events recorded so far, so that the exact list compared below starts with the
    // answers.
    delegate->events.clear();

    // A LOAD_FAILED for no pending LOAD only replaces the status.
    receive({{"type", "LOAD_FAILED"}, {"requestId", 4}});
    EXPECT_TRUE(delegate->events.empty());
    // The session falls from 7 to 0 without an event to the delegate, and both loads are still
    // pending.
    EXPECT_EQ(channel.mediaStatus()->mediaSessionID(), 0);
    // The status answering LOAD 2 completes it once; a repeated answer does nothing more.
    const nlohmann::json answer = {{"type", "MEDIA_STATUS"},
                                   {"requestId", 2},
                                   {"status", {{{"mediaSessionId", 8}, {"playerState", "PLAYING"}}}}};
    receive(answer);
    receive(answer);
    receive({{"type", "LOAD_FAILED"}, {"requestId", 3}});
    // The first answer gives "loaded 8", "status" and "completed 2". The repeated one gives the
    // last two again but no second "loaded", since load 2 is no longer pending by then. The
    // failure of load 3 adds the last entry, and no "status" with it.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"loaded 8", "status", "completed 2", "status", "completed 2",
                                                          "failed load_failed -1 Failed to load media"}));
    // Load 2 was ended by its status and load 3 by its failure; either kind of answer has to
    // remove the entry.
    EXPECT_EQ(channel.pendingRequestCount(), 0u);

    // Forgetting the status refuses the requests that need one again.
    channel.requestStatusForID(nullptr);
    EXPECT_FALSE(channel.mediaStatus());
    EXPECT_EQ(channel.play(), -1);
}

// Compares the whole object, so a key added, dropped or renamed in the LOAD message fails here.
TEST_F(MediaChannel, TheMediaObjectOfALoad)
{
    // The duration goes out as "streamDuration", whereas the statuses above bring it as
    // "duration". An empty content type is still sent, as an empty text, and the null last
    // argument becomes an empty object instead of null.
    EXPECT_EQ(OCMediaControlChannel::dictionaryFromMediaInformation(
                  OCMediaInformation("http://x/a.m3u8", 2, "", {{"t", 1}}, 12.5, nullptr)),
              (nlohmann::json{{"contentId", "http://x/a.m3u8"},
                              {"streamType", 2},
                              {"contentType", ""},
                              {"metadata", nlohmann::json::object()},
                              {"streamDuration", 12.5},
                              {"customData", nlohmann::json::object()}}));
}

} // namespace
