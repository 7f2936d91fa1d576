#pragma once

#include "platform/ScreenCastPortal.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class UserDefaults;

// The user's consent to record the screen on a Wayland desktop, as its screen-cast portal
// gives it: kept as the portal's restore token in the setting "screenCastRestoreToken", so
// that a session starts without the portal's dialog once the user has chosen a screen.
class ScreenCastConsent {
public:
    static constexpr const char* kRestoreTokenKey = "screenCastRestoreToken";

    // The standard defaults when null.
    explicit ScreenCastConsent(UserDefaults* defaults = nullptr);
    // Ends a request in progress (its dialog closes) and waits for it.
    ~ScreenCastConsent();
    ScreenCastConsent(const ScreenCastConsent&) = delete;
    ScreenCastConsent& operator=(const ScreenCastConsent&) = delete;

    // Whether screens are recorded through the portal: a Wayland session whose portal answers.
    static bool isPortalSession();

    // Whether a session may start without asking: the portal keeps consents (restore tokens)
    // and one is saved.
    bool preflight() const;
    // Opens the portal's dialog on a thread of its own; when the user chooses a screen, the
    // consent is saved. The completion runs on that thread with the answer. A request made
    // while one is open is refused (false) at once.
    void requestAccess(std::function<void(bool granted)> completion);

    std::string restoreToken() const;
    // Saves the token of the latest consent; an empty one forgets the consent.
    void setRestoreToken(const std::string& token);

private:
    UserDefaults& defaults() const;

    UserDefaults* defaults_;
    std::mutex mutex_;
    std::thread request_;
    std::shared_ptr<ScreenCastPortal> pending_;
};

} // namespace platform
