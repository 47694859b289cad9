#pragma once

#include "notifications/notification_api.h"

#include <memory>

namespace halvern {

// The desktop's notification service for this platform: the freedesktop
// service on the session bus on Linux; none elsewhere yet (null).
std::unique_ptr<NotificationApi> makePlatformNotificationApi();

} // namespace halvern
