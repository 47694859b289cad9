/*
 * Plays the desktop notification service on the session bus so the tests can watch and steer the
 * notifier. Qt D-Bus exports every public slot at the standard object path on a separately named
 * connection, so the code under test talks to it as it would to a real service. Notify and
 * CloseNotification record their calls in public lists that tests read directly. invokeAction and
 * reportClosed send the service's signals back over the same connection. registered shows whether
 * the constructor managed to take the bus name.
 */
#pragma once

// A notification service of the test's own: it takes the freedesktop name on
// its own connection to the session bus, records what it is asked and can
// send the service's two signals.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace halvern::testing {

class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One recorded Notify call, stored together with the id that call returned.
    struct Notified {
        uint id;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };

    // The capabilities given here are returned unchanged by every GetCapabilities call, which is
    // how a test decides which features the notifier may use.
    explicit NotificationService(QStringList capabilities)
        : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test-service"))),
          m_capabilities(std::move(capabilities))
    {
        m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                    QDBusConnection::ExportAllSlots);
        // The object is exported before the name is taken, so a client that sees the name can
        // already reach the object. registered stays false if the name is already owned.
        registered = m_connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~NotificationService() override
    {
        // Teardown releases the name first and then the object, the reverse of construction, and
        // finally drops the named connection.
        m_connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        m_connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("test-service"));
    }

    void invokeAction(uint id, const QString &action) { emitSignal(QStringLiteral("ActionInvoked"), {id, action}); }
    void reportClosed(uint id, uint reason) { emitSignal(QStringLiteral("NotificationClosed"), {id, reason}); }

    bool registered = false;
    QList<Notified> notified;
    QList<uint> closed;

public slots:
    QStringList GetCapabilities() { return m_capabilities; }
    // A nonzero replacesId is handed back as the id; otherwise the counter supplies the next id
    // starting at 1. Example: Notify(0) gives 1, Notify(0) gives 2, Notify(1) gives 1 and the
    // counter stays at 2.
    uint Notify(const QString &, uint replacesId, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        const uint id = replacesId != 0 ? replacesId : ++m_lastId;
        notified.append({id, replacesId, summary, body, actions, hints, timeout});
        return id;
    }
    void CloseNotification(uint id) { closed.append(id); }

private:
    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        // The signal has no destination, so every connection subscribed to this path and interface
        // receives it, including the notifier's own connection.
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(arguments);
        m_connection.send(signal);
    }

    QDBusConnection m_connection;
    QStringList m_capabilities;
    uint m_lastId = 0;
};

} // namespace halvern::testing
