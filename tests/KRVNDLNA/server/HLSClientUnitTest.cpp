// The parts of the HLS client that need no origin: reload timing, variant choice, the
// underrun answer, reads of a reader with nothing to read, the contexts' byte store, and URL
// wrapping and playlist rewriting of the "/hlswrapper/" proxy.
#include "KRVNDLNA/server/DataBuffer.h"
#include "KRVNDLNA/server/HLSProxyDataProvider.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNURLResolver.h"
#include "KRVNCommon/KRVNBase64.h"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>

using namespace std::chrono_literals;

TEST(HLSClientContext, ReloadDelays)
{
    // The two entries differ from each other, and b.ts also differs from the target, so the
    // expected delays show which value was used. After a change the wait is 5.5, the duration of
    // the last entry. For an unchanged playlist it is 3.0, half of the target duration of 6, so
    // new segments are noticed sooner.
    const std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\na.ts\n#EXTINF:5.5,\nb.ts\n";
    const KRVNHLSPlaylist playlist("http://o/live.m3u8", live);
    EXPECT_DOUBLE_EQ(KRVNHLSClientContext::reloadDelayForPlaylist(playlist, true), 5.5);  // after a change
    EXPECT_DOUBLE_EQ(KRVNHLSClientContext::reloadDelayForPlaylist(playlist, false), 3.0); // unchanged
    // With no entries there is no last duration to wait for. The expected answer is a fixed 10.0,
    // not a value taken from the target of 6.
    const KRVNHLSPlaylist empty("http://o/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n");
    EXPECT_DOUBLE_EQ(KRVNHLSClientContext::reloadDelayForPlaylist(empty, true), 10.0);
    // With no target duration to halve, the delay must still not come out as zero, which would
    // make the client reload without a pause.
    const KRVNHLSPlaylist noTarget("http://o/live.m3u8", "#EXTM3U\n#EXTINF:2.0,\na.ts\n");
    EXPECT_DOUBLE_EQ(KRVNHLSClientContext::reloadDelayForPlaylist(noTarget, false), 2.0);

    // Failed reloads wait longer each time, within a bound.
    double previous = 0;
    // Equal neighbours are allowed, because the delay stops growing once it reaches the bound of
    // 5.0.
    for (unsigned failures = 1; failures < 12; ++failures) {
        const double delay = KRVNHLSClientContext::retryDelayAfterFailures(failures);
        EXPECT_GE(delay, previous);
        EXPECT_GE(delay, 0.5);
        EXPECT_LE(delay, 5.0);
        previous = delay;
    }
    // The loop alone would also accept a constant 0.5. This line proves that the delay has climbed
    // to its upper bound by the eleventh failure.
    EXPECT_DOUBLE_EQ(KRVNHLSClientContext::retryDelayAfterFailures(11), 5.0);
}

TEST(HLSClientContext, VariantIndexForBandwidthSetting)
{
    struct Case {
        int64_t setting;
        size_t count;
        int64_t index;
    };
    // Setting 0 picks the middle of the list: 4 variants give index 2, and a single one gives 0.
    // Settings such as 7 and -1 fall back to index 0. An empty list also answers 0, which is no
    // valid index there, so a caller has to check the count before using the result.
    for (const Case& c : {Case{0, 4, 2}, Case{1, 4, 1}, Case{7, 4, 0}, Case{-1, 4, 0}, Case{0, 1, 0}, Case{1, 1, 0},
                          Case{0, 0, 0}, Case{1, 5, 1}}) {
        EXPECT_EQ(KRVNHLSClientContext::variantIndexForSetting(c.setting, c.count), c.index)
            << c.setting << " of " << c.count;
    }
}

