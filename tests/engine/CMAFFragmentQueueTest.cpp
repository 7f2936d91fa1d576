// The record queue between the muxer and the TV's requests: the initialisation segment for
// every new reader, where a new or lagging reader starts (a key frame), the bound of 30
// waiting fragments, parked, replaced and refused reads, wait limits.
#include "engine/CMAFFragmentQueue.h"

#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using Record = CMAFFragmentRecord;
using namespace std::chrono_literals;

// An initialisation segment; `mark` tells one run's apart from another's.
Record initialisation(uint8_t mark = 'i')
{
    return {std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{mark, 'n', 'i', 't'}), 0, 0, 0,
            Record::kFlagInitialisationSegment};
}

// A fragment of 200 ms; a key one begins with its key frame unless `keyFurtherIn`.
Record fragment(int64_t sequence, bool key = false, bool keyFurtherIn = false)
{
    return {std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{static_cast<uint8_t>(sequence)}),
            (sequence - 1) * 200'000, sequence * 200'000, sequence, key ? Record::kFlagKeyFrame : 0,
            key && !keyFurtherIn};
}

// A read whose outcome the test can wait for.
struct Read {
    std::shared_ptr<std::promise<std::optional<Record>>> promise = std::make_shared<std::promise<std::optional<Record>>>();
    std::future<std::optional<Record>> future = promise->get_future();
    CMAFFragmentQueue::ReadResult result{};

    Read(CMAFFragmentQueue& queue, uint64_t reader = 0)
    {
        auto p = promise;
        result = queue.read([p](std::optional<Record> record) { p->set_value(std::move(record)); }, reader);
    }
    bool done() { return future.wait_for(0s) == std::future_status::ready; }
    std::optional<Record> get()
    {
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }
};

// Sequence numbers of `count` reads that each find a record waiting.
std::vector<int64_t> take(CMAFFragmentQueue& queue, uint64_t reader, size_t count)
{
    std::vector<int64_t> sequences;
    for (size_t i = 0; i < count; ++i) {
        Read read(queue, reader);
        EXPECT_EQ(read.result, CMAFFragmentQueue::ReadResult::Delivered) << "read " << i;
        if (read.result != CMAFFragmentQueue::ReadResult::Delivered) {
            break;
        }
        sequences.push_back(read.get()->sequenceNumber);
    }
    return sequences;
}

TEST(CMAFFragmentQueue, AParkedReaderGetsTheNextRecordAndNothingStaysQueued)
{
    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    Read first(queue);
    ASSERT_EQ(first.result, CMAFFragmentQueue::ReadResult::Delivered);
    EXPECT_TRUE(first.get()->isInitialisationSegment());

    Read parked(queue);
    EXPECT_EQ(parked.result, CMAFFragmentQueue::ReadResult::Waiting);
    EXPECT_FALSE(parked.done());
    queue.publish(fragment(1, true));
    const auto record = parked.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sequenceNumber, 1);
    EXPECT_TRUE(record->holdsKeyFrame());
    EXPECT_EQ(queue.waitingFragmentCount(), 0u);
}

TEST(CMAFFragmentQueue, ThirtyWaitAtMostButTheInitialisationSegmentIsNeverDropped)
{
    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    for (int64_t n = 1; n <= 31; ++n) {
        queue.publish(fragment(n, n == 1 || n == 28 || n == 30, n == 30));
    }
    EXPECT_EQ(queue.waitingFragmentCount(), 30u);
    Read read(queue);
    ASSERT_EQ(read.result, CMAFFragmentQueue::ReadResult::Delivered);
    EXPECT_TRUE(read.get()->isInitialisationSegment());
    // A new reader starts at the newest fragment that begins with a key frame, 0.8 s behind
    // the live end (the one after it holds a key frame further in).
    EXPECT_EQ(take(queue, 0, 4), (std::vector<int64_t>{28, 29, 30, 31}));
    EXPECT_EQ(Read(queue).result, CMAFFragmentQueue::ReadResult::Waiting);
}

