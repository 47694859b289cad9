#pragma once

#include "session.h"
#include "signaling/messages.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace halvern {

// Who is signed in, in order of signing in, with their busy flags; the one
// place that sends to a user by identifier. Users signed in on another node
// of a cluster are here without a session.
class OnlineUsers {
public:
    bool isOnline(const QString &id) const { return m_entries.contains(id); }
    bool isBusy(const QString &id) const { return m_entries.value(id).busy; }
    Session *session(const QString &id) const;
    const QStringList &ids() const { return m_order; }

    // Adds the user at the end and tells everybody else; `session` is null
    // for a user signed in on another node.
    void join(const QString &id, Session *session);
    // Removes the user (if `session` still holds the id) and tells everybody else.
    void leave(const QString &id, Session *session);
    QList<PresenceEntry> snapshot() const;
    // Tells everybody when the flag changes.
    void setBusy(const QString &id, bool busy);

    // Sends to the user if online; false otherwise.
    bool send(const QString &id, const SignalingMessage &message) const;
    void sendError(const QString &id, const QString &code, const QString &detail) const;
    // Encodes and frames once and sends to every signed-in user but `except`.
    void broadcast(const SignalingMessage &message, const QString &except = QString()) const;

private:
    struct Entry {
        Session *session = nullptr;
        bool busy = false;
    };
    QHash<QString, Entry> m_entries;
    QStringList m_order;
};

} // namespace halvern
