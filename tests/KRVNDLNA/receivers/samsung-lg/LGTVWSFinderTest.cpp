// The LG registry with the renderer list of the receiver tests: a webOS service and the
// same television's DLNA renderer become one device whichever comes first, activation
// waits for a DLNA playback to end, and the supported releases come from the maker's
// storage over verified HTTPS.
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/LGDeviceTestSupport.h"
#include "tests/support/HttpFixture.h"

#include <fstream>
#include <future>

using namespace tavtest;
using namespace tavtest::lg;
using namespace std::chrono_literals;

namespace {

// The registries as the facade installs them, with the LG registry's hooks.
class LGRegistries : public ReceiverRegistries {
public:
    using ReceiverRegistries::ReceiverRegistries;
    // lg is used without a null check, so it must be set before the registries are used. A test
    // that replaces the finder has to replace lg as well, or the question would go to the old
    // registry.
    Device lgFindNativePlayerOnDevice(const Device& device) override { return lg->FindNativePlayerOnDevice(device); }
    std::shared_ptr<LGTVWSFinder> lg;
};

// Puts a real finder behind the renderer list, so that adding a DLNA renderer to the wrapper and
// reporting a webOS service to the finder meet in the same place.
class LGFinder : public LGDevice {
protected:
    void SetUp() override
    {
        LGDevice::SetUp();
        LGTVWSFinder::Options options;
        // No list is fetched, so the tests need no network for it, and without a list every
        // release passes.
        options.downloadSupportList = false;
        options.devices.loop = &loop;
        options.devices.receiverServer = [] { return std::make_pair(std::string("10.99.0.1"), int32_t(9001)); };
        finder = LGTVWSFinder::create(options);
        lgRegistries = std::make_shared<LGRegistries>(features, fireTV, dial);
        lgRegistries->lg = finder;
        KRVNDriverRegistries::install(lgRegistries);
    }
    void TearDown() override
    {
        // The devices are told that they are lost while the finder and the base fixture's loop
        // still exist; the base class is torn down last.
        for (const auto& device : finder->LGTVWSDevices()) device->deviceLost();
        finder.reset();
        LGDevice::TearDown();
    }
    std::shared_ptr<KRVNRendererDevice> dlnaRecord()
    {
        auto record = sighting(kDLNAUuid, "[LG] webOS TV", "http://" + address + ":1528/", "LG Electronics", "LG TV");
        // The host is what ties the two sightings together: the webOS service and this renderer
        // carry different identifiers but the same address.
        record->setHost(address);
        return record;
    }

