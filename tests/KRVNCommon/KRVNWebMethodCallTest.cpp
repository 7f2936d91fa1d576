// Web-method calls: the request forms, the reply parsers, and whole calls against the
// HTTPS fixture server with a certificate authority made for the test.
#include "KRVNCommon/KRVNAlertDelegate.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNPairResponseParser.h"
#include "KRVNCommon/KRVNWebMethodCall.h"
#include "KRVNCommon/WebMethodResponseParser.h"
#include "platform/HttpClient.h"
#include "platform/SerialQueue.h"

#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

using namespace std::chrono_literals;

// Lets a failed comparison print pairs in readable form.
std::ostream& operator<<(std::ostream& out, const KRVNPair& pair) { return out << pair.description(); }

namespace {

// A call of a service at an address of the test's choosing.
class LocalCall : public KRVNWebMethodCall {
public:
    LocalCall(std::string methodName, std::string base) : KRVNWebMethodCall(std::move(methodName)), base_(std::move(base))
    {
    }
    // Supplies the address when a call is performed without one, as performWithBackgroundParsing
    // does; performOnURL is given its base directly.
    std::optional<std::string> webServiceURL() const override { return base_; }

private:
    std::string base_;
};

// Wraps the given return elements in the response element of addDeviceSDK. The names carry a
// namespace prefix here, while other documents below do without, so the parsers have to cope with
// both.
std::string reply(const std::string& returns)
{
    return "<?xml version='1.0' encoding='utf-8'?>"
           "<ns:addDeviceSDKResponse xmlns:ns=\"http://services.korvane\">" +
           returns + "</ns:addDeviceSDKResponse>";
}

// The texts go in unescaped, so callers pass values without markup characters. Another type makes
// an element that the pair parser refuses.
std::string pairElement(const std::string& one, const std::string& two, const std::string& type = "korvane.model.Pair")
{
    return "<ns:return type=\"" + type + "\"><one>" + one + "</one><two>" + two + "</two></ns:return>";
}

// Flattens a parsed result into strings. A result without a list and one with an empty list both
// give an empty vector, so a test that must tell them apart checks has_value itself. A value of
// another type shows up as a marker instead of throwing, because any_cast on a pointer answers
// null.
std::vector<std::string> strings(const std::any& parsed)
{
    std::vector<std::string> result;
    if (const auto* values = WebMethodResponseParser::returnValues(parsed)) {
        for (const auto& value : *values) {
            const auto* text = std::any_cast<std::string>(&value);
            result.push_back(text ? *text : "<not text>");
        }
    }
    return result;
}

} // namespace