// Fragments of 200 ms: the newest key frame waiting lies 2 s back, too far behind the
// live end for a reader that joins now. It waits for a key frame made for it, skipping the
// fragments before it; a reader already reading goes on through every fragment.
TEST(CMAFFragmentQueue, AReaderJoiningLateStartsAtAFreshKeyFrame)
{
    CMAFFragmentQueue queue;
    int keyFramesWanted = 0;
    queue.setKeyFrameWantedHandler([&] { ++keyFramesWanted; });
    queue.publish(initialisation());
    Read(queue, 1).get();
    for (int64_t n = 1; n <= 10; ++n) {
        queue.publish(fragment(n, n == 1));
    }
    Read joining(queue, 2);
    EXPECT_TRUE(joining.get()->isInitialisationSegment());
    Read waiting(queue, 2);
    ASSERT_EQ(waiting.result, CMAFFragmentQueue::ReadResult::Waiting);
    EXPECT_EQ(keyFramesWanted, 1);
    EXPECT_EQ(take(queue, 1, 10).size(), 10u);
    queue.publish(fragment(11)); // cut before the key frame came
    queue.publish(fragment(12, true, true)); // a key frame after pictures that need earlier ones
    EXPECT_FALSE(waiting.done()) << "a fragment that does not begin with its key frame is no start";
    queue.publish(fragment(13, true));
    EXPECT_EQ(waiting.get()->sequenceNumber, 13);
    EXPECT_EQ(take(queue, 1, 3), (std::vector<int64_t>{11, 12, 13}));
    EXPECT_EQ(keyFramesWanted, 1);
}

TEST(CMAFFragmentQueue, EveryNewReaderGetsTheInitialisationSegmentAndStartsDecodable)
{
    CMAFFragmentQueue queue;
    int keyFramesWanted = 0;
    queue.setKeyFrameWantedHandler([&] { ++keyFramesWanted; });
    queue.publish(initialisation());
    queue.publish(fragment(1, true));
    queue.publish(fragment(2));
    Read init(queue, 1);
    EXPECT_TRUE(init.get()->isInitialisationSegment());
    EXPECT_EQ(take(queue, 1, 2), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(keyFramesWanted, 0);

    // Everything read already: a reader joining now gets the initialisation segment, then
    // waits for the next fragment that holds a key frame, which the muxer is asked for.
    Read second(queue, 2);
    EXPECT_TRUE(second.get()->isInitialisationSegment());
    Read next(queue, 2);
    EXPECT_EQ(next.result, CMAFFragmentQueue::ReadResult::Waiting);
    EXPECT_EQ(keyFramesWanted, 1);
    queue.publish(fragment(3));
    EXPECT_FALSE(next.done()) << "a fragment without a key frame is no start";
    queue.publish(fragment(4, true));
    EXPECT_EQ(next.get()->sequenceNumber, 4);
    // The first reader goes on where it was.
    EXPECT_EQ(take(queue, 1, 2), (std::vector<int64_t>{3, 4}));

    // A reader whose wait for its key frame ran out asks again with its next read.
    CMAFFragmentQueue limited(50ms);
    int asked = 0;
    limited.setKeyFrameWantedHandler([&] { ++asked; });
    limited.publish(initialisation());
    Read(limited, 1).get();
    limited.publish(fragment(1, true));
    Read(limited, 1).get();
    Read(limited, 2).get();
    EXPECT_FALSE(Read(limited, 2).get().has_value());
    EXPECT_EQ(asked, 1);
    Read again(limited, 2);
    EXPECT_EQ(asked, 2);
    limited.publish(fragment(2, true));
    EXPECT_EQ(again.get()->sequenceNumber, 2);
}

// While a reader waits for a key frame made for it, it asks again every second: a request
// the encoder missed (the software encoder makes no key frame unless asked) costs a second,
// not the whole wait.
TEST(CMAFFragmentQueue, AReaderWaitingForAKeyFrameAsksAgainEverySecondUntilOneComes)
{
    CMAFFragmentQueue queue;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asks;
    // The encoder misses the first request; at the second, its next fragment begins with a
    // key frame.
    queue.setKeyFrameWantedHandler([&] {
        std::unique_lock lock(mutex);
        asks.push_back(std::chrono::steady_clock::now());
        if (asks.size() == 2) {
            lock.unlock();
            queue.publish(fragment(4, true));
        }
    });
    queue.publish(initialisation());
    queue.publish(fragment(1, true));
    queue.publish(fragment(2));
    queue.publish(fragment(3));
    Read(queue, 1).get();
    EXPECT_EQ(take(queue, 1, 3), (std::vector<int64_t>{1, 2, 3}));
    // Reader 2 joins with nothing recent to start at.
    ASSERT_TRUE(Read(queue, 2).get()->isInitialisationSegment());
    const auto joined = std::chrono::steady_clock::now();
    Read waiting(queue, 2);
    ASSERT_EQ(waiting.result, CMAFFragmentQueue::ReadResult::Waiting);
    ASSERT_EQ(waiting.future.wait_for(3s), std::future_status::ready) << "no key frame within 3 s";
    const auto got = waiting.future.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sequenceNumber, 4);
    std::lock_guard lock(mutex);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_LT(asks[0] - joined, 100ms) << "the first request goes out at once";
    EXPECT_GE(asks[1] - asks[0], 900ms);
    EXPECT_LE(asks[1] - asks[0], 1500ms);
}