    std::shared_ptr<LGTVWSFinder> finder;
    std::shared_ptr<LGRegistries> lgRegistries;
};

TEST_F(LGFinder, AServiceAndItsDLNARendererBecomeOneDeviceInEitherOrder)
{
    // Both orders run in one fixture, so the checks at the end of the round also guarantee that
    // the second starts with empty lists.
    for (const bool serviceFirst : {true, false}) {
        SCOPED_TRACE(serviceFirst ? "service first" : "renderer first");
        if (serviceFirst) {
            finder->didFindWebOSService(service());
            EXPECT_TRUE(listed().empty()); // waits for its renderer
            wrapper->addMediaRenderer(dlnaRecord());
        } else {
            wrapper->addMediaRenderer(dlnaRecord());
            // Until the service is known this is a plain renderer without an LG alias. It is
            // listed at once, whereas a service alone has to wait.
            EXPECT_EQ(listed(), std::vector<std::string>{"? " + kDLNAUuid});
            finder->didFindWebOSService(service());
        }
        EXPECT_EQ(listed(), std::vector<std::string>{"LGDLNATV " + kDLNAUuid});
        ASSERT_EQ(finder->LGTVWSDevices().size(), 1u);
        const auto device = finder->deviceWithHost(address);
        ASSERT_TRUE(device);
        // The same object is compared, not just equal data: the finder's device has taken the
        // place of the plain record in the wrapper's list.
        EXPECT_EQ(wrapper->rendererDevices()[0], device);
        EXPECT_EQ(device->DLNAuuid(), kDLNAUuid);
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
        // A second service of the same television changes nothing.
        finder->didFindWebOSService(service());
        EXPECT_EQ(finder->LGTVWSDevices().size(), 1u);

        // The service leaves: its renderer entry goes with it.
        finder->didLoseWebOSService(service());
        EXPECT_TRUE(finder->LGTVWSDevices().empty());
        EXPECT_TRUE(listed().empty());
    }
}

TEST_F(LGFinder, ActivationDuringADLNAPlaybackWaitsForItsEnd)
{
    finder->didFindWebOSService(service());
    wrapper->addMediaRenderer(dlnaRecord());
    const auto device = finder->deviceWithHost(address);
    ASSERT_TRUE(device);
    // This marks a DLNA playback as begun. The activation that follows is remembered but not
    // shown, because changing the face now would take the renderer away from the running playback.
    finder->initStarted(device);
    finder->LGTVWSDeviceDidBecomeActive(device);
    EXPECT_EQ(listed(), std::vector<std::string>{"LGDLNATV " + kDLNAUuid}); // the DLNA playback goes on
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
    // The end of the playback brings the postponed change: the entry moves from the DLNA
    // identifier to the service's.
    finder->playStopped(device);
    EXPECT_TRUE(device->isActive());
    EXPECT_EQ(listed(), std::vector<std::string>{"LGTVNative " + kServiceUuid});

    // Without a DLNA playback the receiver face comes at once.
    finder->didLoseWebOSService(service());
    listed();
    // The first device is already active, so the second half needs a new one, which the finder
    // makes after the service was lost and found again.
    finder->didFindWebOSService(service());
    wrapper->addMediaRenderer(dlnaRecord());
    finder->LGTVWSDeviceDidBecomeActive(finder->deviceWithHost(address));
    EXPECT_EQ(listed(), std::vector<std::string>{"LGTVNative " + kServiceUuid});
}

TEST_F(LGFinder, ARelayTelevisionAsksItsReceiverToConnectAndGivesWayToTheLocalOne)
{
    bool serverListens = false;
    std::vector<nlohmann::json> relayed;
    LGTVWSFinder::Options options;
    options.downloadSupportList = false;
    options.devices.loop = &loop;
    options.devices.receiverServer = [] { return std::make_pair(std::string("10.99.0.1"), int32_t(9003)); };
    // The flag is captured by reference, so setting it later changes what the device sees the next
    // time it asks.
    options.devices.receiverServerStarted = [&] { return serverListens; };
    finder = LGTVWSFinder::create(options);
    // The finder from SetUp is replaced here, and the registries have to follow it to the new one.
    lgRegistries->lg = finder;

    auto record = sighting("relay-uuid", "Living room", "", "LG", "OLED55");
    record->setHost(address);
    // Each call describes the same television, with the same record and peer. That is why the
    // second addition returns nothing.
    const auto relay = [&] {
        return LGTVWSDevice::RelayPeer{record, "peer-7", [&](const nlohmann::json& message) {
                                           relayed.push_back(message);
                                           return true;
                                       }};
    };
    const auto device = finder->addDeviceFromOON(relay());
    ASSERT_TRUE(device);
    EXPECT_FALSE(finder->addDeviceFromOON(relay())); // one device per television
    EXPECT_EQ(finder->LGTVWSDevices().size(), 1u);
    EXPECT_TRUE(device->oonDevice());
    EXPECT_EQ(device->friendlyName(), "Living roomlocal");
    EXPECT_EQ(device->alias(), "LGTVNative");
    // A relayed television counts as connected, installed and launched from the start, without a
    // socket of its own or a look at its app list.
    EXPECT_EQ(device->conectionState(), 0);
    EXPECT_EQ(device->installationState(), 0);
    EXPECT_TRUE(device->isReceiverAppLaunched());
    EXPECT_TRUE(listed().empty()); // listed once its receiver speaks

    // The connect request waits, in half-second steps, for the websocket server.
    loop.advance(2s);
    // Four half-second steps have passed with the server still down, and none of them may send the
    // request.
    EXPECT_TRUE(relayed.empty());
    serverListens = true;
    loop.advance(500ms);
    ASSERT_EQ(relayed.size(), 1u);
    // The content is itself JSON, carried as text inside the message, and its port is a string
    // like the one in a launch.
    EXPECT_EQ(relayed[0], (nlohmann::json{{"action", "send"},
                                          {"peer", "peer-7"},
                                          {"content", R"({"extension":false,"ip":"10.99.0.1","port":"9003"})"},
                                          {"contenttype", "CONNECTSOCKET"},
                                          {"sequencenumber", 0}}));
    loop.advance(5s);
    // Ten more steps bring no second message: the waiting ends once the request is sent.
    EXPECT_EQ(relayed.size(), 1u);

    // The same television found on the local network replaces the relay's device.
    finder->didFindWebOSService(service());
    ASSERT_EQ(finder->LGTVWSDevices().size(), 1u);
    EXPECT_FALSE(finder->LGTVWSDevices()[0]->oonDevice());
    EXPECT_EQ(finder->deviceWithHost(address), finder->LGTVWSDevices()[0]);
}

class SupportList : public ::testing::Test {
protected:
    // One set of test certificates serves the whole suite and is deleted after its last test.
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    // The registry's support list as fetched from that server (none when nothing was stored).
    std::optional<nlohmann::json> fetched(HttpFixtureServer& server)
    {
        // The client trusts this test authority, which is what lets the good server pass and the
        // rogue one fail. The finder kept in lastFinder outlives the client whose address it was
        // given, so after fetched() returns the tests only ask it about releases and start no
        // further download.
        platform::HttpClient client(platform::HttpClient::Options{pki->path("ca.pem"), "KorvaneTV"});
        LGTVWSFinder::Options options;
        options.storage.http = &client;
        options.storage.baseURL = server.url("https", "/files/");
        options.downloadSupportList = false;
        auto finder = LGTVWSFinder::create(options);
        // The test blocks on the future for up to 10 s and runs no loop meanwhile, so the
        // completion can't depend on one driven by this thread.
        std::promise<void> done;
        finder->downloadLGNativeAppSupportFile([&] { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        lastFinder = finder;
        return finder->lgNativeAppSupportList();
    }
    void writeList(const std::string& text)
    {
        std::filesystem::create_directories(dir / "files");
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a server is started. Writing again replaces the previous case's list.
        std::ofstream(dir / "files" / LGTVWSFinder::kSupportListObject) << text;
    }

    static TestPki* pki;
    TempDir dir;
    std::shared_ptr<LGTVWSFinder> lastFinder;
};
TestPki* SupportList::pki = nullptr;

TEST_F(SupportList, ReleasesFromTheMakersStorageDecideSupport)
{
    struct Case {
        std::string list;
        std::vector<std::pair<double, bool>> releases;
    };
    // Entries may be numbers or strings. A release counts as if rounded down to the half: 3.99
    // falls under 3.5 and 4.4 under 4.0, while 3.49 and 4.5 find no entry. An empty list is still
    // a list and rejects everything, unlike a document that is no list at all.
    const Case cases[] = {
        {R"([3.5, "4.0"])", {{3.5, true}, {3.99, true}, {4.4, true}, {3.49, false}, {4.5, false}}},
        {"[]", {{3.5, false}, {4.0, false}}},
        {R"({"not": "a list"})", {{1.0, true}, {9.0, true}}}, // ignored: every release passes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        writeList(c.list);
        HttpFixtureServer server({pki->path("server.pem"), pki->path("server.key")},
                                 {{"TAV_FIXTURE_DIR", (dir / "files").string()}});
        fetched(server);
        for (const auto& [release, accepted] : c.releases)
            EXPECT_EQ(lastFinder->isVersionAvailableForNativeApp(release), accepted) << release;
    }
}

TEST_F(SupportList, AServerWithAnUntrustedCertificateGivesNoList)
{
    // The empty list is chosen because it would reject every release. That 4.5 passes below
    // therefore proves that nothing from this server was used.
    writeList("[]");
    HttpFixtureServer rogue({pki->path("rogue.pem"), pki->path("rogue.key")},
                            {{"TAV_FIXTURE_DIR", (dir / "files").string()}});
    EXPECT_FALSE(fetched(rogue).has_value());
    EXPECT_TRUE(lastFinder->isVersionAvailableForNativeApp(4.5));
    // Plain http is never asked.
    KRVNMakerStorage::Options plain;
    plain.baseURL = "http://127.0.0.1:1/";
    std::optional<KRVNMakerStorage::Result> result;
    // The result is checked right after the call without any waiting, so the refusal of plain http
    // has to arrive before fetchObject returns.
    KRVNMakerStorage(plain).fetchObject("x.json", [&](KRVNMakerStorage::Result r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->body);
}

} // namespace