TEST(KRVNWebMethodCallRequestTest, ParameterEscapingAndTheGetAndPostForms)
{
    KRVNWebMethodCall escaping("M");
    escaping.addParameterWithName("a", std::string("x?y&z"));
    escaping.addParameterWithName("b", std::nullopt);
    escaping.addParameterWithName("c", std::string("1+1=2"));
    escaping.addParameterWithName("d", std::string("Living room \xC3\xA9 #1 100%"));
    // The question mark, ampersand, plus, hash, percent sign and space are escaped, while the
    // equals sign stays. The accented letter is escaped as its two UTF-8 bytes, and a parameter
    // without a value keeps its name and the equals sign.
    EXPECT_EQ(escaping.parameterString(), "a=x%3Fy%26z&b=&c=1%2B1=2&d=Living%20room%20%C3%A9%20%231%20100%25");

    struct Case {
        std::string method;
        std::optional<std::string> body;
        bool withParameters;
        std::string url;
        std::string sentBody;
        std::string contentType;
    };
    const std::string base = "https://service.example/axis2/services";
    // The parameters go into the query for a GET and for a POST that has a body of its own. A POST
    // without a body sends them as a form instead, leaving the URL bare. The content type follows
    // from the same choice.
    const std::vector<Case> cases = {
        {"GET", std::nullopt, true, base + "/Dir/m?p=1&q=a%20b", "", ""},
        {"GET", std::nullopt, false, base + "/Dir/m", "", ""},
        {"POST", std::nullopt, true, base + "/Dir/m", "p=1&q=a%20b", "application/x-www-form-urlencoded"},
        {"POST", std::string("plain text \xC3\xA9"), true, base + "/Dir/m?p=1&q=a%20b", "plain text \xC3\xA9",
         "text/plain; charset=utf-8"},
        {"POST", std::string("body"), false, base + "/Dir/m", "body", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        KRVNWebMethodCall call("Dir/m");
        call.setHTTPMethod(c.method);
        call.setPostBody(c.body);
        if (c.withParameters) {
            call.addParameterWithName("p", std::string("1"));
            call.addParameterWithName("q", std::string("a b"));
        }
        // Builds the request without sending it, so no server is needed here.
        const platform::HttpRequest request = call.requestForURL(base);
        SCOPED_TRACE(c.method + " " + c.url);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.body, c.sentBody);
        EXPECT_EQ(request.timeout, 15s);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.method == "POST") {
            // The length counts bytes, not characters: "plain text " is 11 bytes and the accented
            // letter 2, which makes 13. A GET carries neither header.
            headers = {{"Content-type", c.contentType}, {"Content-length", std::to_string(c.sentBody.size())}};
        }
        EXPECT_EQ(request.headers, headers);
    }
    KRVNWebMethodCall withBody("m");
    EXPECT_EQ(withBody.getPostBody(), std::nullopt);
    withBody.setPostBody(std::string("b"));
    // The getter puts three spaces before the text, whereas the requests above carry the body
    // exactly as it was set.
    EXPECT_EQ(withBody.getPostBody(), "   b");
}

