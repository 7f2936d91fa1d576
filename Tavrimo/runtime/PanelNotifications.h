#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"

// Notifications about the floating panel, on the default notification centre.
namespace PanelNotifications {

// Hides the panel (its current screen stays): the panel's close button posts it, and the
// mirror screen's model when the TV plays the mirror stream. No object, no user info.
inline constexpr const char* kCloseWidget = KRVNNotificationNames::kAppControllerCloseWidgetNotification;

} // namespace PanelNotifications
