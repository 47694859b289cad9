/*
 * Keeps the signed-in users in a hash keyed by identifier and a list in sign-in order. The hash
 * answers lookups and busy flags, and the list fixes the order of snapshots and broadcasts. Each
 * join, each leave and each change of a busy flag goes out to the other users as a presence
 * message.
 */
#include "online_users.h"

#include "core/json.h"

namespace halvern {

Session *OnlineUsers::session(const QString &id) const
{
    const auto it = m_entries.constFind(id);
    return it == m_entries.cend() ? nullptr : it->session;
}

void OnlineUsers::join(const QString &id, Session *session)
{
    m_entries.insert(id, Entry{session, false});
    m_order.append(id);
    // The joiner is passed as `except`, so it gets no notice of its own join.
    broadcast(PresenceJoin{id}, id);
}

void OnlineUsers::leave(const QString &id, Session *session)
{
    const auto it = m_entries.constFind(id);
    // Only the session stored for the id can end the entry, so a session that has lost the id to a
    // newer join of the same id changes nothing. A user of another node is stored with a null
    // session and is matched by a null argument.
    if (it == m_entries.cend() || it->session != session)
        return;
    m_entries.erase(it);
    m_order.removeOne(id);
    broadcast(PresenceLeave{id});
}

QList<PresenceEntry> OnlineUsers::snapshot() const
{
    QList<PresenceEntry> online;
    online.reserve(m_order.size());
    for (const QString &id : m_order)
        online.append(PresenceEntry{id, m_entries.value(id).busy});
    return online;
}

void OnlineUsers::setBusy(const QString &id, bool busy)
{
    const auto it = m_entries.find(id);
    // An unknown id, or a flag that is already set to that value, sends nothing, so repeated calls
    // cost no broadcast.
    if (it == m_entries.end() || it->busy == busy)
        return;
    it->busy = busy;
    broadcast(PresenceUpdate{id, busy});
}

bool OnlineUsers::send(const QString &id, const SignalingMessage &message) const
{
    Session *target = session(id);
    if (!target)
        return false;
    target->send(message);
    return true;
}

void OnlineUsers::sendError(const QString &id, const QString &code, const QString &detail) const
{
    send(id, SignalingError{code, detail});
}

void OnlineUsers::broadcast(const SignalingMessage &message, const QString &except) const
{
    QList<Session *> recipients;
    recipients.reserve(m_order.size());
    for (const QString &id : m_order) {
        // Users on other nodes have a null session and are skipped. The message is encoded and
        // framed once and that one frame goes to every recipient.
        Session *session = m_entries.value(id).session;
        if (id != except && session)
            recipients.append(session);
    }
    Session::sendToAll(recipients, textFrameOf(QByteArray::fromStdString(dumpJsonUtf8(toJson(message)))));
}

} // namespace halvern
