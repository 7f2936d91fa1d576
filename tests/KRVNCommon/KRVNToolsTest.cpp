#include "KRVNCommon/KRVNAlertDelegate.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNCommon/KRVNTools.h"

#include "tests/support/CapturedOutput.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>

using namespace std::chrono_literals;

namespace {

std::string processLog()
{
    static const bool prepared = [] {
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        KRVNLogger::instance().prepare();
        return true;
    }();
    (void)prepared;
    KRVNLogger::instance().flush();
    return tavtest::readFile(*KRVNLogger::instance().currentLogPath());
}

} // namespace

TEST(KRVNToolsTest, LogWritesTheMessageLiterallyWithTheClassAsSender)
{
    processLog(); // opens the log file
    KRVNObjCTools::log("Panel shows 100%@ and %d and {} literally");
    KRVNCommon::logDataContents("GET /mirror HTTP/1.1\r\n", "[Connection]");
    KRVNCommon::logDataContents(std::string("\xff\xfe", 2), "[Binary]");
    const std::string log = processLog();
    EXPECT_NE(log.find("] [KRVNObjCTools:"), std::string::npos);
    EXPECT_NE(log.find("Panel shows 100%@ and %d and {} literally"), std::string::npos);
    EXPECT_NE(log.find("[Connection]\nGET /mirror HTTP/1.1"), std::string::npos);
    EXPECT_NE(log.find("[Binary]\n(null)"), std::string::npos);
}

TEST(KRVNToolsTest, EmailCheck)
{
    for (const char* good : {"a@b.cd", "first.last@mail.example.com", "x+y@sub-domain.example.org"}) {
        EXPECT_TRUE(KRVNTools::isValidEmail(good)) << good;
    }
    for (const char* bad : {"", "a@b", "a@b.c", "a@b.c0m", "@b.cd", "a@.cd", "a@b.cd\nx", "a@b_c.de"}) {
        EXPECT_FALSE(KRVNTools::isValidEmail(bad)) << bad;
    }
}

TEST(KRVNToolsTest, OpenURLRunsTheOpenerWithoutAShellForWebAndMailLinksOnly)
{
    tavtest::TempDir dir;
    const auto record = dir / "args";
    tavtest::writeFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record.string() +
                                             "\"\nexit \"${FAKE_OPENER_STATUS:-0}\"\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);

    auto open = [](const std::string& url) {
        std::promise<bool> opened;
        KRVNTools::openURL(url, [&](bool ok) { opened.set_value(ok); });
        auto future = opened.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    };

    const std::string tricky = "https://example.com/a?q=$(touch%20/tmp/x);b=`id`&c='d'";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(open(tricky));
    EXPECT_EQ(tavtest::readFile(record), "1|" + tricky + "|"); // one argument, exactly as given
    EXPECT_TRUE(open("mailto:support@example.com"));

    std::filesystem::remove(record);
    EXPECT_FALSE(open("file:///etc/passwd"));
    EXPECT_FALSE(open("javascript:alert(1)"));
    EXPECT_FALSE(open(""));
    EXPECT_FALSE(open("not a url"));
    EXPECT_FALSE(std::filesystem::exists(record)); // none of them reached the opener

    ::setenv("FAKE_OPENER_STATUS", "3", 1);
    EXPECT_FALSE(open("http://example.com/"));
    ::unsetenv("FAKE_OPENER_STATUS");
    const std::string printed = tavtest::capturedStdout();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_NE(printed.find("ERROR: Failed to open the URL: file:///etc/passwd\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to open the URL: javascript:alert(1)\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to convert string to URL: \n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to convert string to URL: not a url\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to open the URL: http://example.com/\n"), std::string::npos);
}

TEST(KRVNToolsTest, AlertsGoToTheDelegateUnlessItShowedThemItself)
{
    struct Delegate : KRVNAlertDelegate {
        std::optional<bool> answer;
        bool responds = true;
        std::vector<std::string> alerts;
        std::optional<bool> showSDKAlertForType(int) override { return answer; }
        bool respondsToAlertFromSDK() const override { return responds; }
        void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int type) override
        {
            alerts.push_back(title + "|" + message.value_or("-") + "|" + std::to_string(type));
        }
    } delegate;
    KRVNCommon::showAlertWithType(1, "no delegate", std::nullopt); // nothing happens
    KRVNCommon::setAlertDelegate(&delegate);
    delegate.answer = true;
    KRVNCommon::showAlertWithType(1, "shown by the app", "m");
    delegate.answer = false;
    KRVNCommon::showAlertWithType(3, "Error occurred on device.", "Please try again.");
    delegate.answer = std::nullopt;
    KRVNCommon::showAlertWithType(0, "t", std::nullopt);
    delegate.responds = false;
    KRVNCommon::showAlertWithType(0, "ignored", std::nullopt);
    KRVNCommon::setAlertDelegate(nullptr);
    EXPECT_EQ(delegate.alerts, (std::vector<std::string>{"Error occurred on device.|Please try again.|3", "t|-|0"}));
}
