// The local HTTP server against real clients (curl, ffprobe, wrk and raw sockets) on
// loopback: routes, the DLNA header step, ranges, the document root's safe form, and
// peers that hold its connections (header and idle timeouts, short ones as the server lets
// tests set them; accepts that find no descriptor left).
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDataResponse.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "platform/Bundle.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/AppDelegate.h"
#include "platform/NotificationCenter.h"

#include "ServerTestSupport.h"
#include "tests/support/LogReader.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using namespace servertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Answers with whatever `current` holds, null meaning no current television. It hands the pointer
// out without a lock, so a test must change it while no request is running, as the load test does
// between two runs.
class FixedDevices : public KRVNHTTPDeviceDirectory {
public:
    std::shared_ptr<KRVNRendererDevice> current;
    std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const override { return current; }
};

// Gives the same device for whatever host is asked for, so a client on loopback is taken for the
// television under test. The test keeps its own pointer and changes the device between requests.
class HostDevices : public KRVNHTTPDeviceDirectory {
public:
    std::shared_ptr<KRVNRendererDevice> device;
    std::shared_ptr<KRVNRendererDevice> rendererDeviceWithHost(const std::string&) const override { return device; }
    std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const override { return device; }
};

// Turns on a single workaround by its name and ignores the device, so the test that uses it needs
// no device directory.
class ToshibaPolicy : public KRVNHTTPHeaderPolicy {
public:
    bool isWorkaroundEnabled(const std::string& name, const KRVNRendererDevice*) const override
    {
        return name == "ToshibaSpecificContentFeatures";
    }
};

// Differs from a plain device in its reported type alone; the load test uses it as the current
// television.
class RokuDevice : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeRoku; }
};

// Gives each test its own server on loopback. The server receives `client` and `streams` as plain
// pointers, so `server` must stay declared after them: members are destroyed in reverse order, and
// the server then goes before what it points to.
class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override { KRVNLogger::instance().setStderrLoggingEnabled(false); }
    // Port, bind address and HLS client are overwritten whatever the caller passes; document root
    // and LAN address are filled in when left empty. A test therefore sets just the options it is
    // about.
    void start(KRVNHTTPServer::Options options = {})
    {
        // With port 0 the system picks a free port, so tests do not collide with each other or
        // with a running server. The number is known after the start and is read back below.
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        if (options.documentRoot.empty()) {
            options.documentRoot = root.path().string();
        }
        if (!options.lanAddress) {
            options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        }
        options.hlsClient = &client;
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        port = server->port();
    }
    // Short header and idle timeouts; with the streams of `streams` when asked.
    static constexpr auto kHeader = 300ms;
    // Four times the header timeout, far enough apart for a test to tell from the elapsed time
    // which of the two closed a connection.
    static constexpr auto kIdle = 1200ms;
    void startWithShortTimeouts(bool withStreams = false)
    {
        KRVNHTTPServer::Options options;
        options.headerTimeout = kHeader;
        options.idleTimeout = kIdle;
        options.delegate = withStreams ? &streams : nullptr;
        start(std::move(options));
    }
    // Usable after start(), since `port` is 0 until then.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    tavtest::TempDir root{"docroot"};
    KRVNHLSClient client;
    TestDelegate streams; // endless null packets; outlives the server
    std::unique_ptr<KRVNHTTPServer> server;
    uint16_t port = 0;
};

} // namespace

