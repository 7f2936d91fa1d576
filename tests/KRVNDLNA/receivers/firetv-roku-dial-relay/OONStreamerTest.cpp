// The relay streamers on virtual time: frames cut into numbered base64 pieces, one message
// every 20 ms, the read loop's end after a stop, the queue's bound and the transport
// stream's null padding.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONCMAFStreamer.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONTSStreamer.h"

#include "KRVNCommon/KRVNBase64.h"
#include "platform/SystemLog.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RelayTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavtest::eventually;

namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

template <typename T>
T littleEndian(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<uint64_t>(bytes[offset + i]) << (8 * i));
    return value;
}

std::vector<uint8_t> decoded(const json& message)
{
    return KRVNBase64::decode(message.at("content").get<std::string>()).value_or(std::vector<uint8_t>{});
}

class StreamerTest : public ::testing::Test {
protected:
    std::shared_ptr<OONCMAFStreamer> cmafStreamer(size_t bound = OONCMAFStreamer::kDefaultQueueBound,
                                                  tavtest::ScriptedStreamSource* from = nullptr)
    {
        KorvaneTVDelegate* reader = from ? from : &source;
        return OONCMAFStreamer::initWithDelegate(relay, "player-1", {[reader] { return reader; }, &pacing, bound});
    }
    // Sends everything queued, one tick at a time.
    void drain(const std::shared_ptr<OONCMAFStreamer>& streamer)
    {
        for (int i = 0; i < 100000 && streamer->pendingMessageCount() > 0; ++i) pacing.advance(20ms);
    }

    platform::VirtualMainLoop pacing;
    tavtest::ScriptedStreamSource source;
    std::shared_ptr<tavtest::RecordingRelay> relay = std::make_shared<tavtest::RecordingRelay>();
};

TEST_F(StreamerTest, EachFrameLeavesAsNumberedPiecesThatEndWithTheLastOne)
{
    struct Row {
        size_t fragment;                 // bytes of fMP4
        std::vector<size_t> pieceSizes;  // of the frame, 40 bytes of header included
    };
    const std::vector<Row> rows = {
        {9960, {10000}},
        {25000, {10000, 10000, 5040}},
        {9961, {10000, 1}},
        {1, {41}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fragment);
        relay->take();
        tavtest::ScriptedStreamSource engine; // a fresh one: the last row's streamer may still wait on its own
        auto streamer = cmafStreamer(OONCMAFStreamer::kDefaultQueueBound, &engine);
        streamer->readDataFromMirrorEngine();
        ASSERT_TRUE(engine.waitForParkedRead());
        const auto fragment = pattern(row.fragment, 3);
        engine.publish({fragment, 9000, 3000, 17, 1});
        ASSERT_TRUE(eventually([&] { return streamer->pendingMessageCount() == row.pieceSizes.size(); }));
        drain(streamer);

        const auto sent = relay->take();
        ASSERT_EQ(sent.size(), row.pieceSizes.size());
        std::vector<uint8_t> frame;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].at("action"), "send");
            EXPECT_EQ(sent[i].at("peer"), "player-1");
            EXPECT_EQ(sent[i].at("sequencenumber"), i + 1) << "a new streamer numbers from 1";
            EXPECT_EQ(sent[i].at("contenttype"), i + 1 == sent.size() ? "lastvideofragment" : "videofragment");
            const auto piece = decoded(sent[i]);
            EXPECT_EQ(piece.size(), row.pieceSizes[i]);
            frame.insert(frame.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(frame.size(), row.fragment + 40);
        EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "KORV");
        EXPECT_EQ(littleEndian<uint32_t>(frame, 4), row.fragment);
        EXPECT_EQ(littleEndian<int64_t>(frame, 8), 9000);
        EXPECT_EQ(littleEndian<int64_t>(frame, 16), 3000);
        EXPECT_EQ(littleEndian<int64_t>(frame, 24), 17);
        EXPECT_EQ(littleEndian<int64_t>(frame, 32), 1);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 40, frame.end()), fragment) << "not scrambled";
        streamer->setIsStopped(true);
        engine.publish({}); // lets the read that waits go
        EXPECT_TRUE(eventually([&] { return !streamer->isReading(); }));
    }
}