TEST(HLSStreamReader, NullPacketAnswers)
{
    // A unit is 192 bytes: a 4-byte prefix followed by a 188-byte transport stream packet. 48 of
    // them make 9,216 bytes.
    const auto packets = KRVNHLSStreamReader::dataWithNullPackets(48);
    // This has to be fatal: the loop below reads through raw pointers up to the expected size and
    // would run past the end of a shorter answer.
    ASSERT_EQ(packets.size(), 48u * 192u);
    for (size_t i = 0; i < 48; ++i) {
        const uint8_t* unit = packets.data() + i * 192;
        // After four zero bytes come the sync byte 0x47 and the null packet identifier 0x1FFF. The
        // last byte says "payload only" in its upper half and carries a four-bit continuity
        // counter in its lower half, so unit 15 has 0x1F and unit 16 starts again at 0x10.
        EXPECT_EQ(std::vector<uint8_t>(unit, unit + 8),
                  (std::vector<uint8_t>{0, 0, 0, 0, 0x47, 0x1F, 0xFF, static_cast<uint8_t>(0x10 | (i % 16))}));
        EXPECT_TRUE(std::all_of(unit + 8, unit + 192, [](uint8_t b) { return b == 0xFF; }));
    }

    // A reader with no playlist to read answers its reads with null packets, after a
    // bounded wait, in whole batches of sixteen.
    KRVNHLSClient client;
    auto context = client.createContextWithPlaylistURL("http://127.0.0.1:9/none.m3u8", nullptr);
    auto reader = context->streamReader();
    // The reads below wait for data before they fall back to null packets, so a short bound keeps
    // the test quick.
    reader->setLowWaterWait(20ms);
    struct Case {
        uint64_t asked;
        size_t answered;
    };
    // A batch is 16 * 192 = 3,072 bytes, and the answer is rounded down to whole batches. 10,000
    // holds three (9,216) and 524,288 holds 170 (522,240). 2,000 holds none, yet the callback
    // still runs, with an empty vector.
    for (const Case& c : {Case{10'000, 9'216}, Case{2'000, 0}, Case{524'288, 522'240}}) {
        bool called = false;
        reader->readDataOfLength(c.asked, [&](std::vector<uint8_t> data) {
            called = true;
            EXPECT_EQ(data.size(), c.answered) << c.asked;
        });
        // Checked straight after the call, so the callback has to run before readDataOfLength
        // returns. The lambda also captures locals by reference, which a later call would find
        // gone.
        EXPECT_TRUE(called);
    }
    // Closing the context stops its reader: reads answer nothing any more.
    client.closeContextWithID(context->contextID());
    EXPECT_TRUE(reader->stopped());
    bool called = false;
    reader->readDataOfLength(10'000, [&](std::vector<uint8_t>) { called = true; });
    // A stopped reader does not call back at all, unlike the empty answer to the read of 2,000
    // above. Code that waits for the callback must not rely on it after a close.
    EXPECT_FALSE(called);
}

// The store against a plain vector doing the same: appends and cuts that fall inside
// blocks, on their edges and across several, and ranges that run past the end. Cutting
// drops the blocks before the cut; emptying drops them all.
TEST(DataBuffer, KeepsWhatAVectorKeepsAndHoldsOnlyTheBlocksItNeeds)
{
    constexpr uint64_t block = DataBuffer::kBlockSize;
    DataBuffer store;
    std::vector<uint8_t> model;
    uint8_t next = 0;
    // Each run of bytes starts at a value that does not simply continue the one before it. After
    // 188 bytes from 0 the next run starts at 188 * 7 + 1 = 1317, which is 37 in a byte, instead
    // of 188. Bytes lost or repeated at a seam therefore show up as a difference.
    const auto append = [&](size_t count) {
        std::vector<uint8_t> bytes(count);
        std::iota(bytes.begin(), bytes.end(), next);
        next = static_cast<uint8_t>(next + count * 7 + 1);
        store.appendData(bytes);
        model.insert(model.end(), bytes.begin(), bytes.end());
    };
    // Positions count from the first byte still held, not from the start of everything ever
    // appended. The model needs the clamp, since erasing beyond its end is undefined, while the
    // store gets the raw position and has to clamp by itself.
    const auto cut = [&](uint64_t position) {
        store.clearUntil(position);
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(position, model.size())));
    };
    // Compares the whole content first, then single ranges. A failing ASSERT leaves just this
    // lambda, so the steps after it still run, and the trace tells which step a message belongs
    // to.
    const auto same = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(store.length(), model.size());
        EXPECT_EQ(store.subdataWithRange(0, UINT64_MAX), model);
        for (const auto& [from, count] : std::vector<std::pair<uint64_t, uint64_t>>{
                 {0, 1}, {1, block}, {block - 3, 7}, {model.size() / 2, block + 5}, {model.size() - 1, 10}}) {
            // This also skips the ranges that make no sense for a small model. With an empty one,
            // size() - 1 wraps to the largest value and is passed over here, as is block - 3 while
            // just 188 bytes are held.
            if (from >= model.size()) continue;
            const uint64_t kept = std::min<uint64_t>(count, model.size() - from);
            EXPECT_EQ(store.subdataWithRange(from, count),
                      std::vector<uint8_t>(model.begin() + static_cast<std::ptrdiff_t>(from),
                                           model.begin() + static_cast<std::ptrdiff_t>(from + kept)))
                << from << "+" << count;
        }
        EXPECT_TRUE(store.subdataWithRange(model.size(), 10).empty());
    };

    EXPECT_EQ(store.reservedBytes(), 0u);
    append(188);
    same("one packet");
    EXPECT_EQ(store.reservedBytes(), block);
    // 188 plus block - 188 fills the block to its last byte. No second block may be reserved until
    // the next byte arrives.
    append(block - 188);
    same("the first block exactly full");
    EXPECT_EQ(store.reservedBytes(), block);
    append(1);
    EXPECT_EQ(store.reservedBytes(), 2 * block);
    // The total is now 4 * block + 1001 bytes, which takes five blocks.
    append(3 * block + 1000);
    same("across several blocks");
    EXPECT_EQ(store.reservedBytes(), 5 * block);

    cut(100);
    same("a cut inside the first block");
    EXPECT_EQ(store.reservedBytes(), 5 * block) << "a partly read block stays";
    // Together with the 100 bytes cut before, this reaches the end of the first block exactly, so
    // that block has to go.
    cut(block - 100);
    same("a cut on a block's edge");
    EXPECT_EQ(store.reservedBytes(), 4 * block);
    // Counted from the first append, the start is now at 3 * block + 17. The fourth and fifth
    // blocks remain, with block + 984 bytes in them.
    cut(2 * block + 17);
    same("a cut across two blocks");
    EXPECT_EQ(store.reservedBytes(), 2 * block);
    append(block);
    same("appending after cuts");
    cut(0);
    same("a cut at the start");
    // The largest position must empty the store. Adding an inner offset to it without a check
    // would wrap round to a small number and cut too little.
    cut(UINT64_MAX);
    same("a cut past the end");
    EXPECT_EQ(store.reservedBytes(), 0u) << "nothing held, no block kept";
    // An emptied store has to start afresh: an offset left over from the earlier cuts would shift
    // these bytes.
    append(500);
    same("appending to an emptied store");
    store.clear();
    model.clear();
    same("cleared");
    EXPECT_EQ(store.reservedBytes(), 0u);
}