// The raw exchange shows the exact header fields; curl then shows that an ordinary client accepts
// the same answer.
TEST_F(HTTPServerTest, PingAnswersPongWithTheDLNAFieldsAndItsLength)
{
    start();
    const std::string response = rawExchange(port, get("/ping"));
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(bodyOf(response), "pong");
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerOf(response, "transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(headerOf(response, "Connection"), "Keep-Alive");
    EXPECT_EQ(headerOf(response, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(headerOf(response, "Date").has_value());
    EXPECT_EQ(headerOf(response, "Content-Length"), "4");

    const Outcome viaCurl = curl({url("/ping")});
    EXPECT_EQ(viaCurl.status, 0);
    EXPECT_EQ(viaCurl.output, "pong");
}

// Each case travels on a connection of its own, so a request that makes the server give up on one
// connection cannot disturb the next case.
TEST_F(HTTPServerTest, MethodsVersionsAndMalformedRequestsGetTheirStatus)
{
    start();
    // An HTTP/1.0 request needs no Host field, a HEAD answer has the status of a GET but no body,
    // and a header field of 20,000 bytes is turned down with 400 like a malformed one.
    const struct {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 405, ""},
        {"DELETE /ping HTTP/1.1\r\nHost: t\r\n\r\n", 405, ""},
        {"GET /ping HTTP/2.0\r\nHost: t\r\n\r\n", 505, ""},
        {"GET /ping HTTP/1.0\r\n\r\n", 200, "pong"},
        {"HEAD /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, ""},
        {"GARBAGE\r\n\r\n", 400, ""},
        {"GET /ping HTTP/1.1\r\nNo colon here\r\n\r\n", 400, ""},
        {"GET /ping HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400, ""},
        {"GET /missing.mp4 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        const std::string response = rawExchange(port, c.request, 3000ms);
        // The message shows the first 60 characters, or the case with the huge field would flood
        // the output.
        EXPECT_EQ(statusOf(response), c.status) << c.request.substr(0, 60);
        EXPECT_EQ(bodyOf(response), c.body) << c.request.substr(0, 60);
    }
}

// Three requests go out in one piece on one connection. Each answer must end exactly where its
// length says, or the next status line would not be found where it belongs.
TEST_F(HTTPServerTest, ConnectionStaysOpenAfterA404AndALengthDelimitedAnswer)
{
    tavtest::writeFile(root / "a.bin", std::string(100, 'x'));
    start();
    const std::string response =
        rawExchange(port, get("/missing", {}, true) + get("/a.bin", "Range: bytes=0-9\r\n", true) + get("/ping"), 3000ms);
    // Collects the status lines in the order they arrive, which must be the order of the requests:
    // 404, then 206, then 200.
    const std::regex statusLine("HTTP/1\\.1 (\\d+) ");
    std::vector<std::string> statuses;
    for (auto it = std::sregex_iterator(response.begin(), response.end(), statusLine); it != std::sregex_iterator();
         ++it) {
        statuses.push_back((*it)[1]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"404", "206", "200"}));
    // The ten bytes of the range 0-9, out of a file of one hundred.
    EXPECT_NE(response.find("xxxxxxxxxx"), std::string::npos);
    EXPECT_EQ(response.substr(response.size() - 4), "pong");
}

// Paths without a handler fall through to 404. A handler set while the server is running takes
// effect for the next request.
TEST_F(HTTPServerTest, RoutesOfLaterComponentsAnswer404UntilInstalled)
{
    start();
    for (const char* path : {"/hls/abc", "/hls_native/abc", "/hlswrapper/x.m3u8", "/thinstream/k1", "/dash_streaming",
                             "/dash_streaming?x=1"}) {
        EXPECT_EQ(statusOf(rawExchange(port, get(path))), 404) << path;
    }
    // The handler is registered without a query but is found for a URI that has one. It echoes the
    // URI it was given, which shows that the query reaches it uncut.
    server->routes().setHandler("/dash_streaming", [](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                      const std::string&, const std::string& uri) {
        connection->setContentType("text/plain");
        return std::make_shared<KRVNHTTPDataResponse>(KRVNHTTPResponse::Bytes(uri.begin(), uri.end()));
    });
    const std::string response = rawExchange(port, get("/dash_streaming?x=1"));
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(bodyOf(response), "/dash_streaming?x=1");
    EXPECT_EQ(headerOf(response, "Content-type"), "text/plain");
}

TEST_F(HTTPServerTest, FilesWithSingleMultipartAndIgnoredRanges)
{
    // The byte at offset i is the letter i % 26, so a wrong offset shows in the body: offset 0 is
    // 'a', offsets 5 and 6 are 'f' and 'g', and offset 995 is 'h'.
    std::string content;
    for (int i = 0; i < 1000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    tavtest::writeFile(root / "clip.mp4", content);
    start();

    const std::string whole = rawExchange(port, get("/clip.mp4"));
    EXPECT_EQ(statusOf(whole), 200);
    EXPECT_EQ(bodyOf(whole), content);
    EXPECT_EQ(headerOf(whole, "Content-type"), "video/mp4");
    EXPECT_EQ(headerOf(whole, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(headerOf(whole, "contentFeatures.dlna.org").has_value());

    // For a file of 1000 bytes, "-5" means the last five, from 1000 - 5 = 995. An end past the
    // file is cut back to 999, so "995-5000" gives those same five bytes. An ignored range yields
    // the whole file with 200, not an error, and has no Content-Range to compare.
    const struct {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    } singles[] = {
        {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/1000"},
        {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
        {"bytes=995-5000", 206, content.substr(995), "bytes 995-999/1000"},
        {"bytes=1000-", 200, content, ""},     // starts past the end: ignored
        {"bytes=0-5,3-8", 200, content, ""},   // overlapping: ignored
        {"items=0-5", 200, content, ""},       // another unit: ignored
    };
    for (const auto& c : singles) {
        const std::string response = rawExchange(port, get("/clip.mp4", "Range: " + c.range + "\r\n"));
        EXPECT_EQ(statusOf(response), c.status) << c.range;
        EXPECT_EQ(bodyOf(response), c.body) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(headerOf(response, "Content-Range"), c.contentRange);
            EXPECT_EQ(headerOf(response, "Content-Length"), std::to_string(c.body.size()));
        }
    }

    // Two ranges that do not overlap are answered as parts, unlike the overlapping pair above.
    const std::string multi = rawExchange(port, get("/clip.mp4", "Range: bytes=0-1,5-6\r\n"));
    EXPECT_EQ(statusOf(multi), 206);
    const auto type = headerOf(multi, "Content-Type");
    ASSERT_TRUE(type.has_value());
    // The server chooses the boundary, so the test takes it from the header: everything after
    // "boundary=", which is 9 characters long. This relies on the boundary being the last
    // parameter and standing without quotes.
    const std::string boundary = type->substr(type->find("boundary=") + 9);
    // The body is compared byte for byte. Each part opens with a line break and the boundary,
    // names its own range and ends right after its data; the closing boundary carries two more
    // dashes.
    EXPECT_EQ(bodyOf(multi), "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/1000\r\n\r\nab" + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 5-6/1000\r\n\r\nfg" + "\r\n--" + boundary + "--\r\n");
    // curl understands the multipart answer as the parts it asked for.
    const Outcome viaCurl = curl({"-r", "0-1,5-6", url("/clip.mp4")});
    EXPECT_EQ(viaCurl.status, 0);
    EXPECT_NE(viaCurl.output.find("Content-Range: bytes 5-6/1000"), std::string::npos);
}

// A file that shrinks while a television reads it (a recording still being cut, a download
// replaced): the body ends short of the length its head announced, and the server closes
// the connection right there, so the television learns at once that no more comes instead
// of waiting out its read time-out for the rest; its next request is served as usual.
TEST_F(HTTPServerTest, AFileThatShrinksWhileItIsSentEndsItsConnectionAtTheShortEnd)
{
    constexpr size_t kFull = 48u << 20;
    constexpr size_t kCut = 16u << 20; // well past what the server reads ahead of the reader
    {
        // The enclosing block frees this 48 MiB string once the file is written, before the
        // transfer begins.
        std::string content(kFull, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
        tavtest::writeFile(root / "recording.ts", content);
    }
    start();
    // A socket driven by hand, because the file has to be cut in the middle of the answer and the
    // arrival of the last byte has to be timed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // recv gives up after 200 ms without data, so the loop below gets to look at its deadline even
    // when the server falls silent.
    timeval timeout{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The request asks to keep the connection, so a close can be put down to the short body and
    // not to the client's wish.
    const std::string request = get("/recording.ts", {}, true);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    // The head and the first megabyte; then the file is cut while the rest is on its way.
    std::string received;
    bool cut = false;
    bool ended = false;
    auto lastByte = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point endedAt;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[65536];
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // A positive count is data. Zero is an orderly close, and an error such as a reset also
        // counts as the end. A receive timeout or an interrupted call just means that nothing has
        // come yet.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, static_cast<size_t>(got));
            lastByte = std::chrono::steady_clock::now();
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended = true;
            endedAt = std::chrono::steady_clock::now();
        }
        // Cuts the file once, when more than 1 MiB has arrived. The new size of 16 MiB has to lie
        // beyond what the server has already read, or more than kCut bytes would arrive and the
        // size check below would fail.
        if (!cut && received.size() > (1u << 20)) {
            fs::resize_file(root / "recording.ts", kCut);
            cut = true;
        }
    }
    ::close(fd);
    // Without the cut the checks that follow would say nothing about a shrinking file.
    ASSERT_TRUE(cut);
    EXPECT_EQ(statusOf(received), 200);
    EXPECT_EQ(headerOf(received, "Content-Length"), std::to_string(kFull));
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The 4 is the empty line that ends the head, so what remains is the body: 16 MiB although the
    // head announced 48.
    EXPECT_EQ(received.size() - headEnd - 4, kCut) << "the body is what the file still held";
    ASSERT_TRUE(ended) << "the connection was left open after the short body";
    // Measured from the last byte received to the moment the end was seen, so the time of the
    // transfer itself does not count.
    EXPECT_LT(endedAt - lastByte, 1s) << "closed "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - lastByte).count()
                                      << " ms after the body's last byte";

    // The television asks again, on a new connection: the file as it is now.
    const std::string again = rawExchange(port, get("/recording.ts", "Range: bytes=0-99\r\n"));
    // The total after the slash must be the new size, 16777216, which shows that the server does
    // not go on using the old length.
    EXPECT_EQ(statusOf(again), 206);
    EXPECT_EQ(headerOf(again, "Content-Range"), "bytes 0-99/" + std::to_string(kCut));
}

// With the index at the end, a reader has to jump there before it can tell the duration, so this
// exercises ranges as a real player asks for them.
TEST_F(HTTPServerTest, FfprobeReadsAnMP4WithItsIndexAtTheEndThroughRanges)
{
    fs::copy_file(sampleMP4WithIndexAtEnd(), root / "movie.mp4");
    start();
    // These options make ffprobe print the bare number of seconds and nothing around it.
    const Outcome probe = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                           url("/movie.mp4")});
    ASSERT_EQ(probe.status, 0);
    // Output that is not a number would be read as 0 and fail here.
    EXPECT_NEAR(std::atof(probe.output.c_str()), 10.0, 0.2);
}

// Tries plain and encoded climbs, links that lead out, folders and an embedded zero byte. All must
// look like a missing file.
TEST_F(HTTPServerTest, NothingOutsideTheDocumentRootIsServed)
{
    tavtest::TempDir outside("outside");
    tavtest::writeFile(outside / "secret.txt", "secret");
    fs::create_directories(root / "sub");
    tavtest::writeFile(root / "sub" / "inside.txt", "inside");
    // Two ways out by link, one through a folder and one through a file, and then a link whose
    // target lies within the root. The server has to judge by where a link leads, not refuse links
    // as such.
    fs::create_symlink(outside.path(), root / "link");
    fs::create_symlink(outside / "secret.txt", root / "escape.txt");
    fs::create_symlink(root / "sub" / "inside.txt", root / "alias.txt");
    start();
    // The folder name relative to the root's parent, for paths that climb out of it.
    const std::string up = "/" + outside.path().filename().string() + "/secret.txt";
    // "%2e" is a dot and "%2f" a slash, so "/sub/..%2f.." climbs from the sub folder past the root
    // once decoded. "%00" would end the name early in C string calls and turn "inside.txt%00.mp4"
    // into a file that exists.
    for (const std::string& path : {"/.." + up, "/%2e%2e" + up, "/sub/%2E%2E/%2e%2e" + up, "/sub/..%2f.." + up,
                                   std::string("/link/secret.txt"), std::string("/escape.txt"), std::string("/"),
                                   std::string("/sub"), std::string("/sub/inside.txt%00.mp4")}) {
        // Without --path-as-is curl would resolve the ".." itself and the server would not see it.
        // The other options discard the body and print the status code alone.
        const Outcome result = curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", url(path)});
        EXPECT_EQ(result.output, "404") << path;
    }
    // The counterpart: files that belong to the root are served, so the 404s above do not come
    // from a server that refuses everything.
    EXPECT_EQ(curl({url("/sub/inside.txt")}).output, "inside");
    EXPECT_EQ(curl({url("/alias.txt")}).output, "inside"); // a link that stays inside is fine
    // "%69" is the letter i, so an escaped name finds the same file.
    EXPECT_EQ(curl({url("/sub/%69nside.txt")}).output, "inside");
}

// The folders between the prefix and the last component play no part:
// "/bundle/any/folder/logo.png" and "/_bundle/logo.png" both give logo.png from the resources
// folder, which the environment variable points at the temporary one.
TEST_F(HTTPServerTest, BundleResourcesByTheLastPathComponent)
{
    tavtest::TempDir resources("resources");
    tavtest::writeFile(resources / "logo.png", "PNGDATA");
    ::setenv("TAVRIMO_DATA_DIR", resources.path().c_str(), 1);
    start();
    EXPECT_EQ(curl({url("/bundle/any/folder/logo.png")}).output, "PNGDATA");
    EXPECT_EQ(curl({url("/_bundle/logo.png")}).output, "PNGDATA");
    const std::string response = rawExchange(port, get("/bundle/logo.png"));
    EXPECT_EQ(headerOf(response, "Content-type"), "image/png");
    // A last component of "..", plain or encoded, must not name the parent of the resources
    // folder. The requests are raw because curl would fold the dots away before sending.
    for (const char* path : {"/bundle/missing.png", "/bundle/..", "/_bundle/%2e%2e"}) {
        EXPECT_EQ(statusOf(rawExchange(port, get(path))), 404) << path;
    }
    ::unsetenv("TAVRIMO_DATA_DIR");
}

// Covers a fixed answer, a file with ranges, and a JPEG, which is served without offering ranges.
TEST_F(HTTPServerTest, AnswersOfKnownLengthCarryItAndJpegHasNoRanges)
{
    tavtest::writeFile(root / "a.mp4", std::string(300, 'v'));
    tavtest::writeFile(root / "p.jpg", std::string(10, 'j'));
    start();

    EXPECT_EQ(headerOf(rawExchange(port, get("/ping")), "Content-Length"), "4");
    EXPECT_EQ(headerOf(rawExchange(port, get("/a.mp4")), "Content-Length"), "300");
    const std::string jpeg = rawExchange(port, get("/p.jpg"));
    EXPECT_FALSE(headerOf(jpeg, "Accept-Ranges").has_value());
    EXPECT_EQ(headerOf(jpeg, "Content-type"), "image/jpeg");
    // With its length sent, the answer keeps the connection for the next request.
    const std::string two = rawExchange(port, get("/a.mp4", {}, true) + get("/ping"));
    // The file consists of the letter v alone, so "pong" can come from nowhere but the second
    // answer on the same connection.
    EXPECT_NE(two.find("pong"), std::string::npos) << two;
}

// The workaround must change the features of video/mp4 and leave alone a type that merely
// resembles it.
TEST_F(HTTPServerTest, ToshibaWorkaroundFixesTheContentFeaturesOfMP4)
{
    tavtest::writeFile(root / "a.mp4", "data");
    tavtest::writeFile(root / "a.m4a", "data");
    KRVNHTTPServer::Options options;
    options.headerPolicy = std::make_shared<ToshibaPolicy>();
    start(std::move(options));
    EXPECT_EQ(headerOf(rawExchange(port, get("/a.mp4")), "contentFeatures.dlna.org"),
              "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    // "audio/mp4a-latm" is no "audio/mp4": it keeps the plain features.
    EXPECT_EQ(headerOf(rawExchange(port, get("/a.m4a")), "contentFeatures.dlna.org"),
              KRVNHTTPHeaderPolicy::kCommonDLNAFields);
}

// The type sent for one and the same file depends on the television that asks. The alias is
// changed while the server runs, so the family has to be worked out again for each request.
TEST_F(HTTPServerTest, FamilyMappingsComeFromTheCapabilitiesList)
{
    const auto list = platform::Bundle::pathForResource("capabilities", "plist");
    ASSERT_TRUE(list);
    const std::string text = tavtest::readFile(*list);
    // The list goes into the default manager, which is shared by the whole process, so it stays
    // loaded after this test.
    ASSERT_TRUE(KRVNRendererCapabilitiesManager::defaultManager().setDevicesListFromData({text.begin(), text.end()}));
    tavtest::writeFile(root / "clip.mov", "data");
    auto devices = std::make_shared<HostDevices>();
    devices->device = std::make_shared<KRVNRendererDevice>();
    KRVNHTTPServer::Options options;
    options.devices = devices;
    start(std::move(options));

    // No family: the file's own type.
    devices->device->setAlias(std::string("FireTV"));
    EXPECT_EQ(headerOf(rawExchange(port, get("/clip.mov")), "Content-type"), "video/quicktime");
    // The list maps QuickTime to MP4 for Sharp's televisions.
    devices->device->setAlias(std::string("SharpTV"));
    const std::string sharp = rawExchange(port, get("/clip.mov"));
    EXPECT_EQ(statusOf(sharp), 200);
    EXPECT_EQ(headerOf(sharp, "Content-type"), "video/mp4");
}

// None of the files named here is created: the mapping goes by the path alone and does not ask
// whether the file exists.
TEST_F(HTTPServerTest, URLsForLocalPaths)
{
    tavtest::TempDir resources("resources");
    ::setenv("TAVRIMO_DATA_DIR", resources.path().c_str(), 1);
    start();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string r = root.path().string();
    // A relative path, the root's parent, a path that climbs out through ".." and a foreign file
    // have no URL. A space becomes %20, and a file in the resources folder is mapped to the
    // /_bundle/ route.
    const struct {
        std::string path;
        std::optional<std::string> url;
    } cases[] = {
        {"media12345.mp4", std::nullopt},
        {r + "/media12345.mp4", base + "/media12345.mp4"},
        {r + "/clips/my clip.mp4", base + "/clips/my%20clip.mp4"},
        {root.path().parent_path().string(), std::nullopt},
        {r + "/../other/x.mp4", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {resources.path().string() + "/logo.png", base + "/_bundle/logo.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server->URLForLocalPath(c.path), c.url) << c.path;
    }
    ::unsetenv("TAVRIMO_DATA_DIR");
}

// The address appears in the URL alone; the socket stays bound to loopback, so curl can still
// reach it at the end.
TEST_F(HTTPServerTest, ServerURLFollowsTheLANAddress)
{
    // Held by shared pointers that the callback copies, so both live as long as the server can
    // call it. The mutex is there because the server may ask from a thread of its own.
    auto address = std::make_shared<std::optional<std::string>>("10.1.2.3");
    auto mutex = std::make_shared<std::mutex>();
    KRVNHTTPServer::Options options;
    options.lanAddress = [address, mutex] {
        std::lock_guard lock(*mutex);
        return *address;
    };
    start(std::move(options));
    const std::string suffix = ":" + std::to_string(port);
    EXPECT_EQ(server->serverURL(), "http://10.1.2.3" + suffix);
    auto notify = [] {
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification{KRVNNetworking::kWiFiIPAddressChangedNotification, nullptr, {}});
    };
    {
        // The lock is released before notify(). The server's callback takes the same mutex, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(*mutex);
        *address = "10.1.2.4";
    }
    notify();
    EXPECT_EQ(server->serverURL(), "http://10.1.2.4" + suffix);
    {
        std::lock_guard lock(*mutex);
        *address = std::nullopt;
    }
    notify();
    // Losing the address keeps the last known one, so URLs handed out earlier still match.
    EXPECT_EQ(server->serverURL(), "http://10.1.2.4" + suffix);
    EXPECT_EQ(curl({url("/ping")}).output, "pong"); // the socket stayed
}

// Runs the same exchange twice, without and with Chromecast: closing the last connection must post
// once in the first round and not at all in the second.
TEST_F(HTTPServerTest, LastConnectionClosingPostsDidStopPlayingOnlyWithoutChromecast)
{
    for (const bool chromecast : {false, true}) {
        // Atomic because the observer runs on whichever thread posts, which need not be the
        // test's.
        std::atomic<int> posted{0};
        auto registration = platform::NotificationCenter::defaultCenter().addObserver(
            KRVNHTTPServer::kDidStopPlayingContentNotification, [&](const platform::Notification&) { ++posted; },
            platform::NotificationCenter::Delivery::PostingThread);
        KRVNHTTPServer::Options options;
        options.features = std::make_shared<TestFeatures>(false, chromecast);
        start(std::move(options));
        EXPECT_EQ(bodyOf(rawExchange(port, get("/ping"))), "pong");
        // The client can have its answer before the server has dropped the connection, so the
        // count is polled for up to 3 s.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (server->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // The count may reach zero shortly before the notification is posted. The pause also gives
        // an unwanted one in the Chromecast round time to show up.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(posted.load(), chromecast ? 0 : 1) << "chromecast " << chromecast;
        // Ends the server while the counter and the registration of this round still exist; the
        // observer holds the counter by reference.
        server.reset();
    }
}

// The handler sends back the id of the connection it was called on. Nobody else connects to this
// server, so two exchanges in a row must differ by exactly one.
TEST_F(HTTPServerTest, ConnectionsTakeConsecutiveSequenceIds)
{
    start();
    server->routes().setHandler("/whoami", [](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                              const std::string&, const std::string&) {
        const std::string id = connection->sequenceID();
        return std::make_shared<KRVNHTTPDataResponse>(KRVNHTTPResponse::Bytes(id.begin(), id.end()));
    });
    const int first = std::stoi(bodyOf(rawExchange(port, get("/whoami"))));
    const int second = std::stoi(bodyOf(rawExchange(port, get("/whoami"))));
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
}

// This server is not started. Setting "/" or an empty root is ignored and keeps the earlier one,
// while an ordinary folder is accepted.
TEST_F(HTTPServerTest, DefaultDocumentRootIsTheMediaFilesFolderAndNeverTheWholeDisk)
{
    KRVNHTTPServer plain;
    EXPECT_EQ(plain.documentRoot(), platform::AppDelegate::httpServerRootDirectory().value_or("?"));
    plain.setDocumentRoot("/");
    plain.setDocumentRoot("");
    EXPECT_EQ(plain.documentRoot(), platform::AppDelegate::httpServerRootDirectory().value_or("?"));
    plain.setDocumentRoot(root.path().string());
    EXPECT_EQ(plain.documentRoot(), root.path().string());
}

namespace {
// Reads the total from the summary that wrk prints. In "  4521 requests in 3.00s" the text is
// found at index 6, the space before the number at index 1, and the number is read from index 2.
// Without such a line the result is 0, which fails the callers' minimum.
long wrkRequests(const std::string& output)
{
    const size_t at = output.find(" requests in");
    if (at == std::string::npos) {
        return 0;
    }
    size_t start = output.rfind(' ', at - 1);
    return std::atol(output.c_str() + (start == std::string::npos ? 0 : start + 1));
}
} // namespace

// Runs the same load twice and compares memory after each, so what the server allocates once in
// the first run does not count as growth.
TEST_F(HTTPServerTest, WrkOnPingHasNoErrorsAndNoMemoryGrowth)
{
    // "/ping" carries its length, so it answers on kept-alive connections.
    auto devices = std::make_shared<FixedDevices>();
    devices->current = std::make_shared<RokuDevice>();
    KRVNHTTPServer::Options options;
    options.devices = devices;
    options.features = std::make_shared<TestFeatures>(true, false);
    start(std::move(options));
    // (A request that a busy machine answers after wrk's own 2 s is late, not an error.)
    auto load = [&] {
        // Two threads with 64 connections for three seconds. The long timeout keeps slow answers
        // out of wrk's error count.
        return run({"/usr/bin/wrk", "-t", "2", "-c", "64", "-d", "3s", "--timeout", "20s", url("/ping")}, 60);
    };
    const Outcome warmup = load();
    ASSERT_EQ(warmup.status, 0) << warmup.output;
    // Log lines still waiting to be written would otherwise count towards the memory; the same is
    // done before the second reading.
    KRVNLogger::instance().flush();
    // Unused when the address sanitizer is on, since the comparison below is then compiled out.
    [[maybe_unused]] const long before = residentKiB();
    const Outcome measured = load();
    KRVNLogger::instance().flush();
    [[maybe_unused]] const long after = residentKiB();
    ASSERT_EQ(measured.status, 0);
    // wrk prints these two lines only when there is something to report, so their absence means no
    // bad status and no broken connection.
    EXPECT_EQ(measured.output.find("Non-2xx"), std::string::npos) << measured.output;
    EXPECT_EQ(measured.output.find("Socket errors"), std::string::npos) << measured.output;
    // A low floor, meant to show that the load really ran and not to measure speed.
    EXPECT_GT(wrkRequests(measured.output), 300);
#if !defined(TAV_ADDRESS_SANITIZER)
    // (The address sanitizer holds freed memory in quarantine, so the figure means nothing there.)
    EXPECT_LT(after - before, 8 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
#endif

    // Without a Roku as current TV "/ping" still carries its length: no errors either.
    devices->current.reset();
    const Outcome other = run({"/usr/bin/wrk", "-t", "2", "-c", "64", "-d", "2s", "--timeout", "20s", url("/ping")}, 60);
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(other.output.find("Non-2xx"), std::string::npos) << other.output;
    EXPECT_EQ(other.output.find("Socket errors"), std::string::npos) << other.output;
    EXPECT_GT(wrkRequests(other.output), 100);
}

// The timeout runs from the opening of the connection, whatever arrives in between, and closes it
// well before the idle timeout could.
TEST_F(HTTPServerTest, AConnectionWithoutACompleteRequestHeadClosesAtTheHeaderTimeout)
{
    tavtest::LogReader log;
    startWithShortTimeouts();
    // Silent, a head cut short, and a head that trickles in a byte at a time: the bytes do
    // not buy it time.
    const std::string head = "GET /ping HTTP/1.1\r\nHost: tv\r\nUser-Agent: a slow one\r\n";
    // The head has no empty line at its end, so even when sent whole it is incomplete.
    const struct {
        const char* name;
        std::string sent;
        bool trickle;
    } cases[] = {{"silent", "", false}, {"cut short", head, false}, {"trickling", head, true}};
    for (const auto& c : cases) {
        HeldConnection connection(port);
        ASSERT_TRUE(connection.valid());
        const auto opened = std::chrono::steady_clock::now();
        std::optional<std::chrono::milliseconds> closed;
        if (c.trickle) {
            // The head has 54 bytes. At up to 40 ms each they would take over 2 s, so the 300 ms
            // should run out after about eight. If each byte restarted the timer, the connection
            // would survive the loop and `closed` would stay empty.
            for (size_t i = 0; i < c.sent.size() && !closed; ++i) {
                connection.send(c.sent.substr(i, 1));
                closed = connection.closedWithin(40ms);
            }
        } else {
            connection.send(c.sent);
            closed = connection.closedWithin(3s);
        }
        // Counted from the opening, because in the trickling case closedWithin covers just the
        // wait after the last byte.
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
        ASSERT_TRUE(closed) << c.name << ": still open after " << after.count() << " ms";
        // The accepted span is 280 ms to under 1000 ms. The lower bound leaves 20 ms because the
        // server may have started counting before the test did; the upper one rules out the idle
        // timeout of 1200 ms.
        EXPECT_GE(after, kHeader - 20ms) << c.name;
        EXPECT_LT(after, kIdle - 200ms) << c.name;
    }
    EXPECT_EQ(log.count("WARNING: a connection from 127.0.0.1 sent no request within 0.3 s; closing it"), 1u);
    // The silent case has a message of its own; the other two share this one, hence two.
    EXPECT_EQ(log.count("sent no complete request head within 0.3 s; closing it"), 2u);
    EXPECT_EQ(server->connectionCount(), 0u);
}

// Between requests the longer timeout applies, and each answer starts it anew.
TEST_F(HTTPServerTest, AKeptAliveConnectionWaitsTheIdleTimeoutForItsNextRequest)
{
    tavtest::LogReader log;
    startWithShortTimeouts();
    HeldConnection connection(port);
    ASSERT_TRUE(connection.send(get("/ping", {}, true)));
    ASSERT_TRUE(connection.readUntil("pong", 3s));
    // Longer than the header timeout, shorter than the idle one: the next request is answered.
    std::this_thread::sleep_for(kHeader * 2);
    // Sent after 600 ms of silence, which is twice the header timeout and half the idle one.
    ASSERT_TRUE(connection.send(get("/ping", {}, true)));
    ASSERT_TRUE(connection.readUntil("pong", 3s)) << "a kept-alive connection was closed before its idle timeout";
    const auto closed = connection.closedWithin(kIdle * 3);
    ASSERT_TRUE(closed) << "an idle connection was never closed";
    // The wait begins after the second answer. Had the timeout still run from the first one, the
    // connection would close after about 600 ms, not the 1180 ms asked for here.
    EXPECT_GE(*closed, kIdle - 20ms);
    EXPECT_EQ(log.count("was idle for 1.2 s; closing it"), 1u);
}

// A reader that stops fills the socket buffers until the server can send no more. That stall must
// not be taken for an idle connection.
TEST_F(HTTPServerTest, AStreamThatTheReaderPausesIsNeverCutByTheTimeouts)
{
    tavtest::LogReader log;
    startWithShortTimeouts(true);
    // The context has to exist first, because its id is part of the path requested below.
    const auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    HeldConnection tv(port);
    ASSERT_TRUE(tv.send("GET /mirror/" + context->contextID() + " HTTP/1.1\r\nHost: tv\r\n\r\n"));
    ASSERT_TRUE(tv.readUntil("\r\n\r\n", 3s));
    // Shows that the stream is under way before the pause of 1800 ms begins.
    EXPECT_EQ(tv.read(100'000, 3s), 100'000u);
    // The TV pauses longer than both timeouts; its stream waits for it.
    std::this_thread::sleep_for(kIdle + kHeader * 2);
    EXPECT_EQ(tv.read(1'000'000, 5s), 1'000'000u) << "the paused stream was cut";
    // Both timeout messages end in these words, so one count covers them both.
    EXPECT_EQ(log.count("closing it"), 0u);
}

// The process runs out of descriptors while connections wait to be accepted: the server
// tries again every moment instead of at once, logs the run of failures twice, and takes
// the connections up when descriptors are free again.
TEST_F(HTTPServerTest, AcceptsThatFindNoDescriptorWaitAndResume)
{
    tavtest::LogReader log;
    start();
    // Every descriptor taken, but for the clients' three; given back however the test ends.
    struct Exhaustion {
        // Starts at zero, so end() can tell that getrlimit has not filled it in and does not then
        // set a limit of zero.
        rlimit original{};
        std::vector<int> fillers;
        // Called in the middle of the test and again by the destructor. The second call finds no
        // descriptors to close and merely sets the same limit once more.
        void end()
        {
            for (const int fd : fillers) ::close(fd);
            fillers.clear();
            if (original.rlim_max > 0) ::setrlimit(RLIMIT_NOFILE, &original);
        }
        ~Exhaustion() { end(); }
    } exhaustion;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &exhaustion.original), 0);
    rlimit lowered = exhaustion.original;
    // At most 512 keeps the filling short, and a lower limit is left as it is. The hard limit is
    // untouched, so the soft one can be raised back without privileges.
    lowered.rlim_cur = std::min<rlim_t>(lowered.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto& fillers = exhaustion.fillers;
    fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fillers.front(), 0);
    // Duplicates the first descriptor into the lowest free number until the limit makes the call
    // fail, which ends the loop with no slot left.
    for (int fd; (fd = ::fcntl(fillers.front(), F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    // Three are given back next, and at least one filler has to remain.
    ASSERT_GE(fillers.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    // The clients' sockets first: a connection the server could accept while a slot is
    // still free would be taken up at once.
    std::vector<HeldConnection> clients(3);
    for (auto& client : clients) {
        ASSERT_TRUE(client.valid());
    }
    // Connecting and sending work although the server cannot accept: the system completes the
    // handshake and keeps the connection and its data in the listening queue.
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(get("/ping")));
    }
    std::this_thread::sleep_for(650ms);
    // Read before the descriptors are freed, so it counts the failures of the 650 ms shortage
    // alone.
    const uint64_t failed = server->failedAccepts();
    // Has to come before the reads below, since the server can accept the waiting clients only
    // once slots are free.
    exhaustion.end();

    // About one attempt in each 100 ms, not a loop as fast as accept fails.
    EXPECT_GE(failed, 3u);
    // About six or seven attempts fit into 650 ms. The bounds of 3 and 12 leave room for a busy
    // machine and still rule out a tight loop.
    EXPECT_LE(failed, 12u);
    for (auto& client : clients) EXPECT_TRUE(client.readUntil("pong", 3s)) << "a waiting connection was never answered";
    EXPECT_EQ(log.count("WARNING: accepting connections failed: Too many open files; trying again every 100 ms"), 1u);
    // The counter is read again here, because another attempt may have failed between the reading
    // above and the release of the descriptors.
    EXPECT_EQ(log.count("Accepting connections again, after " + std::to_string(server->failedAccepts()) + " failed"), 1u);
    EXPECT_TRUE(server->isRunning());
}
