// The Cast connection against a fake Cast receiver over TLS on loopback: the first frames,
// the platform requests, the heartbeat, frames as they arrive over TLS, the channel table,
// the ends of a connection, and the record of the device's certificate.
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCHeartbeatChannel.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "KRVNCommon/KRVNCertificateFingerprints.h"
#include "platform/UserDefaults.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>

using namespace casttest;
using tavtest::FakeCastReceiver;

namespace {

const std::string kTestNamespace = "urn:x-cast:com.example.test";

// protoc reading a captured body from its standard input.
std::string protocDecode(const std::string& body, const std::string& mode)
{
    // The body goes through a file because it is binary. Error text is written to the same file as
    // the output, so if protoc fails, its message shows up in the failed comparison.
    tavtest::TempDir dir("protoc");
    tavtest::writeFile(dir / "body", body);
    const std::filesystem::path proto = tavtest::besideExecutable(TAV_CAST_CHANNEL_PROTO);
    ChildOptions options;
    options.searchPath = true;
    options.input = ChildStream::file((dir / "body").string());
    options.output = ChildStream::file((dir / "out").string());
    options.errors = ChildStream::file((dir / "out").string());
    std::vector<std::string> arguments = {"protoc", mode};
    // Raw decoding works from the bytes alone and takes no schema; the other mode needs the
    // directory and the name of the .proto file.
    if (mode != "--decode_raw") {
        arguments.push_back("-I" + proto.parent_path().string());
        arguments.push_back(proto.filename().string());
    }
    const pid_t pid = spawnChild(arguments, options);
    int status = 0;
    // The output is complete only after protoc has ended, so this wait must come before the file
    // is read.
    waitpid(pid, &status, 0);
    return tavtest::readFile(dir / "out");
}

// The SHA-256 fingerprint of a PEM certificate, as openssl prints it, in our form.
std::string fingerprintOf(const std::string& pem)
{
    auto output = runChild({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem}).output;
    // The label before the equals sign has to go first, because it contains letters and digits
    // that would pass as hexadecimal. The loop then drops the colons and lowers the case: "4E:0C"
    // becomes "4e0c". Without an equals sign the whole text would be kept, which the length check
    // in the certificate test catches.
    output = output.substr(output.find('=') + 1);
    std::string result;
    for (char c : output) {
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // can have.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return result;
}

uint16_t closedPort()
{
    // Port 0 lets the system pick a free port. The acceptor is closed on return, so a connection
    // to that port finds nobody listening.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class CastConnection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki().ok); }

    std::shared_ptr<OCDeviceManager> managerFor(const std::string& address, uint32_t port)
    {
        // The record is also kept in the fixture, so a test can still change it, for example set
        // its device ID, between this call and connect(). The manager gets whichever delegate the
        // fixture holds now, so a test that wants a new one must replace it before calling.
        device = std::make_shared<OCDevice>(address, port);
        auto made = OCDeviceManager::initWithDevice(device, "tv.korvane.tavrimo");
        made->setDelegate(delegate);
        return made;
    }

    // Connects to the receiver and waits for PING and CONNECT.
    std::shared_ptr<OCDeviceManager> connectTo(FakeCastReceiver& receiver)
    {
        auto made = managerFor("127.0.0.1", receiver.port());
        made->connect();
        // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns
        // a value. The manager is returned even if the connection failed.
        EXPECT_TRUE(delegate->waitFor("connected"));
        EXPECT_TRUE(receiver.waitForFrames(2));
        return made;
    }

    std::shared_ptr<RecordingManagerDelegate> delegate = std::make_shared<RecordingManagerDelegate>();
    std::shared_ptr<OCDevice> device;
};

TEST_F(CastConnection, ConnectsWithPingAndConnectThenLaunchesAndStops)
{
    FakeCastReceiver receiver(receiverOptions());
    ASSERT_TRUE(receiver.ok());
    const auto manager = connectTo(receiver);
    EXPECT_TRUE(manager->connected());
    const auto events = delegate->events();
    ASSERT_EQ(events.size(), 1u);
    // The report of the connection comes on a thread other than the caller's, so a delegate must
    // be ready to be called from there.
    EXPECT_NE(events[0].thread, std::this_thread::get_id());

    // The manager does not bring a receiver channel of its own; without this one the launch and
    // the stop would be refused.
    ASSERT_TRUE(manager->addChannel(std::make_shared<OCCastChannel>(OCNamespaces::kReceiver)));
    EXPECT_TRUE(manager->launchApplication("C0FFEE42"));
    EXPECT_TRUE(manager->stopApplication());
    ASSERT_TRUE(receiver.waitForFrames(4));

    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), 4u);
    // The first frame, byte for byte at its start: length 0x54, then the message.
    EXPECT_EQ(frames[0].raw.size(), 88u);
    // 0x54 is 84, and with the four length bytes that makes the 88 above. The length is
    // big-endian. Then 08 00 is field 1 with value 0, and 12 08 opens field 2, a string of 8
    // bytes, "sender-0".
    EXPECT_EQ(hex(frames[0].raw.substr(0, 8)), "00000054080012" "08");
    // PING and CONNECT carry no request ID; the launch and the stop draw 1 and 2.
    const std::vector<std::pair<std::string, nlohmann::json>> expected = {
        {OCNamespaces::kHeartbeat, {{"type", "PING"}}},
        {OCNamespaces::kConnection, {{"type", "CONNECT"}}},
        {OCNamespaces::kReceiver,
         {{"type", "LAUNCH"}, {"parameters", {{"relaunchIfRunning", 0}}}, {"appId", "C0FFEE42"}, {"requestId", 1}}},
        {OCNamespaces::kReceiver, {{"type", "STOP"}, {"requestId", 2}}},
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].complete);
        EXPECT_EQ(frames[i].ns, expected[i].first);
        EXPECT_EQ(frames[i].json(), expected[i].second);
        EXPECT_EQ(frames[i].sourceId, "sender-0");
        EXPECT_EQ(frames[i].destinationId, "receiver-0");
        EXPECT_EQ(frames[i].payloadType, 0);
    }
    // The comparison above would also accept 0.0, since the JSON library compares numbers by value
    // across types. This makes sure a whole number is sent.
    EXPECT_TRUE(frames[2].json()["parameters"]["relaunchIfRunning"].is_number_integer());
    // Compared as text, because parsing would hide added spaces.
    EXPECT_EQ(frames[0].payload, R"({"type":"PING"})");

    // protoc reads the captured bodies alike, with our schema and without any.
    const std::string decoded = protocDecode(frames[2].body, "--decode=extensions.api.cast_channel.CastMessage");
    // Looked for line by line and not as one text: the payload is matched only by its start, so
    // the order of the keys in its JSON does not matter.
    for (const std::string line : {"protocol_version: CASTV2_1_0", "source_id: \"sender-0\"",
                                   "destination_id: \"receiver-0\"",
                                   "namespace: \"urn:x-cast:com.google.cast.receiver\"", "payload_type: STRING",
                                   "payload_utf8: "}) {
        EXPECT_NE(decoded.find(line), std::string::npos) << line << " in\n" << decoded;
    }
    const std::string raw = protocDecode(frames[0].body, "--decode_raw");
    // Fields 1 and 5 appear although their value is 0, so they are written out and not left off as
    // defaults.
    EXPECT_EQ(raw, "1: 0\n2: \"sender-0\"\n3: \"receiver-0\"\n4: \"urn:x-cast:com.google.cast.tp.heartbeat\"\n5: 0\n"
                   "6: \"{\\\"type\\\":\\\"PING\\\"}\"\n");
}