TEST(HLSm3u8Proxy, WrapsAndUnwrapsURLs)
{
    const std::string server = "http://192.168.1.5:8080";
    const std::string remote = "https://cdn.example.com/path/Master.M3U8?token=a+b";
    // The slash at the end of the server address must not be doubled. The name in the path is
    // lower-cased and loses the query, while the src value keeps the remote URL exactly, with its
    // case and its token.
    const std::string wrapped = HLSm3u8Proxy::encodeToLocalURL(remote, true, server + "/");
    EXPECT_EQ(wrapped, server + "/hlswrapper/master.m3u8?src=" +
                           KRVNBase64::encode(reinterpret_cast<const uint8_t*>(remote.data()), remote.size()));
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL(wrapped), remote);
    // The question is asked with the remote URL, not the local one, and is answered from what has
    // been wrapped so far. That record belongs to no object, so it can outlast a test. The URL in
    // the negative check must not be wrapped elsewhere in the same run.
    EXPECT_TRUE(HLSm3u8Proxy::isWrappedURL(remote));
    EXPECT_FALSE(HLSm3u8Proxy::isWrappedURL("https://cdn.example.com/path/other.m3u8"));

    struct Case {
        const char* url;
        const char* name;
    };
    // Without a file name in the path the default is data.ts. A slash at the end is ignored, so
    // the directory name is used, a fragment is dropped and a space is escaped.
    for (const Case& c : {Case{"http://h", "data.ts"}, Case{"http://h/", "data.ts"}, Case{"http://h/a/B.ts", "b.ts"},
                          Case{"http://h/a/dir/", "dir"}, Case{"http://h/a b.ts#x", "a%20b.ts"}}) {
        EXPECT_EQ(HLSm3u8Proxy::nameForRemoteURL(c.url), c.name) << c.url;
    }
    // The value may come percent-escaped; a wrapped URL without a value gives nothing.
    std::string escaped = "/hlswrapper/x.ts?src=" +
                          KRVNBase64::encode(reinterpret_cast<const uint8_t*>("http://h/x.ts"), 13) + "&other=1";
    // The URL has 13 bytes, four groups of three and one left over, so its Base64 form ends in two
    // padding signs. The replacement below needs them.
    ASSERT_NE(escaped.find("=="), std::string::npos);
    // One escape in upper case and one in lower case, as both forms of the hex digit are legal.
    escaped.replace(escaped.find("=="), 2, "%3D%3d");
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL(escaped), "http://h/x.ts");
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL("/hlswrapper/x.ts"), std::nullopt);
    EXPECT_EQ(HLSm3u8Proxy::decodeTORemoteURL("/hlswrapper/x.ts?src="), std::nullopt);

    EXPECT_TRUE(HLSProxyDataProvider::isPlayListOrManifest("http://l/hlswrapper/INDEX.M3U8?src=x"));
    EXPECT_FALSE(HLSProxyDataProvider::isPlayListOrManifest("http://l/hlswrapper/seg.ts?src=x"));
}