TEST(KRVNWebMethodReplyParserTest, RepliesAndWhereTheyStop)
{
    // The flag keeps a list that is empty apart from no list at all, since the pairs look the same
    // for both.
    struct Case {
        std::string name;
        std::string document;
        bool parsed; // a list came out
        std::vector<KRVNPair> pairs;
    };
    // The response element must be the outermost one and belong to the called method, or nothing
    // comes out. Inside it, reading stops at the first unexpected element or at broken XML and
    // keeps the pairs read before. The truncated document is cut 14 characters after the start of
    // the first closing tag, which is 12 long, so it ends two characters into the second pair.
    const std::vector<Case> cases = {
        {"two pairs", reply(pairElement("proxy", "yes") + pairElement("hevc", "codec")), true,
         {{"proxy", "yes"}, {"hevc", "codec"}}},
        {"a wrong type stops, the pairs before stay",
         reply(pairElement("proxy", "yes") + pairElement("x", "y", "korvane.model.Other") + pairElement("a", "b")),
         true,
         {{"proxy", "yes"}}},
        {"an empty pair and unknown children", reply("<ns:return type=\"korvane.model.Pair\"><one/><three>3</three></ns:return>"),
         true,
         {{std::nullopt, std::nullopt}}},
        {"no returns", reply(""), true, {}},
        {"another element inside the response stops", reply("<other/>" + pairElement("a", "b")), true, {}},
        {"the response element is not on top", "<envelope>" + reply(pairElement("a", "b")) + "</envelope>", false, {}},
        {"a reply of another method", "<otherResponse>" + pairElement("a", "b") + "</otherResponse>", false, {}},
        {"truncated after a pair", reply(pairElement("a", "b") + pairElement("c", "d")).substr(0, reply(pairElement("a", "b")).find("</ns:return>") + 14), true, {{"a", "b"}}},
        {"not XML", "<<<", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KRVNPairResponseParser parser("DeviceDirectory/addDeviceSDK");
        // The expected element is the part of the method name after the slash, followed by
        // "Response".
        EXPECT_EQ(parser.responseElementName(), "addDeviceSDKResponse");
        parser.parseResponseData(c.document);
        const std::any parsed = parser.parsedResponseObject();
        EXPECT_EQ(parsed.has_value(), c.parsed);
        EXPECT_EQ(KRVNPairResponseParser::pairs(parsed), c.pairs);
    }

    // A plain reply parser keeps each return element's text, whatever its type.
    WebMethodResponseParser plain("UserDirectory/getPlistByVersion");
    plain.parseResponseData("<getPlistByVersionResponse><return type=\"string\">&lt;plist/&gt;</return>"
                            "<return>second</return><return/></getPlistByVersionResponse>");
    // The escaped markup comes back as plain characters. The third return element is empty and
    // adds nothing, so three elements give two strings; the pair parser above makes a pair without
    // values from an empty one.
    EXPECT_EQ(strings(plain.parsedResponseObject()), (std::vector<std::string>{"<plist/>", "second"}));

    // Deep nesting is refused, not followed.
    std::string deep = "<getPlistByVersionResponse><return>";
    // The elements are never closed, so a parser that recursed into them would go 100,000 levels
    // down and could exhaust the stack.
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    WebMethodResponseParser guarded("getPlistByVersion");
    guarded.parseResponseData(deep);
    EXPECT_EQ(strings(guarded.parsedResponseObject()), std::vector<std::string>{});

    EXPECT_EQ(KRVNPair("a", std::nullopt).description(), "Pair (a, (null))");
}

namespace {

// Keeps the alerts in the order they arrive, as title, message and error type. A missing message
// is recorded as an empty text.
class RecordingAlerts : public KRVNAlertDelegate {
public:
    bool respondsToAlertFromSDK() const override { return true; }
    void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int errorType) override
    {
        alerts.push_back(title + " / " + message.value_or("") + " / " + std::to_string(errorType));
    }
    std::vector<std::string> alerts;
};

// Gives each test an HTTPS server, a client that trusts the test's certificate authority, a serial
// queue and an alert recorder. The certificates are made once and shared by the suite; the rest is
// new for each test. Members are initialised in the order they are declared, so the folder has to
// stand before the server that is given its paths.
class KRVNWebMethodCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new tavtest::TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(pki->ok);
        ASSERT_GT(server.port(), 0);
        std::filesystem::create_directories(dir / "files" / "two" / "DeviceDirectory");
        // The path below the folder repeats the method name, since a call appends that name to its
        // base address: a base ending in /files/two fetches this file.
        tavtest::writeFile(dir / "files" / "two" / "DeviceDirectory" / "addDeviceSDK",
                           reply(pairElement("proxy", "yes") + pairElement("containers", "mp4,ts")));
        std::filesystem::create_directories(dir / "files" / "empty" / "DeviceDirectory");
        tavtest::writeFile(dir / "files" / "empty" / "DeviceDirectory" / "addDeviceSDK", "");
        KRVNCommon::setAlertDelegate(&alerts);
    }
    // The recorder is a member and dies with the fixture, so the shared pointer to it has to be
    // cleared first.
    void TearDown() override { KRVNCommon::setAlertDelegate(nullptr); }

    // Prepares a call without performing it, so a test can still change it. The ampersand in the
    // parameter shows whether values are escaped on their way to the server.
    std::shared_ptr<KRVNWebMethodCall> pairCall()
    {
        auto call = KRVNWebMethodCall::callForMethodName("DeviceDirectory/addDeviceSDK",
                                                         KRVNWebMethodCall::parserClass<KRVNPairResponseParser>());
        call->setHTTPMethod("POST");
        call->addParameterWithName("name", std::string("TV & Co"));
        // The call gets a pointer to the fixture's client, which must therefore outlive the
        // request.
        call->setHttpClient(&client);
        return call;
    }
    // Performs on the base address; answers whether a completion came (on `queue`).
    bool performAndWait(const std::shared_ptr<KRVNWebMethodCall>& call, const std::string& base,
                        std::chrono::milliseconds limit = 10s)
    {
        std::promise<bool> delivered;
        // The handler reports whether it runs on the queue passed beside it. The value it sends is
        // therefore the result of the check, and its arrival is the sign of completion.
        call->setCompletionHandlerBlock(
            [&, queue = queue.get()](KRVNWebMethodCall&) { delivered.set_value(queue->isCurrent()); }, queue);
        call->performOnURL(base);
        auto future = delivered.get_future();
        // False means that no completion came in time. A completion on the wrong queue still
        // returns true but records a failure.
        if (future.wait_for(limit) != std::future_status::ready) {
            return false;
        }
        EXPECT_TRUE(future.get()) << "the completion ran on its queue";
        return true;
    }

    static tavtest::TestPki* pki;
    tavtest::TempDir dir;
    tavtest::HttpFixtureServer server{{pki->path("server.pem"), pki->path("server.key")},
                                      {{"TAV_FIXTURE_RECORD", (dir / "record").string()},
                                       {"TAV_FIXTURE_DIR", (dir / "files").string()}}};
    // The authority given here signs the server's certificate, so a server with another
    // authority's certificate is refused.
    platform::HttpClient client{platform::HttpClient::Options{pki->path("ca.pem"), "KorvaneTV"}};
    std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("web method test");
    RecordingAlerts alerts;
};