TEST_F(StreamerTest, OneMessageLeavesEveryTwentyMilliseconds)
{
    auto streamer = cmafStreamer();
    streamer->postDataToWS(pattern(35000, 1)); // four pieces
    const std::vector<std::pair<std::chrono::milliseconds, size_t>> timeline = {
        {19ms, 0}, {1ms, 1}, {19ms, 1}, {1ms, 2}, {40ms, 4}, {100ms, 4}};
    for (const auto& [step, expected] : timeline) {
        pacing.advance(step);
        EXPECT_EQ(relay->sent().size(), expected) << "at " << pacing.virtualClock().nowNanos() / 1000000 << " ms";
    }
    EXPECT_FALSE(streamer->isPacing()) << "an empty queue needs no timer";

    // After a quiet spell the next piece still leaves no sooner than one interval on.
    streamer->postDataToWS(pattern(100, 2));
    pacing.advance(19ms);
    EXPECT_EQ(relay->sent().size(), 4u);
    pacing.advance(1ms);
    EXPECT_EQ(relay->sent().size(), 5u);
    EXPECT_EQ(relay->sent().back().at("sequencenumber"), 5);
}

TEST_F(StreamerTest, AStoppedStreamerStartsNoReadButSendsWhatItQueued)
{
    auto streamer = cmafStreamer();
    streamer->readDataFromMirrorEngine();
    streamer->readDataFromMirrorEngine(); // a second start joins the running loop
    ASSERT_TRUE(source.waitForParkedRead());
    source.publish({pattern(25000, 4), 0, 1, 1, 0});
    ASSERT_TRUE(eventually([&] { return source.reads() == 2 && streamer->pendingMessageCount() == 3; }));
    ASSERT_TRUE(source.waitForParkedRead());

    // The device replaces the streamer: the read in progress still delivers.
    streamer->setIsStopped(true);
    source.publish({pattern(500, 5), 1, 1, 2, 0});
    ASSERT_TRUE(eventually([&] { return streamer->pendingMessageCount() == 4; }));
    std::this_thread::sleep_for(50ms); // time for a third read, which must not come
    EXPECT_EQ(source.reads(), 2u);
    EXPECT_TRUE(eventually([&] { return !streamer->isReading(); }));

    std::weak_ptr<OONCMAFStreamer> weak = streamer;
    streamer.reset(); // only the pacing timer holds it now
    pacing.advance(80ms);
    EXPECT_EQ(relay->sent().size(), 4u);
    EXPECT_EQ(relay->sent().back().at("contenttype"), "lastvideofragment");
    pacing.advance(20ms);
    EXPECT_TRUE(weak.expired()) << "the timer lets the drained streamer go";
}

TEST_F(StreamerTest, AStreamerLetGoWhileItReadsEndsWithItsLastRead)
{
    auto streamer = cmafStreamer();
    streamer->readDataFromMirrorEngine();
    ASSERT_TRUE(source.waitForParkedRead());
    std::weak_ptr<OONCMAFStreamer> weak = streamer;
    streamer->setIsStopped(true);
    streamer.reset();
    // The read comes back empty; its step finds the streamer stopped and, holding the last
    // reference, lets it go on the read queue's own thread.
    source.publish({});
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_EQ(source.reads(), 1u);
}

TEST_F(StreamerTest, AProducerFasterThanTheRelayLosesWholeUnitsOnly)
{
    constexpr size_t kBound = 100000;
    constexpr size_t kUnit = 30000; // 1.5 MB/s at one unit every 20 ms, three times what the relay carries
    platform::SystemLog::Capture log;
    auto streamer = cmafStreamer(kBound);
    streamer->postDataToWS(pattern(25000, 200), true); // the initialisation segment
    size_t largest = 0;
    for (int unit = 0; unit < 150; ++unit) {
        streamer->postDataToWS(pattern(kUnit, static_cast<uint8_t>(unit)));
        if (unit == 75) {
            streamer->postDataToWS(pattern(25000, 201), true); // a second one, into a full queue
        }
        largest = std::max(largest, streamer->pendingBytes());
        pacing.advance(20ms);
    }
    drain(streamer);

    EXPECT_LE(largest, kBound + 25000) << "bounded (an initialisation segment may overfill it)";
    EXPECT_GT(streamer->droppedUnits(), 50u);
    EXPECT_EQ(log.count("whole CMAF units are dropped"), 1u) << "one log line for the whole episode";

    // What left is whole units, numbered without gaps.
    const auto sent = relay->sent();
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> current;
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].at("sequencenumber"), i + 1);
        const auto piece = decoded(sent[i]);
        current.insert(current.end(), piece.begin(), piece.end());
        if (sent[i].at("contenttype") == "lastvideofragment") units.push_back(std::exchange(current, {}));
    }
    EXPECT_TRUE(current.empty());
    ASSERT_GE(units.size(), 3u);
    EXPECT_EQ(units.front(), pattern(25000, 200));
    size_t initialisationSegments = 0;
    for (const auto& unit : units) {
        if (unit == pattern(25000, 200) || unit == pattern(25000, 201)) {
            ++initialisationSegments;
            continue;
        }
        ASSERT_EQ(unit.size(), kUnit);
        EXPECT_EQ(unit, pattern(kUnit, unit[0])) << "a unit arrives whole";
    }
    EXPECT_EQ(initialisationSegments, 2u) << "initialisation segments are never dropped";
    EXPECT_EQ(units.size() + streamer->droppedUnits(), 152u);
}

