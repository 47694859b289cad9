/*
 * Shows desktop notifications through the freedesktop Notifications D-Bus service, keyed by
 * caller-chosen strings. Each key's entry holds the service's id for what is shown, the newest
 * notification not yet sent and a pending close. At most one Notify per key is in flight, and its
 * reply flushes whatever came meanwhile. Capabilities are fetched before anything is sent, and the
 * service's signals are mapped from ids back to keys.
 */
#include "notifications/dbus_notification_api.h"

#include "core/log.h"
#include "core/log_channels.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace halvern {

namespace {
const QString &channel = channels::desktopNotifications;
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage methodCall(const QString &method)
{
    return QDBusMessage::createMethodCall(DBusNotificationApi::serviceName, DBusNotificationApi::objectPath,
                                          interfaceName, method);
}

// The service may read a subset of HTML in the body: a message must show as
// the characters it is made of.
QString bodyFor(const QString &text, const QStringList &capabilities)
{
    if (!capabilities.contains(QLatin1String("body")))
        return {};
    return capabilities.contains(QLatin1String("body-markup")) ? text.toHtmlEscaped() : text;
}

} // namespace

DBusNotificationApi::DBusNotificationApi(QDBusConnection connection, QObject *parent)
    : NotificationApi(parent),
      m_connection(std::move(connection))
{
    // These subscriptions match on service, path and interface only, so signals about other
    // programs' notifications arrive too; keyOf ignores ids it does not hold.
    m_connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(uint, QString)));
    m_connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                         SLOT(onNotificationClosed(uint, uint)));
}

void DBusNotificationApi::show(const QString &key, const Notification &notification)
{
    // The newest notification replaces any not yet sent for the key and cancels an earlier
    // deferred close, so show after close still shows.
    Entry &entry = m_entries[key];
    entry.next = notification;
    entry.closeNext = false;
    // Until capabilities arrive the entry only waits; the fetch reply flushes every key.
    if (!m_capabilities) {
        fetchCapabilities();
        return;
    }
    flush(key);
}

void DBusNotificationApi::close(const QString &key)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    it->next.reset();
    // While a Notify is out its id is unknown, so the close waits for the reply.
    if (it->inFlight) {
        it->closeNext = true;
        return;
    }
    if (it->id != 0)
        sendClose(it->id);
    m_entries.erase(it);
}

void DBusNotificationApi::fetchCapabilities()
{
    if (m_fetching)
        return;
    m_fetching = true;
    auto *watcher =
        new QDBusPendingCallWatcher(m_connection.asyncCall(methodCall(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        m_fetching = false;
        QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) {
            // Asked again with the next notification: the service may start later.
            reportUnavailable(reply.error().name());
            // Entries still waiting only for capabilities are dropped; those with a Notify out or
            // a notification shown are kept.
            for (auto it = m_entries.begin(); it != m_entries.end();)
                it = it->inFlight || it->id != 0 ? std::next(it) : m_entries.erase(it);
            return;
        }
        m_capabilities = reply.value();
        log(QLatin1String("desktop notifications capabilities=") + m_capabilities->join(QLatin1Char(',')), channel);
        // The keys are copied first because flush may erase entries.
        const QStringList keys = m_entries.keys();
        for (const QString &key : keys)
            flush(key);
    });
}

void DBusNotificationApi::flush(const QString &key)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->inFlight)
        return;
    // A deferred close removes the shown notification and resets the id, so the next Notify
    // creates a new one instead of replacing it.
    if (it->closeNext) {
        it->closeNext = false;
        if (it->id != 0)
            sendClose(it->id);
        it->id = 0;
    }
    // With nothing waiting, the entry stays only while a notification is shown.
    if (!it->next) {
        if (it->id == 0)
            m_entries.erase(it);
        return;
    }
    const Notification notification = *it->next;
    it->next.reset();
    send(key, notification);
}

void DBusNotificationApi::send(const QString &key, const Notification &notification)
{
    Entry &entry = m_entries[key];
    entry.inFlight = true;
    QStringList actions;
    if (m_capabilities->contains(QLatin1String("actions"))) {
        // The default action is the click on the notification itself.
        actions << defaultAction << QStringLiteral("Open");
        for (const Notification::Action &action : notification.actions)
            actions << action.key << action.label;
    }
    QVariantMap hints;
    // Urgency 2 is critical and 1 normal; low is never sent.
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(uchar(notification.urgency == Notification::Urgency::critical ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("halvern"));
    if (!notification.category.isEmpty())
        hints.insert(QStringLiteral("category"), notification.category);
    if (notification.persistent)
        hints.insert(QStringLiteral("resident"), true);
    QDBusMessage message = methodCall(QStringLiteral("Notify"));
    // The entry's id is the replaces-id argument: 0 asks for a new notification, a shown id
    // replaces it in place. The timeout -1 lets the server choose, and 0 keeps a persistent one
    // until closed.
    message << QStringLiteral("halvern") << entry.id << QStringLiteral("halvern") << notification.summary
            << bodyFor(notification.body, *m_capabilities) << actions << hints << int(notification.persistent ? 0 : -1);
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(message), this);
    // The key is captured rather than an iterator, since the map may change before the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        onNotifyReply(key, *call);
    });
}

void DBusNotificationApi::onNotifyReply(const QString &key, QDBusPendingCall call)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    it->inFlight = false;
    QDBusPendingReply<uint> reply = call;
    // A failed Notify leaves nothing shown; flush then sends any newer notification.
    if (reply.isError()) {
        reportUnavailable(reply.error().name());
        it->id = 0;
    } else {
        it->id = reply.value();
    }
    flush(key);
}

void DBusNotificationApi::sendClose(uint id)
{
    QDBusMessage message = methodCall(QStringLiteral("CloseNotification"));
    message << id;
    // The call is sent without waiting for, or checking, a reply.
    m_connection.call(message, QDBus::NoBlock);
}

void DBusNotificationApi::reportUnavailable(const QString &reason)
{
    // Logged once per instance, whether the capabilities fetch or a Notify failed.
    if (m_unavailableLogged)
        return;
    m_unavailableLogged = true;
    log(QLatin1String("desktop notifications unavailable reason=") + reason, channel);
}

std::optional<QString> DBusNotificationApi::keyOf(uint id) const
{
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        // Id 0 never matches, since it marks an entry with nothing shown.
        if (it->id == id && id != 0)
            return it.key();
    }
    return std::nullopt;
}

void DBusNotificationApi::onActionInvoked(uint id, const QString &action)
{
    if (const std::optional<QString> key = keyOf(id))
        emit actionInvoked(*key, action);
}

void DBusNotificationApi::onNotificationClosed(uint id, uint)
{
    const std::optional<QString> key = keyOf(id);
    if (!key)
        return;
    // The id is forgotten, so the next show creates a new notification; the entry goes once
    // nothing is in flight or waiting.
    Entry &entry = m_entries[*key];
    entry.id = 0;
    if (!entry.inFlight && !entry.next)
        m_entries.remove(*key);
}

} // namespace halvern
