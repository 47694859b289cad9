/*
 * Picks the notification service at build time: the D-Bus implementation when compiled in,
 * otherwise null.
 */
#include "notifications/platform_notifications.h"

#ifdef HALVERN_DBUS_NOTIFICATIONS
#include "notifications/dbus_notification_api.h"
#endif

namespace halvern {

std::unique_ptr<NotificationApi> makePlatformNotificationApi()
{
#ifdef HALVERN_DBUS_NOTIFICATIONS
    return std::make_unique<DBusNotificationApi>();
#else
    return nullptr;
#endif
}

} // namespace halvern