tavtest::TestPki* KRVNWebMethodCallTest::pki = nullptr;

} // namespace

TEST_F(KRVNWebMethodCallTest, TwoPairReplyOverAVerifiedChannel)
{
    // Performed on the service's own address, parsed in the background.
    auto call = std::make_shared<LocalCall>("DeviceDirectory/addDeviceSDK", server.url("https", "/files/two"));
    call->setResponseParserClass(KRVNWebMethodCall::parserClass<KRVNPairResponseParser>());
    call->setHTTPMethod("POST");
    call->addParameterWithName("name", std::string("TV & Co"));
    call->setHttpClient(&client);
    std::promise<void> delivered;
    // The handler does nothing but signal, and the test reads status and result afterwards, once
    // the wait is over.
    call->setCompletionHandlerBlock([&](KRVNWebMethodCall&) { delivered.set_value(); }, queue);
    call->performWithBackgroundParsing();
    ASSERT_EQ(delivered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call->status(), KRVNWebMethodCallStatusOK);
    EXPECT_TRUE(call->cameOverVerifiedChannel());
    EXPECT_EQ(KRVNPairResponseParser::pairs(call->returnedObject()),
              (std::vector<KRVNPair>{{"proxy", "yes"}, {"containers", "mp4,ts"}}));
    // Back at zero, the counter shows that whatever this call started was also ended.
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);

    const auto requests = tavtest::readRecord(dir / "record", 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/files/two/DeviceDirectory/addDeviceSDK");
    // Left unescaped, the ampersand would end the value and begin a second parameter.
    EXPECT_EQ(requests[0].body, "name=TV%20%26%20Co");
    // The request was built with "Content-type"; header names are compared without regard to case.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // The same reply over plain http is read but does not count as verified.
    tavtest::HttpFixtureServer plain({}, {{"TAV_FIXTURE_DIR", (dir / "files").string()}});
    auto unverified = pairCall();
    ASSERT_TRUE(performAndWait(unverified, plain.url("http", "/files/two")));
    EXPECT_EQ(unverified->status(), KRVNWebMethodCallStatusOK);
    EXPECT_FALSE(unverified->cameOverVerifiedChannel());
}