TEST_F(CastConnection, EveryTextContainingPingGetsOnePong)
{
    FakeCastReceiver receiver(receiverOptions());
    const auto manager = connectTo(receiver);
    struct Case {
        std::string text;
        int pongs;
    };
    // The rule is a search for "PING" in capitals anywhere in the text, before any parsing: broken
    // JSON gets an answer and "ping" gets none. These five cases make three answers, and the
    // closing PING below a fourth.
    const std::vector<Case> cases = {
        {R"({"type":"PING"})", 1},
        {R"({"type":"PONG"})", 0},
        {R"({"note":"a PING inside another message"})", 1},
        {"PING, not JSON", 1},
        {R"({"type":"ping"})", 0},
    };
    int expectedPongs = 0;
    for (const auto& c : cases) {
        // From ids of the receiver's own choosing: the answer goes from "sender-0" to "receiver-0".
        receiver.send(OCNamespaces::kHeartbeat, c.text, "Tr4nsp0rt-1", "sender-77");
        expectedPongs += c.pongs;
    }
    // A last PING, whose PONG comes after every earlier answer.
    receiver.send(OCNamespaces::kHeartbeat, std::string(R"({"type":"PING"})"));
    ++expectedPongs;
    const auto pongs = [](const std::vector<FakeCastReceiver::Frame>& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.type() == "PONG"; });
    };
    ASSERT_TRUE(receiver.waitFor([&](const auto& frames) { return pongs(frames) >= expectedPongs; }));
    const auto frames = receiver.framesOn(OCNamespaces::kHeartbeat);
    EXPECT_EQ(pongs(frames), expectedPongs);
    // Covers the opening PING of the connection as well as the answers: none of them takes up the
    // IDs the receiver used.
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.sourceId, "sender-0");
        EXPECT_EQ(frame.destinationId, "receiver-0");
    }
}

