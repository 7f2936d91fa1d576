/*
 * Obtains and keeps the user's consent to screen recording from the screen-cast portal.
 * requestAccess() runs the dialog on a thread of its own and saves the restore token that
 * preflight() later looks for. While a request is open, pending_ holds its portal, which refuses a
 * second request and lets the destructor cancel the first; mutex_ guards both pending_ and the
 * thread.
 */
#include "platform/ScreenCastConsent.h"

#include "platform/PlatformLog.h"
#include "platform/UserDefaults.h"

#include <utility>

namespace platform {

namespace {

// The user may take a while over the portal's dialog.
constexpr std::chrono::minutes kPortalDialogLimit{5};

} // namespace

ScreenCastConsent::ScreenCastConsent(UserDefaults* defaults) : defaults_(defaults) {}

// The thread uses this object, so it must end before the members go. It is moved out and joined
// without the lock, which it needs to clear pending_.
ScreenCastConsent::~ScreenCastConsent()
{
    std::thread request;
    {
        std::lock_guard lock(mutex_);
        if (pending_) {
            pending_->cancel();
        }
        request = std::move(request_);
    }
    // The request takes the lock once more as it ends.
    if (request.joinable()) {
        request.join();
    }
}

UserDefaults& ScreenCastConsent::defaults() const
{
    return defaults_ ? *defaults_ : UserDefaults::standardUserDefaults();
}

bool ScreenCastConsent::isPortalSession()
{
    return ScreenCastPortal::isWaylandSession() && ScreenCastPortal::capabilities().has_value();
}

bool ScreenCastConsent::preflight() const
{
    // The local checks come first, so the portal's capabilities are not looked up when there is no
    // token.
    if (restoreToken().empty() || !ScreenCastPortal::isWaylandSession()) {
        return false;
    }
    const auto capabilities = ScreenCastPortal::capabilities();
    return capabilities && capabilities->canRestore();
}

std::string ScreenCastConsent::restoreToken() const
{
    return defaults().stringForKey(kRestoreTokenKey);
}

void ScreenCastConsent::setRestoreToken(const std::string& token)
{
    if (token.empty()) {
        defaults().removeObjectForKey(kRestoreTokenKey);
    } else {
        defaults().setObject(kRestoreTokenKey, token);
    }
}

void ScreenCastConsent::requestAccess(std::function<void(bool granted)> completion)
{
    std::lock_guard lock(mutex_);
    if (pending_) {
        PlatformLog::write("WARNING: The screen-cast portal's dialog is already open");
        if (completion) {
            completion(false);
        }
        return;
    }
    // An earlier thread that has finished is still joinable, and assigning over a joinable
    // std::thread ends the program.
    if (request_.joinable()) {
        request_.join();
    }
    auto portal = std::make_shared<ScreenCastPortal>();
    pending_ = portal;
    request_ = std::thread([this, portal, completion = std::move(completion)] {
        const auto capabilities = ScreenCastPortal::capabilities();
        bool granted = false;
        if (capabilities) {
            const ScreenCastPortal::StartOptions options = ScreenCastPortal::screenOptions(*capabilities, {});
            granted = portal->start(options, kPortalDialogLimit) == ScreenCastPortal::Outcome::Granted;
            // The consent is what is kept; the session itself is not needed now.
            portal->close();
            // A grant without a token still counts as granted, but leaves the saved token as it
            // was.
            if (granted && !portal->restoreToken().empty()) {
                setRestoreToken(portal->restoreToken());
            }
            PlatformLog::write(granted ? "The user allowed screen recording in the screen-cast portal's dialog"
                                       : "The screen-cast portal gave no screen recording consent");
        }
        {
            // Cleared before the completion runs, so the request no longer counts as open by then.
            std::lock_guard lock(mutex_);
            pending_.reset();
        }
        if (completion) {
            completion(granted);
        }
    });
}

} // namespace platform