TEST(HLSm3u8Proxy, RewritesEveryURIOfAPlaylist)
{
    const std::string server = "http://10.0.0.2:8081";
    const std::string base = "http://origin/hls/index.m3u8";
    // The expected text is built with the same encoder, so this test is about which URIs are
    // replaced and where, not about the wrapped form.
    auto wrap = [&](const std::string& remote) { return HLSm3u8Proxy::encodeToLocalURL(remote, false, server); };
    const std::string text = "#EXTM3U\r\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI = \"key.bin\",IV=0x01\n"
                             "\n"
                             "   #EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",uri=\"../audio/en.m3u8\"\n"
                             "#EXTINF:4.0,\n"
                             "  seg1.ts\n"
                             "  \t \n"
                             "https://other/abs.ts\n"
                             "#EXT-X-ENDLIST";
    // Line ends become a single LF, blank lines and leading spaces disappear, and the last line
    // gains a newline. The attribute name comes out as URI= without spaces, whatever its spelling
    // was. "../audio/en.m3u8" climbs out of /hls/ to give /audio/en.m3u8.
    const std::string expected = "#EXTM3U\n"
                                 "#EXT-X-KEY:METHOD=AES-128,URI=\"" + wrap("http://origin/hls/key.bin") + "\",IV=0x01\n"
                                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"" + wrap("http://origin/audio/en.m3u8") +
                                 "\"\n"
                                 "#EXTINF:4.0,\n" +
                                 wrap("http://origin/hls/seg1.ts") + "\n" + wrap("https://other/abs.ts") +
                                 "\n#EXT-X-ENDLIST\n";
    EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist(text, base, server), expected);
    EXPECT_TRUE(HLSm3u8Proxy::isWrappedURL("http://origin/hls/seg1.ts"));
    EXPECT_TRUE(HLSm3u8Proxy::isWrappedURL("http://origin/hls/key.bin"));
}