TEST_F(KRVNWebMethodCallTest, EmptyBodyTimeoutAndFailuresGiveTheirStatusAndAlert)
{
    // The request itself succeeds, but a body of zero bytes counts as a bad response and leaves no
    // object behind.
    auto empty2 = pairCall();
    ASSERT_TRUE(performAndWait(empty2, server.url("https", "/files/empty")));
    EXPECT_EQ(empty2->status(), KRVNWebMethodCallStatusBadResponse);
    EXPECT_FALSE(empty2->returnedObject().has_value());
    empty2->doAlertUser();

    auto slow = KRVNWebMethodCall::callForMethodName("slow", KRVNWebMethodCall::parserClass<KRVNPairResponseParser>());
    slow->setHttpClient(&client);
    slow->setTimeout(300ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(performAndWait(slow, server.url("https", "")));
    // Three seconds lies well above the 300 ms limit and well below the default of 15 s, so this
    // fails if the shorter limit is ignored or the call is tried over and over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s); // at once, no retry
    EXPECT_EQ(slow->status(), KRVNWebMethodCallStatusTimedOut);
    slow->doAlertUser();

    // This server shows a certificate the client does not trust, so the connection fails before
    // any reply is read.
    tavtest::HttpFixtureServer rogue({pki->path("rogue.pem"), pki->path("rogue.key")});
    auto untrusted = pairCall();
    ASSERT_TRUE(performAndWait(untrusted, rogue.url("https", "/files/two")));
    EXPECT_EQ(untrusted->status(), KRVNWebMethodCallStatusFailed);
    untrusted->doAlertUser();

    // The alerts stand in the order of the three doAlertUser calls: bad response, time-out,
    // failure. A time-out uses the same sentence for title and message.
    EXPECT_EQ(alerts.alerts, (std::vector<std::string>{
                                 "The KorvaneTV server gave a bad response. / Please try again later. / 0",
                                 "Click Retry to try again. / Click Retry to try again. / 0",
                                 "The KorvaneTV server cannot be reached at this moment. / Please try again later. / 0",
                             }));
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}

namespace {
// A target whose method is called when the call finishes. A second delivery would not go
// unnoticed, because setting the promise again throws.
struct Receiver {
    void didFinish(KRVNWebMethodCall& call)
    {
        onQueue = queue && queue->isCurrent();
        statuses.push_back(call.status());
        // Set last: the waiting test reads the other members once the promise is fulfilled, so
        // they must be written by then.
        done.set_value();
    }
    platform::SerialQueue* queue = nullptr;
    bool onQueue = false;
    std::vector<int> statuses;
    std::promise<void> done;
};
} // namespace

TEST_F(KRVNWebMethodCallTest, TargetRunsOnTheSettingQueueAndNothingAfterCancel)
{
    auto receiver = std::make_shared<Receiver>();
    receiver->queue = queue.get();
    auto call = pairCall();
    // No queue is passed to setTarget. It is called on the queue instead, and the result is
    // expected to arrive on the queue that was current at that moment.
    queue->sync([&] { call->setTarget(receiver, &Receiver::didFinish, std::any(std::string("info"))); });
    call->performOnURL(server.url("https", "/files/two"));
    ASSERT_EQ(receiver->done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(receiver->onQueue);
    EXPECT_EQ(std::any_cast<std::string>(call->userInfo()), "info");

    // A cancelled call whose reply is on its way delivers nothing.
    auto late = std::make_shared<Receiver>();
    auto cancelled = KRVNWebMethodCall::callForMethodName("slow", KRVNWebMethodCall::parserClass<KRVNPairResponseParser>());
    cancelled->setHttpClient(&client);
    // With a limit of one second, the 1.5 s wait below outlasts both the reply and the time-out,
    // so neither may reach the target after the cancel.
    cancelled->setTimeout(1s);
    queue->sync([&] { cancelled->setTarget(late, &Receiver::didFinish); });
    cancelled->performOnURL(server.url("https", ""));
    // Gives the request time to get under way, so that the cancel meets a running call and not one
    // that has yet to start.
    std::this_thread::sleep_for(100ms);
    cancelled->cancel();
    EXPECT_EQ(late->done.get_future().wait_for(1500ms), std::future_status::timeout);
    EXPECT_TRUE(late->statuses.empty());
    // A cancelled call has to give back its share of the counter too, although it delivers
    // nothing.
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}
