#pragma once

#include <functional>
#include <string>

// Small tools of the application's screens: the e-mail check of the support form and
// opening web pages in the user's browser.
class KRVNTools {
public:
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
};
