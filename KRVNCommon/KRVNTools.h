#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Small tools of the application's screens: the e-mail check of the support form,
// opening web pages in the user's browser, and a few helpers of the application's own.
class KRVNTools {
public:
    // The maker's terms of use and privacy policy: the settings kTermsOfUseKey and
    // kPrivacyPolicyKey when set, else these pages.
    static constexpr const char* kTermsOfUseKey = KRVNSettingsKeys::kTermsOfUseURL;
    static constexpr const char* kPrivacyPolicyKey = KRVNSettingsKeys::kPrivacyPolicyURL;
    static constexpr const char* kDefaultTermsOfUseURL = "https://www.korvane.tv/terms-of-use/";
    static constexpr const char* kDefaultPrivacyPolicyURL = "https://www.korvane.tv/privacy-policy/";
    // How long runShell waits for the shell, and how much of its output it keeps.
    static constexpr std::chrono::seconds kShellTimeLimit{30};
    static constexpr size_t kShellOutputLimit = 16 << 20;

    // True when the whole text matches ^.+@([A-Za-z0-9-]+\.)+[A-Za-z]{2}[A-Za-z]*$.
    static bool isValidEmail(const std::string& email);

    // Opens an http, https or mailto URL with the user's default handler (xdg-open, run
    // without a shell). Failures are printed on standard output:
    // "ERROR: Failed to convert string to URL: <text>" for text that is no URL, and
    // "ERROR: Failed to open the URL: <url>" when the URL's scheme is refused or the
    // opener fails.
    static void openURL(const std::string& url);
    // The same; `done` learns (on another thread) whether the opener succeeded.
    static void openURL(const std::string& url, std::function<void(bool opened)> done);

    // The bundle's "CFBundleName" when it is a non-empty string, else "Plenvora".
    static std::string applicationName();

    // The strings of a JSON array of strings. For any other text prints
    // "Failed to decode the JSON array string: \"<text>\" <reason>" on standard output and
    // answers none.
    static std::optional<std::vector<std::string>> decodeJSONArray(const std::string& text);

    // The addresses of the maker's terms of use and privacy policy, and opening them with
    // openURL.
    static std::string termsOfUseURL();
    static std::string privacyPolicyURL();
    static void openTermsOfUse();
    static void openPrivacyPolicy();

    // Runs "/bin/sh" with exactly these arguments (no shell parses them together: text from
    // outside goes in as a positional parameter, such as {"-c", "ls -- \"$1\"", "sh", text},
    // never into the script) and answers what it wrote to standard output, as UTF-8 (ill-formed
    // bytes replaced), whatever its exit status. None when the shell cannot be started, or
    // when it has not ended within timeLimit (it is then killed, with everything it started:
    // the shell runs in a process group of its own); output beyond kShellOutputLimit is
    // dropped.
    static std::optional<std::string> runShell(const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds timeLimit = kShellTimeLimit);
};
