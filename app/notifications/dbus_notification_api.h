#pragma once

#include "notifications/notification_api.h"

#include <QDBusConnection>
#include <QHash>
#include <QStringList>

#include <optional>

class QDBusPendingCall;

namespace halvern {

// NotificationApi over the freedesktop Notifications service
// (org.freedesktop.Notifications) on a D-Bus connection, the session bus in
// the product. The service's capabilities are read once, before the first
// notification; a missing service is logged once and changes nothing else.
class DBusNotificationApi : public NotificationApi {
    Q_OBJECT

public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

    explicit DBusNotificationApi(QDBusConnection connection = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    void show(const QString &key, const Notification &notification) override;
    void close(const QString &key) override;

private:
    // One key's notification. Requests for a key run one at a time, so a
    // replacement always names the id the previous one got.
    struct Entry {
        uint id = 0;
        bool inFlight = false;
        std::optional<Notification> next;
        bool closeNext = false;
    };

    void fetchCapabilities();
    void send(const QString &key, const Notification &notification);
    void sendClose(uint id);
    void onNotifyReply(const QString &key, QDBusPendingCall call);
    void flush(const QString &key);
    void reportUnavailable(const QString &reason);
    Q_SLOT void onActionInvoked(uint id, const QString &action);
    Q_SLOT void onNotificationClosed(uint id, uint reason);
    std::optional<QString> keyOf(uint id) const;

    QDBusConnection m_connection;
    std::optional<QStringList> m_capabilities;
    bool m_fetching = false;
    bool m_unavailableLogged = false;
    QHash<QString, Entry> m_entries;
};

} // namespace halvern
