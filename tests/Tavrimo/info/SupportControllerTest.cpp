// The support form's controller on Qt's main loop: the checks of Submit, the report, the
// states of an upload and their texts, the kept address, and an answer after the form closed.
#include "Tavrimo/Support/SupportController.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"
#include "tests/Tavrimo/QtTestApplication.h"

#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// One call of the fake sender, kept so that a test can read what would have gone out and choose
// when, from which thread and with what result the answer comes.
struct Upload {
    std::string report;
    std::string email;
    SupportController::Completion completion;
};

// Puts the controller between two fakes: a profile source that hands out a fixed text, and a
// sender that only records. A submit therefore ends in uploads, and the form stays busy until the
// test itself calls the stored completion.
class SupportControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile source below asks the application object for its thread, and qWaitFor needs
        // an event loop, so the application must exist before anything else.
        tavtest::qtApplication(tavtest::QtKind::Core);
        // A new controller reads its address from the defaults. One left behind by another test
        // would change the first focus and the starting text.
        platform::UserDefaults::standardUserDefaults().removeObjectForKey(SupportController::kEmailKey);
        // Runs on whatever thread the controller picks for profiling and notes whether that was
        // the main one.
        SupportController::setProfileSource([this]() -> std::optional<std::string> {
            profiledOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            return profile;
        });
        SupportController::setSender([this](const std::string& report, const std::string& email,
                                            SupportController::Completion completion) {
            // Nothing is answered here. Moving the completion into the record is what lets a test
            // hold the form in its submitting state.
            uploads.push_back({report, email, std::move(completion)});
        });
    }
    void TearDown() override
    {
        // Both hooks are static and their lambdas hold this fixture's address, so they must be
        // taken back before the fixture is gone.
        SupportController::setProfileSource(nullptr);
        SupportController::setSender(nullptr);
        platform::UserDefaults::standardUserDefaults().removeObjectForKey(SupportController::kEmailKey);
    }
    // Submits a valid form and waits for the upload to start.
    void startUpload(SupportController& form)
    {
        form.setEmail("ann@example.org");
        form.setIssueDescription("No sound on the TV");
        // The count is taken before submitting so that a second form waits for its own upload: in
        // TheAnswerSettlesTheForm the second call starts at 1 and waits for 2.
        const size_t before = uploads.size();
        form.submit();
        // The wait keeps the event loop turning, so work handed back to the main thread can
        // arrive. The 5000 ms are a limit, not a pause.
        ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.size() > before; }, 5000));
    }

    std::optional<std::string> profile = std::string("Processor: 4 cores\n");
    // Atomic because the profiling thread writes it and the test reads it. It starts as true, so a
    // later false proves that the source ran, and ran off the main thread.
    std::atomic<bool> profiledOnMainThread{true};
    std::vector<Upload> uploads;
};

TEST_F(SupportControllerTest, SubmitChecksTheAddressThenTheDescription)
{
    // No row has a description, so even a good address stops at the second check and nothing is
    // sent. The accepted rows show that blanks before the @ are tolerated; the refused ones cover
    // a one-letter or digit ending, a trailing blank, an underscore in the domain and an empty
    // name.
    const struct {
        const char* email;
        bool valid;
    } rows[] = {
        {"ann@example.org", true},      {"ann@mail.example.co", true}, {"a n n @example.org", true},
        {"ann@example.o", false},       {"ann@example.or9", false},    {"ann@example.org ", false},
        {"ann@exa_mple.org", false},    {"@example.org", false},       {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.email);
        SupportController form;
        form.setEmail(QString::fromUtf8(row.email));
        form.submit(); // no description yet
        EXPECT_TRUE(form.feedbackIsError());
        EXPECT_FALSE(form.isSubmitting());
        if (row.valid) {
            EXPECT_EQ(form.feedbackMessage(), QStringLiteral("Please explain what issue you need our assistance with."));
            EXPECT_EQ(form.focusedField(), SupportController::DescriptionField);
        } else {
            EXPECT_EQ(form.feedbackMessage(),
                      QStringLiteral("Please enter a valid e-mail address. This enables us to identify your "
                                     "submission and answer by e-mail if necessary."));
            EXPECT_EQ(form.focusedField(), SupportController::EmailField);
        }
    }
    // Lets an upload that was wrongly queued by one of the submits come through before the list is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(uploads.empty());
}