// The URI attributes of a tag line are found as the pattern URI *= *".*?" (any case) finds
// them: the first one's value, wrapped, replaces each of them. Lines of any length are
// scanned once; the pattern matcher itself ran out of stack on a value of some 50,000
// characters, so it only checks the short lines here.
TEST(HLSm3u8Proxy, URIAttributesAreFoundAsThePatternFindsThemOnLinesOfAnyLength)
{
    const std::string server = "http://10.0.0.2:8081";
    const std::string base = "http://origin/hls/index.m3u8";
    const auto wrapped = [&](const std::string& relative) {
        return HLSm3u8Proxy::encodeToLocalURL(KRVNURLResolver::resolve(base, relative).value(), false, server);
    };
    // The line as the pattern rewrites it.
    const auto byPattern = [&](const std::string& line) {
        const std::regex attribute("URI *= *\".*?\"", std::regex::icase);
        std::smatch match;
        if (!std::regex_search(line, match, attribute)) return line;
        const std::string found = match.str();
        // Takes off both quotes. For URI="k.bin" the match has 11 characters and the first quote
        // is at 4, so 11 - 4 - 2 = 5 characters are taken from position 5.
        const std::string value = found.substr(found.find('"') + 1, found.size() - found.find('"') - 2);
        if (!KRVNURLResolver::resolve(base, value)) return line;
        std::string replacement;
        // A dollar sign starts a substitution in the format string of regex_replace, so it is
        // doubled to come out as itself.
        for (const char c : "URI=\"" + wrapped(value) + "\"") replacement += c == '$' ? "$$" : std::string(1, c);
        return std::regex_replace(line, attribute, replacement);
    };
    // Among these are names that merely contain URI: XURI matches from its second letter, but URIX
    // does not match. A tab before the equals sign prevents a match, since the pattern allows
    // spaces alone. In URI=URI= the first attribute cannot open, and the second one is found.
    const std::string shortLines[] = {
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x01",
        "#EXT-X-MEDIA:uri  =  \"a.m3u8\" ,Uri=\"b.m3u8\",NAME=\"x\"",
        "#EXT-X-MEDIA:URI=\"a.m3u8\"URI=\"b.m3u8\"",
        "#EXT-X-MEDIA:URI=URI=\"a.m3u8\"",
        "#EXT-X-MEDIA:XURI=\"a.m3u8\",URIX=\"b\"",
        "#EXT-X-MEDIA:URI\t=\"a.m3u8\"",
        "#EXT-X-MEDIA:URI=\"a.m3u8\"b\"",
        "#EXT-X-MEDIA:URI=\"\"",
        "#EXT-X-MEDIA:URI=\"a.m3u8",
        "#EXT-X-MEDIA:UR",
        "#EXT-X-MEDIA:URI = \"a b.m3u8\", URI =\"c\"",
    };
    for (const std::string& line : shortLines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist(line, base, server), byPattern(line) + "\n");
    }

    // Long lines: a value of 1 MB, a megabyte of "URI=" without quotes, and a quote that never
    // closes after many attributes that cannot open.
    const std::string big(1 << 20, 'v');
    EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist("#X:URI=\"" + big + "\",Y=1", base, server),
              "#X:URI=\"" + wrapped(big) + "\",Y=1\n");
    std::string noQuotes = "#X:";
    // Makes 1,000,000 characters in which no attribute opens, so the line has to come back
    // unchanged.
    for (int i = 0; i < 250'000; ++i) noQuotes += "URI=";
    EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist(noQuotes, base, server), noQuotes + "\n");
    const std::string unclosed = noQuotes + "\"" + big;
    EXPECT_EQ(HLSm3u8Proxy::rewritePlaylist(unclosed, base, server), unclosed + "\n");
}