// The muxer's pictures changed (another size, other parameter sets): a new initialisation
// segment begins a run of fragments. Each reader gets it just before the first fragment of
// that run it reads, wherever it is: at the live end, behind, or joining after it; nobody
// gets a fragment under the header of another run, nor loses one at the change.
TEST(CMAFFragmentQueue, ANewHeaderReachesEveryReaderBeforeTheFragmentsItDescribes)
{
    const auto describe = [](const std::optional<Record>& record) -> std::string {
        if (!record) {
            return "none";
        }
        if (record->isInitialisationSegment()) {
            return std::string(1, static_cast<char>(record->data->front()));
        }
        return std::to_string(record->sequenceNumber);
    };
    // The records waiting for the reader (its last read stays parked for the next one).
    const auto readAll = [&](CMAFFragmentQueue& queue, uint64_t reader) {
        std::vector<std::string> got;
        for (;;) {
            Read read(queue, reader);
            if (read.result != CMAFFragmentQueue::ReadResult::Delivered) {
                break;
            }
            got.push_back(describe(read.get()));
        }
        return got;
    };
    CMAFFragmentQueue queue;
    queue.publish(initialisation('a'));
    EXPECT_EQ(describe(Read(queue, 1).get()), "a"); // at the live end
    EXPECT_EQ(describe(Read(queue, 2).get()), "a"); // reads later
    queue.publish(fragment(1, true));
    queue.publish(fragment(2));
    EXPECT_EQ(readAll(queue, 1), (std::vector<std::string>{"1", "2"}));
    Read parked(queue, 1);
    ASSERT_EQ(parked.result, CMAFFragmentQueue::ReadResult::Waiting);
    queue.publish(fragment(3)); // the last fragment of the run, written out at the change
    EXPECT_EQ(describe(parked.get()), "3");
    Read parkedAtTheChange(queue, 1);
    queue.publish(initialisation('b'));
    EXPECT_FALSE(parkedAtTheChange.done()) << "a header alone is nothing to read";
    queue.publish(fragment(4, true));
    EXPECT_EQ(describe(parkedAtTheChange.get()), "b");
    EXPECT_EQ(readAll(queue, 1), (std::vector<std::string>{"4"}));
    queue.publish(fragment(5));
    // A reader joining now starts in the new run.
    EXPECT_EQ(readAll(queue, 3), (std::vector<std::string>{"b", "4", "5"}));
    // The reader behind reads the old run to its end, then the new header and run.
    EXPECT_EQ(readAll(queue, 2), (std::vector<std::string>{"1", "2", "3", "b", "4", "5"}));
    EXPECT_EQ(queue.initialisationSegmentCount(), 1u) << "the old run's header goes with its last fragment";

    // A reader that lost fragments across a change resumes at a key frame under its header.
    CMAFFragmentQueue dropping;
    dropping.publish(initialisation('a'));
    Read(dropping, 1).get();
    Read(dropping, 2).get();
    dropping.publish(fragment(1, true));
    EXPECT_EQ(readAll(dropping, 2), (std::vector<std::string>{"1"}));
    dropping.publish(initialisation('b'));
    for (int64_t n = 2; n <= 40; ++n) {
        dropping.publish(fragment(n, n == 2 || n == 30));
        readAll(dropping, 2);
    }
    EXPECT_EQ(readAll(dropping, 1), (std::vector<std::string>{"b", "30", "31", "32", "33", "34", "35", "36", "37",
                                                                "38", "39", "40"}));
}

TEST(CMAFFragmentQueue, TwoReadersWaitingAtOnceAreBothServed)
{
    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    Read(queue, 1).get();
    Read(queue, 2).get();
    Read a(queue, 1);
    Read b(queue, 2);
    ASSERT_EQ(a.result, CMAFFragmentQueue::ReadResult::Waiting);
    ASSERT_EQ(b.result, CMAFFragmentQueue::ReadResult::Waiting);
    queue.publish(fragment(1, true));
    EXPECT_EQ(a.get()->sequenceNumber, 1);
    EXPECT_EQ(b.get()->sequenceNumber, 1);
    EXPECT_EQ(queue.waitingFragmentCount(), 0u);
}