TEST_F(CastConnection, FramesAreTakenHoweverTheyArrive)
{
    FakeCastReceiver receiver(receiverOptions());
    const auto manager = connectTo(receiver);
    const auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
    ASSERT_TRUE(manager->addChannel(channel));

    const auto frame = [](const std::string& text, const std::string& ns = kTestNamespace) {
        return FakeCastReceiver::frameOf(ns, text);
    };
    // Split inside its header, over two TLS records.
    const std::string split = frame("split");
    receiver.sendRaw(split.substr(0, 2));
    // Keeps the two halves apart, so that the first two header bytes are read alone and have to be
    // kept until the rest arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver.sendRaw(split.substr(2));
    // Two frames in one TLS record.
    receiver.sendRaw(frame("first of two") + frame("second of two"));
    // An empty body, then a frame for a namespace nobody listens on: both dropped.
    receiver.sendRaw(std::string(4, '\0') + frame("unheard", "urn:x-cast:com.example.nobody"));
    // A body whose payload type is not a valid one still reaches its channel.
    std::string body = FakeCastReceiver::frameOf(kTestNamespace, "odd type").substr(4);
    // Byte 28 is the tag of field 5 as a varint and the byte after it is the value, changed here
    // from 0 to 2. The search string is given its length because it contains a zero byte, at which
    // a plain literal would end.
    body[body.find(std::string("\x28\x00", 2)) + 1] = 2;
    // Builds the length header anew, since substr(4) cut it off. Just the lowest byte is filled
    // in, which works for bodies of up to 255 bytes, as this short one is.
    receiver.sendRaw(std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body);
    receiver.sendRaw(frame("last"));

    ASSERT_TRUE(channel->waitForTexts(5));
    // Time for a sixth text to arrive, in case one of the dropped frames were delivered after all.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(channel->received(),
              (std::vector<std::string>{"split", "first of two", "second of two", "odd type", "last"}));
    // The empty body and the unheard namespace cost only their own frames; the connection stays
    // up.
    EXPECT_TRUE(manager->connected());
}

TEST_F(CastConnection, SendsBeforeTheConnectionIsUpAreDropped)
{
    FakeCastReceiver receiver(receiverOptions());
    const auto manager = managerFor("127.0.0.1", receiver.port());
    // True although the message is dropped: the result does not say that anything was sent. The
    // text is not kept for later either, as the three frames below show.
    EXPECT_TRUE(manager->sendTextMessage(R"({"type":"EARLY"})", kTestNamespace));
    manager->connect();
    ASSERT_TRUE(delegate->waitFor("connected"));
    // IDs given by the caller replace the usual "sender-0" and "receiver-0".
    EXPECT_TRUE(manager->sendTextMessage(R"({"type":"LATER"})", kTestNamespace, "sender-5", "web-3"));
    ASSERT_TRUE(receiver.waitForFrames(3));
    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type(), "PING");
    EXPECT_EQ(frames[1].type(), "CONNECT");
    EXPECT_EQ(frames[2].type(), "LATER");
    EXPECT_EQ(frames[2].sourceId, "sender-5");
    EXPECT_EQ(frames[2].destinationId, "web-3");
}

