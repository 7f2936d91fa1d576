// The support form sending its report through the process's logger to a loopback HTTPS
// service made by the test, with the computer's real profile.
#include "KRVNCommon/KRVNLogger.h"
#include "Tavrimo/Support/SupportController.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"
#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/Gunzip.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// What names this machine and must never leave it with a report.
std::vector<std::string> machineIdentifiers()
{
    std::vector<std::string> found;
    // A path that is absent or unreadable is skipped, so the list depends on the computer and may
    // be empty.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_serial",
                             "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/board_serial",
                             "/sys/class/dmi/id/chassis_serial"}) {
        std::ifstream file(path);
        std::string value;
        if (file && std::getline(file, value)) {
            // Trailing blanks are cut because a padded value would not be found in a report that
            // carries the bare one.
            while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) {
                value.pop_back();
            }
            if (value.size() >= 6) { // short fillers ("0", "None") name nothing
                found.push_back(value);
            }
        }
    }
    return found;
}

// Runs the whole way from the form through the process-wide logger and a real HTTP client to a
// local server that records requests. The form's sender and profile source are left as they are,
// so only the service address and the client belong to the test.
class SupportUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavtest::qtApplication(tavtest::QtKind::Core);
        // A failed ASSERT in SetUp keeps the test body from running, so no test starts without
        // certificates or a listening server.
        ASSERT_TRUE(pki.ok);
        ASSERT_GT(server.port(), 0);
        KRVNLogger::instance().setHttpClient(&client);
    }
    void TearDown() override
    {
        // The logger outlives the test and holds a plain pointer to the fixture's client, so it
        // must let go before the client is destroyed.
        KRVNLogger::instance().setHttpClient(nullptr);
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        defaults.setObject(KRVNLogger::kLogCollectionServiceKey, nullptr);
        defaults.removeObjectForKey(SupportController::kEmailKey);
    }
    // Fills the form, submits it and waits for the answer.
    void send(SupportController& form, const std::string& service)
    {
        // The service address has to be in the defaults before the submit that leads to the
        // upload.
        platform::UserDefaults::standardUserDefaults().setString(KRVNLogger::kLogCollectionServiceKey, service);
        form.setEmail("ann@example.org");
        // The ampersand, the line break and the leading blanks must arrive exactly as typed; the
        // first test searches for them in the body.
        form.setIssueDescription(QString::fromUtf8("Kein Ton am Fernseher & ruckelt\n  zweite Zeile"));
        form.submit();
        // The limit is generous because the real profile is taken and a full HTTPS exchange is
        // made within it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isSubmitting(); }, 30000)) << "no answer";
    }

    // The order of these members matters: the server and the client are built from paths in pki
    // and dir, and destruction in reverse order ends both before the files go.
    tavtest::TestPki pki;
    tavtest::TempDir dir;
    tavtest::HttpFixtureServer server{{pki.path("server.pem"), pki.path("server.key")},
                                      {{"TAV_FIXTURE_RECORD", (dir / "record").string()}}};
    // The client gets the CA file from the same set as the server's certificate, so it can verify
    // the loopback connection.
    platform::HttpClient client{platform::HttpClient::Options{pki.path("ca.pem"), "KorvaneTV"}};
};

TEST_F(SupportUploadTest, TheServiceReceivesTheReportWithTheProfileAndNothingThatNamesTheMachine)
{
    SupportController form;
    send(form, server.url("https", "/ok"));
    EXPECT_TRUE(form.isSubmitted());
    EXPECT_FALSE(form.feedbackIsError());

    const auto requests = tavtest::readRecord(dir / "record", 1);
    ASSERT_EQ(requests.size(), 1u);
    // The body travels compressed. Searching the packed bytes would find no identifier even if the
    // report held one, so it is unpacked first.
    const std::string body = tavtest::gunzip(requests[0].body);
    // Values that differ between computers are checked by their labels only; what the test typed
    // is checked in full.
    for (const char* part : {"Product:  ", "\nVersion:  ", "\nBuild ID:  ", "\nOperating system:  ",
                             "\nUser e-mail:  ann@example.org\n",
                             "\n***** User description: *****\nKein Ton am Fernseher & ruckelt\n  zweite Zeile\n\n"
                             "***** System Information: *****\n",
                             "Processor Name: ", "Memory: "}) {
        EXPECT_NE(body.find(part), std::string::npos) << "missing: " << part;
    }
    for (const std::string& identifier : machineIdentifiers()) {
        EXPECT_EQ(body.find(identifier), std::string::npos) << "the report names the machine";
    }
}

TEST_F(SupportUploadTest, AServerErrorShowsTheFailureAndKeepsTheForm)
{
    SupportController form;
    // The request itself succeeds here, so this shows that an HTTP error status counts as a
    // failure just as a lost connection would.
    send(form, server.url("https", "/status/500"));
    EXPECT_FALSE(form.isSubmitted());
    EXPECT_TRUE(form.feedbackIsError());
    EXPECT_TRUE(form.feedbackMessage().startsWith(QStringLiteral("Sorry, something went wrong!\n")));
    EXPECT_EQ(form.email(), QStringLiteral("ann@example.org"));
}

} // namespace