TEST(CMAFFragmentQueue, AReaderThatReadsAgainWhileAReadWaitsReplacesIt)
{
    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    Read(queue).get();
    Read first(queue);
    ASSERT_EQ(first.result, CMAFFragmentQueue::ReadResult::Waiting);
    Read second(queue);
    EXPECT_EQ(second.result, CMAFFragmentQueue::ReadResult::Waiting);
    ASSERT_TRUE(first.done()) << "the earlier read is answered at once";
    EXPECT_FALSE(first.get().has_value());
    queue.publish(fragment(1, true));
    EXPECT_EQ(second.get()->sequenceNumber, 1);
}

// A reader that stops reading without a word (its connection went) falls behind: the
// fragments it holds back are dropped at the bound, reported once for it, while another
// reader goes on; when it comes back it goes on at a key frame, which is asked for.
TEST(CMAFFragmentQueue, AReaderLeftBehindIsReportedOnceAndResumesAtAKeyFrame)
{
    tavtest::LogReader log;
    CMAFFragmentQueue queue;
    int keyFramesWanted = 0;
    queue.setKeyFrameWantedHandler([&] { ++keyFramesWanted; });
    queue.publish(initialisation());
    Read(queue, 1).get();
    Read(queue, 2).get();
    queue.publish(fragment(1, true));
    EXPECT_EQ(take(queue, 1, 1), (std::vector<int64_t>{1}));
    for (int64_t n = 2; n <= 60; ++n) {
        queue.publish(fragment(n));
        EXPECT_EQ(take(queue, 2, n == 2 ? 2 : 1).size(), n == 2 ? 2u : 1u);
    }
    EXPECT_EQ(queue.waitingFragmentCount(), 30u);
    EXPECT_EQ(log.count("dropped unread by reader 1"), 1u);
    EXPECT_EQ(log.count("dropped unread"), 1u);

    Read back(queue, 1);
    ASSERT_EQ(back.result, CMAFFragmentQueue::ReadResult::Waiting) << "no key frame among the waiting fragments";
    EXPECT_EQ(keyFramesWanted, 1);
    EXPECT_EQ(log.count("lost 29 fragments"), 1u);
    queue.publish(fragment(61, true));
    EXPECT_EQ(back.get()->sequenceNumber, 61);
}

TEST(CMAFFragmentQueue, WaitsEndWithNothingAfterTheLimitOrWhenTheStreamEnds)
{
    CMAFFragmentQueue limited(50ms);
    limited.publish(initialisation());
    Read(limited).get();
    const auto start = std::chrono::steady_clock::now();
    Read expiring(limited);
    EXPECT_FALSE(expiring.get().has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    Read(queue, 1).get();
    Read(queue, 2).get();
    queue.publish(fragment(1, true));
    EXPECT_EQ(take(queue, 1, 1), (std::vector<int64_t>{1}));
    Read parked(queue, 1);
    ASSERT_EQ(parked.result, CMAFFragmentQueue::ReadResult::Waiting);
    queue.finish();
    EXPECT_FALSE(parked.get().has_value());
    // Records not read yet still come out; then the end.
    EXPECT_EQ(take(queue, 2, 1), (std::vector<int64_t>{1}));
    Read after(queue, 2);
    EXPECT_EQ(after.result, CMAFFragmentQueue::ReadResult::Finished);
    EXPECT_FALSE(after.get().has_value());
}

TEST(CMAFFragmentQueue, ReadersAreBoundedForgettingTheLeastRecentlyUsedIdleOne)
{
    CMAFFragmentQueue queue;
    queue.publish(initialisation());
    std::vector<std::unique_ptr<Read>> parked;
    for (uint64_t id = 1; id <= CMAFFragmentQueue::kMaximumReaders; ++id) {
        Read(queue, id).get();
        if (id > 1) {
            parked.push_back(std::make_unique<Read>(queue, id));
        }
    }
    // Reader 1 is idle: the ninth reader takes its place.
    Read ninth(queue, 100);
    EXPECT_TRUE(ninth.get()->isInitialisationSegment());
    EXPECT_EQ(queue.readerCount(), CMAFFragmentQueue::kMaximumReaders);
    parked.push_back(std::make_unique<Read>(queue, 100));
    // All eight are waiting now: a further reader is refused.
    Read refused(queue, 200);
    EXPECT_EQ(refused.result, CMAFFragmentQueue::ReadResult::Refused);
    queue.publish(fragment(1, true));
    for (auto& read : parked) {
        EXPECT_EQ(read->get()->sequenceNumber, 1);
    }
}

} // namespace