TEST(OONTSStreamerTest, NullPaddingIsNotSentAndDoesNotSpin)
{
    const auto packet = [](uint16_t pid) {
        std::vector<uint8_t> bytes(188, 0xFF);
        bytes[0] = 0x47;
        bytes[1] = static_cast<uint8_t>(pid >> 8);
        bytes[2] = static_cast<uint8_t>(pid & 0xFF);
        return bytes;
    };
    const auto join = [](std::vector<std::vector<uint8_t>> packets) {
        std::vector<uint8_t> out;
        for (auto& p : packets) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto nulls = join({packet(0x1FFF), packet(0x1FFF), packet(0x1FFF)});
    const auto video = join({packet(0x1FFF), packet(0x0100), packet(0x1FFF)});
    EXPECT_TRUE(OONTSStreamer::isNullPadding(nulls));
    EXPECT_FALSE(OONTSStreamer::isNullPadding(video));
    EXPECT_FALSE(OONTSStreamer::isNullPadding({}));
    EXPECT_FALSE(OONTSStreamer::isNullPadding(std::vector<uint8_t>(nulls.begin(), nulls.end() - 1)));

    platform::VirtualMainLoop pacing;
    tavtest::ScriptedStreamSource source;
    source.idleBlock = nulls;
    auto relay = std::make_shared<tavtest::RecordingRelay>();
    auto streamer = OONTSStreamer::initWithDelegate(relay, "player-2", {[&] { return &source; }, &pacing});
    streamer->readDataFromMirrorEngine();
    std::this_thread::sleep_for(200ms);
    // About ten reads at one per 20 ms; a loop without the wait makes thousands.
    EXPECT_LT(source.reads(), 40u);
    EXPECT_EQ(streamer->pendingMessageCount(), 0u);

    source.publishBlock(video);
    ASSERT_TRUE(eventually([&] { return streamer->pendingMessageCount() == 1; }));
    pacing.advance(20ms);
    streamer->setIsStopped(true);
    ASSERT_EQ(relay->sent().size(), 1u);
    EXPECT_EQ(relay->sent()[0].at("contenttype"), "lastvideofragment");
    EXPECT_EQ(decoded(relay->sent()[0]), video) << "a block goes out unchanged, without a frame";
    EXPECT_TRUE(eventually([&] { return !streamer->isReading(); }));
}

// The engine answers a read that brings nothing with an empty fragment at once (no session
// runs yet): the streamer sends nothing for it and asks again after a pause, not in a loop.
TEST(OONStreamerSourceTest, EmptyCMAFReadsAreNotSentAndDoNotSpin)
{
    class Empty : public KorvaneTVDelegate {
    public:
        bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFFragmentBlock block) override
        {
            ++reads;
            block({}, 0, 0, 0, 0);
            return true;
        }
        std::atomic<int> reads{0};
    } engine;
    platform::VirtualMainLoop pacing;
    auto relay = std::make_shared<tavtest::RecordingRelay>();
    auto streamer = OONCMAFStreamer::initWithDelegate(relay, "player-3", {[&] { return &engine; }, &pacing});
    streamer->readDataFromMirrorEngine();
    std::this_thread::sleep_for(300ms);
    // About three reads at one per 100 ms; a loop without the pause makes thousands.
    EXPECT_GE(engine.reads.load(), 2);
    EXPECT_LT(engine.reads.load(), 10);
    EXPECT_EQ(streamer->pendingMessageCount(), 0u);
    streamer->setIsStopped(true);
    EXPECT_TRUE(eventually([&] { return !streamer->isReading(); }));
    EXPECT_TRUE(relay->sent().empty());
}

TEST(OONStreamerSourceTest, AnEngineThatDoesNotAnswerEndsTheLoop)
{
    platform::VirtualMainLoop pacing;
    KorvaneTVDelegate silent; // answers no read
    auto relay = std::make_shared<tavtest::RecordingRelay>();
    for (const bool transportStream : {false, true}) {
        OONCMAFStreamer::Environment environment{[&] { return &silent; }, &pacing};
        auto streamer = transportStream ? OONTSStreamer::initWithDelegate(relay, "p", environment)
                                        : OONCMAFStreamer::initWithDelegate(relay, "p", environment);
        streamer->readDataFromMirrorEngine();
        EXPECT_TRUE(eventually([&] { return !streamer->isReading(); }));
        EXPECT_EQ(streamer->pendingMessageCount(), 0u);
    }
}

} // namespace
