/*
 * Checks how three-part server strings become codec objects and that equal strings share one
 * object. Identity is tested by comparing addresses, also for lookups made from eight threads at
 * once. Malformed text gives null from the single lookup and is dropped by the array conversion.
 */
#include "KRVNModel/KRVNCodec.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(KRVNCodecTest, ParsesServerStringsIntoIdTriples)
{
    struct Case {
        const char* text;
        bool valid;
        int64_t video, audio, container;
    };
    // Exactly three parts are needed. A part without digits reads as 0, so 7/x/2 gives 7, 0, 2,
    // yet a/b/c, with no number at all, is refused. Leading blanks and trailing letters do not
    // matter.
    const Case cases[] = {
        {"0/0/0", true, 0, 0, 0},
        {"1/2/3", true, 1, 2, 3},
        {"7/x/2", true, 7, 0, 2},
        {" 4/ -5/6abc", true, 4, -5, 6},
        {"a/b/c", false, 0, 0, 0},
        {"1/2", false, 0, 0, 0},
        {"1/2/3/4", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KRVNCodec* codec = KRVNCodec::codecWithServerString(c.text);
        ASSERT_EQ(codec != nullptr, c.valid);
        if (codec) {
            EXPECT_EQ(codec->serverString(), c.text);
            EXPECT_EQ(codec->videoCodec(), c.video);
            EXPECT_EQ(codec->audioCodec(), c.audio);
            EXPECT_EQ(codec->container(), c.container);
        }
    }
}

TEST(KRVNCodecTest, CodecsAreOneObjectPerServerStringAcrossThreads)
{
    const KRVNCodec* first = KRVNCodec::codecWithServerString("9/8/7");
    // Each thread writes its own slot, so the vector needs no lock.
    std::vector<const KRVNCodec*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = KRVNCodec::codecWithServerString("9/8/7"); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const KRVNCodec* codec : seen) {
        EXPECT_EQ(codec, first);
    }
    EXPECT_NE(KRVNCodec::codecWithServerString("9/8/6"), first);
    EXPECT_TRUE(first->isEqual("9/8/7"));
    EXPECT_FALSE(first->isEqual("9/8/6"));

    // The malformed string is left out and the duplicate stays, so three strings give two entries.
    const auto codecs = KRVNCodec::codecsArrayWithArray({"1/2/3", "bad", "1/2/3"});
    ASSERT_EQ(codecs.size(), 2u);
    EXPECT_EQ(codecs[0], codecs[1]);
    EXPECT_EQ(KRVNCodec::codecStringsArrayWithCodecArray(codecs), (std::vector<std::string>{"1/2/3", "1/2/3"}));
}