TEST_F(CastConnection, ChannelTableAndRequestsThatLackTheirChannel)
{
    // This manager never connects. The channel table and the numbering of requests work without a
    // connection.
    const auto manager = managerFor("127.0.0.1", closedPort());
    // No heartbeat channel: numbered requests are refused; no receiver channel: all are.
    EXPECT_FALSE(manager->launchApplication("C0FFEE42"));
    EXPECT_FALSE(manager->requestDeviceStatus());
    EXPECT_FALSE(manager->setVolume(0.5f));

    const auto first = std::make_shared<RecordingChannel>(kTestNamespace);
    const auto second = std::make_shared<RecordingChannel>(kTestNamespace);
    // A channel sends through its manager, so it refuses as long as it has none, and again after
    // it has been removed.
    EXPECT_FALSE(first->sendTextMessage("not added yet"));
    EXPECT_TRUE(manager->addChannel(first));
    // One channel per namespace: the second is turned away, not swapped in, and gets neither a
    // connect call nor a manager.
    EXPECT_FALSE(manager->addChannel(second));
    EXPECT_EQ(first->connects, 1);
    EXPECT_EQ(second->connects, 0);
    EXPECT_EQ(manager->channelForNamespace(kTestNamespace), first);
    EXPECT_EQ(first->deviceManager(), manager);
    EXPECT_FALSE(second->deviceManager());

    // Adds the heartbeat channel without opening a connection. Request IDs come from that channel,
    // which is why the launch was refused before this call.
    manager->prepareBaseChannels();
    const auto heartbeat = manager->channelForNamespace(OCNamespaces::kHeartbeat);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->generateRequestID(), 1);
    EXPECT_EQ(heartbeat->generateRequestID(), 2);
    // With a heartbeat but no receiver channel the request is refused, its id drawn.
    EXPECT_FALSE(manager->launchApplication("C0FFEE42"));
    // 1 and 2 were drawn above and 3 by the refused launch, so 4 is next. A refusal can therefore
    // leave a gap in the numbers.
    EXPECT_EQ(heartbeat->nextRequestID(), 4);
    // Turned away because prepareBaseChannels() has already filled the heartbeat namespace.
    EXPECT_FALSE(manager->addChannel(OCHeartbeatChannel::init()));

    EXPECT_TRUE(manager->removeChannel(first));
    EXPECT_EQ(first->disconnects, 1);
    // Removal has to clear the link to the manager, or the channel could go on sending over a
    // connection it no longer belongs to.
    EXPECT_FALSE(first->deviceManager());
    EXPECT_FALSE(first->sendTextMessage("removed"));
    EXPECT_FALSE(manager->removeChannel(first));
    EXPECT_FALSE(manager->channelForNamespace(kTestNamespace));
}

TEST_F(CastConnection, TheDeviceEndingTheStreamIsReportedWithoutError)
{
    FakeCastReceiver receiver(receiverOptions());
    const auto manager = connectTo(receiver);
    receiver.closeConnection();
    ASSERT_TRUE(delegate->waitFor("ended"));
    EXPECT_FALSE(manager->connected());
    // The names are compared in full so that an additional "failed" or a doubled report would
    // show.
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"connected", "ended"}));
}

TEST_F(CastConnection, DisconnectReportsAtOnceOnTheCallersThread)
{
    FakeCastReceiver receiver(receiverOptions());
    const auto manager = connectTo(receiver);
    manager->disconnect();
    // Read without waiting: the report must already be there when disconnect() returns, made on
    // this same thread.
    const auto events = delegate->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "disconnected");
    EXPECT_FALSE(events[1].error);
    EXPECT_EQ(events[1].thread, std::this_thread::get_id());
    EXPECT_TRUE(receiver.waitForDisconnect());
    // The closed socket may still produce an event on the connection's thread; this leaves time
    // for a wrong second report to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(manager->connected());
    EXPECT_EQ(delegate->names().size(), 2u); // closing it ourselves reports nothing more
}

TEST_F(CastConnection, DroppingTheLastReferenceClosesTheConnection)
{
    FakeCastReceiver receiver(receiverOptions());
    auto manager = connectTo(receiver);
    // The test holds the only reference it knows of. If a channel or a pending read kept the
    // manager alive, the connection would stay open and the wait below would fail.
    manager.reset();
    EXPECT_TRUE(receiver.waitForDisconnect());
}

