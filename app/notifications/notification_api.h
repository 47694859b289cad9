#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace halvern {

// One desktop notification as the application means it: plain text only.
// The platform service decides how it looks; a service without buttons drops
// the actions, one that reads markup gets the body escaped.
struct Notification {
    struct Action {
        QString key;
        QString label;
    };
    enum class Urgency { normal, critical };

    QString summary;
    QString body;
    QList<Action> actions;
    Urgency urgency = Urgency::normal;
    // Freedesktop category ("call.incoming", "im.received"), a hint only.
    QString category;
    // Stays until closed instead of expiring.
    bool persistent = false;
};

// The desktop's notification service. Each notification has a key of the
// caller's: showing one under a key that is already on screen replaces it.
// Every operation returns at once; failures are logged, never reported.
class NotificationApi : public QObject {
    Q_OBJECT

public:
    // The action a click on the notification itself invokes.
    static inline const QString defaultAction = QStringLiteral("default");

    using QObject::QObject;

    virtual void show(const QString &key, const Notification &notification) = 0;
    virtual void close(const QString &key) = 0;

signals:
    // The user chose `action` (one of the notification's keys, or
    // `defaultAction`) on the notification shown under `key`.
    void actionInvoked(const QString &key, const QString &action);
};

} // namespace halvern