TEST_F(SupportControllerTest, TheAddressIsKeptOnEveryEditAndDecidesTheFirstFocus)
{
    {
        // The scope destroys this form before the next one is built, so the address can reach the
        // second only through the defaults.
        SupportController form;
        form.appear();
        EXPECT_EQ(form.focusedField(), SupportController::EmailField);
        // There is no submit here, so the setter itself must store the text, even though this
        // address would fail the check.
        form.setEmail("ann@exam"); // abandoned half typed
    }
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey(SupportController::kEmailKey), "ann@exam");
    SupportController again;
    EXPECT_EQ(again.email(), QStringLiteral("ann@exam"));
    EXPECT_TRUE(again.issueDescription().isEmpty());
    again.appear();
    // Any kept address moves the first focus on to the description, valid or not.
    EXPECT_EQ(again.focusedField(), SupportController::DescriptionField);
}

TEST_F(SupportControllerTest, AValidFormIsSentOnceWithItsReportProfiledOffTheMainThread)
{
    SupportController form;
    form.setEmail("ann@example.org");
    // Blanks count as a description: the text is not trimmed for the check, and the three spaces
    // appear unchanged in the report below.
    form.setIssueDescription("   ");
    form.submit();
    // The state changes within submit itself, before the profile is taken, which leaves no gap for
    // the second press.
    EXPECT_TRUE(form.isSubmitting());
    EXPECT_TRUE(form.feedbackMessage().isEmpty()) << "the contact hint shows";
    form.submit(); // a second press while busy
    ASSERT_TRUE(QTest::qWaitFor([&] { return !uploads.empty(); }, 5000));
    // One more turn of the loop gives a second upload the chance to show up before the count is
    // checked.
    QCoreApplication::processEvents();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(profiledOnMainThread.load());
    EXPECT_EQ(uploads[0].email, "ann@example.org");
    // A single search over the whole passage also fixes the order of the sections and the blank
    // lines between them.
    EXPECT_NE(uploads[0].report.find("User e-mail:  ann@example.org\n\n***** User description: *****\n   \n\n"
                                     "***** System Information: *****\nProcessor: 4 cores\n"),
              std::string::npos)
        << uploads[0].report;
}

TEST_F(SupportControllerTest, TheReportCarriesItsLabelsAndEmptyValuesForMissingOnes)
{
    // Plain auto makes a copy, so the old values survive the changes below and can be put back.
    const auto info = platform::Bundle::infoDictionary();
    platform::Bundle::setInfoValue("CFBundleShortVersionString", nullptr);
    // A number where a text is expected is treated like a missing value: the version line becomes
    // its label, an empty version and empty brackets.
    platform::Bundle::setInfoValue("CFBundleVersion", 42);
    platform::Bundle::setInfoValue("VUZBuildID", "b-77");
    const std::string report = SupportController::reportText("ann@example.org", "line 1\nline 2", std::nullopt);
    // The values go back before the checks, because the ASSERT further down may leave the test
    // early. A key that did not exist before gets a null value.
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion", "VUZBuildID"}) {
        platform::Bundle::setInfoValue(key, info.contains(key) ? info.at(key) : nlohmann::json());
    }
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(report.rfind("Product:  ", 0), 0u) << report;
    EXPECT_NE(report.find("\nVersion:   ()\nBuild ID:  b-77\nOperating system:  "), std::string::npos) << report;
    EXPECT_NE(report.find("User e-mail:  ann@example.org\n"), std::string::npos);
    const std::string tail = "\n***** User description: *****\nline 1\nline 2\n\n***** System Information: *****\n";
    // A report shorter than the tail would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << "no profile: the report ends with its header";
}