TEST_F(CastConnection, FailuresAreReportedAsStreamErrorsAndCloseTheConnection)
{
    auto tls11Options = receiverOptions();
    tls11Options.onlyTls11 = true;
    FakeCastReceiver tls11(tls11Options);
    FakeCastReceiver oversize(receiverOptions());

    struct Case {
        std::string name;
        std::string address;
        uint32_t port;
        std::function<void()> afterConnect;
    };
    // Four different causes, from refusing the address to refusing a frame, must end in the same
    // report.
    const std::vector<Case> cases = {
        {"nothing listening", "127.0.0.1", closedPort(), {}},
        {"not a numeric address", "living-room.local", 8009, {}},
        {"only TLS 1.1 offered", "127.0.0.1", tls11.port(), {}},
        {"a frame announcing 65,537 bytes", "127.0.0.1", oversize.port(),
         [&] { oversize.sendRaw(std::string("\x00\x01\x00\x01", 4) + "and some"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new delegate for each case, because the events pile up and an earlier "failed" would
        // satisfy the wait at once. It must be in place before managerFor hands it over.
        delegate = std::make_shared<RecordingManagerDelegate>();
        const auto manager = managerFor(c.address, c.port);
        manager->connect();
        if (c.afterConnect) {
            // The oversized frame can be sent only over a connection that is up, so this case
            // first succeeds and then fails.
            ASSERT_TRUE(delegate->waitFor("connected"));
            c.afterConnect();
        }
        ASSERT_TRUE(delegate->waitFor("failed"));
        const auto event = delegate->events().back();
        // Fatal, because the lines below read through the error.
        ASSERT_TRUE(event.error);
        EXPECT_EQ(event.error->domain, "stream");
        EXPECT_EQ(event.error->code, 8);
        EXPECT_EQ(event.error->description, "Failed to open stream");
        EXPECT_FALSE(manager->connected());
        // Leaves time for a second report: an error while reading and the closing that follows
        // must not both be told to the delegate.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto names = delegate->names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "failed"), 1);
    }
    // The client did reach the TLS 1.1 server and broke off in the handshake; none was completed,
    // so there is no fall back to the older protocol.
    EXPECT_GE(tls11.handshakeFailures(), 1);
    EXPECT_EQ(tls11.handshakes(), 0);
    EXPECT_TRUE(oversize.waitForDisconnect());
}

TEST_F(CastConnection, TheDevicesCertificateIsRecordedAndAChangeLoggedNeverRefused)
{
    // Created before the first connection, so the text read at the end covers all three.
    tavtest::LogReader log;
    const std::string serverPrint = fingerprintOf(pki().path("server.pem"));
    const std::string roguePrint = fingerprintOf(pki().path("rogue.pem"));
    // A SHA-256 value has 32 bytes and so 64 hexadecimal digits; anything else means openssl did
    // not deliver and the comparisons below would be worthless.
    ASSERT_EQ(serverPrint.size(), 64u);
    KRVNCertificateFingerprints store(OCDeviceManager::kCertificateSuite);

    {
        FakeCastReceiver receiver(receiverOptions());
        const auto manager = managerFor("127.0.0.1", receiver.port());
        // Set before connect(), since the certificate is recorded under this ID while the
        // connection is being made.
        device->setDeviceID("cast-4e0c2b8a");
        manager->connect();
        ASSERT_TRUE(delegate->waitFor("connected"));
        // Read without a further wait: the fingerprint is stored by the time the connection is
        // reported.
        EXPECT_EQ(store.fingerprintForKey("cast-4e0c2b8a"), serverPrint);
        manager->disconnect();
    }
    {
        // The same device comes back with a certificate it issued itself meanwhile.
        FakeCastReceiver receiver(receiverOptions(true));
        // The old delegate has already seen a "connected", which would end the wait below before
        // this connection is up.
        delegate = std::make_shared<RecordingManagerDelegate>();
        const auto manager = managerFor("127.0.0.1", receiver.port());
        device->setDeviceID("cast-4e0c2b8a");
        manager->connect();
        ASSERT_TRUE(delegate->waitFor("connected"));
        // The connection was made in spite of the change, and the new fingerprint has replaced the
        // old one under the same ID.
        EXPECT_EQ(store.fingerprintForKey("cast-4e0c2b8a"), roguePrint);
        // Without an identifier the device is known by its address and port.
        EXPECT_FALSE(store.fingerprintForKey("127.0.0.1:" + std::to_string(receiver.port())));
    }
    {
        FakeCastReceiver receiver(receiverOptions());
        delegate = std::make_shared<RecordingManagerDelegate>();
        const auto manager = managerFor("127.0.0.1", receiver.port());
        manager->connect();
        ASSERT_TRUE(delegate->waitFor("connected"));
        EXPECT_EQ(store.fingerprintForKey("127.0.0.1:" + std::to_string(receiver.port())), serverPrint);
    }
    const std::string text = log.sinceStart();
    // A certificate seen for the first time is logged with its fingerprint; a changed one is
    // logged as a warning that names both the new and the former value.
    EXPECT_NE(text.find("Cast device cast-4e0c2b8a presents the certificate with SHA-256 fingerprint " + serverPrint),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARNING: Cast device cast-4e0c2b8a presents a new certificate: SHA-256 fingerprint " +
                        roguePrint + ", before " + serverPrint),
              std::string::npos)
        << text;
    struct stat info {};
    const auto file = platform::UserDefaults::suite(OCDeviceManager::kCertificateSuite).filePath();
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type. 0600 means that the owner alone
    // can read and write the stored fingerprints.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