TEST_F(SupportControllerTest, TheAnswerSettlesTheForm)
{
    SupportController failed;
    startUpload(failed);
    // The answer comes from a foreign thread. The join only proves that the call returned; the
    // form is settled once the main loop has run, hence the wait.
    std::thread([completion = uploads.back().completion] { completion(false); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failed.isSubmitting(); }, 5000));
    EXPECT_FALSE(failed.isSubmitted());
    EXPECT_TRUE(failed.feedbackIsError());
    EXPECT_EQ(failed.feedbackMessage(),
              QStringLiteral("Sorry, something went wrong!\nSorry, your diagnostic information did not reach us! "
                             "Please try resending the diagnostic information.\n\nIf you are not connected to the "
                             "internet, please connect to the internet and try again."));
    EXPECT_EQ(failed.issueDescription(), QStringLiteral("No sound on the TV"));

    SupportController sent;
    startUpload(sent);
    // The upload went out with ann's address, so the text below shows that the address is read
    // again when the answer is handled.
    sent.setEmail("bob@example.org"); // the address as it stands when the answer comes
    uploads.back().completion(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.isSubmitted(); }, 5000));
    EXPECT_FALSE(sent.isSubmitting());
    EXPECT_FALSE(sent.feedbackIsError());
    EXPECT_EQ(sent.feedbackMessage(),
              QStringLiteral("Your diagnostic information has been submitted\n\nWe will analyze it and reply as soon "
                             "as possible to the e-mail address bob@example.org\n\nIf this e-mail is incorrect, we "
                             "will not be able to reply! Please submit again in that case."));
    // The form is no longer busy at this point, so it is the submitted state that must hold back
    // another upload. The expected two are one from each form.
    sent.submit();
    QCoreApplication::processEvents();
    EXPECT_EQ(uploads.size(), 2u) << "nothing more is sent once submitted";
}

TEST_F(SupportControllerTest, AnAnswerAfterTheFormClosedIsDropped)
{
    // Held by pointer so that the form can be destroyed while its completion lives on in uploads.
    auto form = std::make_unique<SupportController>();
    startUpload(*form);
    form.reset();
    std::thread([completion = uploads.back().completion] { completion(true); }).join();
    // Runs whatever the completion queued for the main loop, which is where a late answer would
    // touch the destroyed form.
    QCoreApplication::processEvents();
    SUCCEED() << "no use of the closed form";
}

// The maker's support address and Messenger page are settings with built-in defaults; the
// page opens only when it is a web address.
TEST_F(SupportControllerTest, TheMakersAddressesAreSettingsAndOnlyAWebPageOpens)
{
    // Collects the addresses instead of opening them. It is local to the test, so the shared
    // opener must be reset before the test returns.
    struct Recorder : UrlOpener {
        void openURL(const std::string& url) override { opened.push_back(url); }
        std::vector<std::string> opened;
    } recorder;
    UrlOpener::setShared(&recorder);
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    const QString hint = QStringLiteral("If you wish to contact support, please send a message on Facebook or e-mail to ");

    defaults.removeObjectForKey(SupportController::kSupportEmailKey);
    // Each expectation builds a new controller after the setting has changed, so nothing here
    // depends on a living form noticing the change.
    EXPECT_EQ(SupportController().contactHint(), hint + QLatin1String(SupportController::kDefaultSupportEmail));
    defaults.setString(SupportController::kSupportEmailKey, "help@example.org");
    EXPECT_EQ(SupportController().contactHint(), hint + QStringLiteral("help@example.org"));
    defaults.removeObjectForKey(SupportController::kSupportEmailKey);

    // Owns the characters the first row points to, so it must stay alive as long as the table.
    const std::string builtIn = platform::AppDelegate::kDefaultFacebookPage;
    // The upper-case scheme shows that the comparison ignores case while the address is passed on
    // unchanged. The https row without a host shows that the scheme alone is not enough.
    const struct {
        const char* setting; // nullptr: unset
        const char* opened;  // nullptr: nothing opens
    } rows[] = {
        {nullptr, builtIn.c_str()},
        {"https://m.example.org/support?ref=app", "https://m.example.org/support?ref=app"},
        {"HTTP://example.org/", "HTTP://example.org/"},
        {"mailto:help@example.org", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"https:///no-host", nullptr},
        {"--help", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting ? row.setting : "(unset)");
        // Cleared for each row, so comparing whole lists also catches a page opened twice.
        recorder.opened.clear();
        if (row.setting) {
            defaults.setString(platform::AppDelegate::kFacebookPageKey, row.setting);
        } else {
            defaults.removeObjectForKey(platform::AppDelegate::kFacebookPageKey);
        }
        SupportController().contactSupportOnFacebook();
        EXPECT_EQ(recorder.opened, row.opened ? std::vector<std::string>{row.opened} : std::vector<std::string>{});
    }
    defaults.removeObjectForKey(platform::AppDelegate::kFacebookPageKey);
    UrlOpener::setShared(nullptr);
}

} // namespace
