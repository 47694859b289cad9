#pragma once

#include <QList>
#include <QString>

namespace halvern {

// One online user and whether they are in a call.
class PeerPresence {
public:
    PeerPresence(QString id, bool busy) : m_id(std::move(id)), m_busy(busy) {}

    const QString &id() const { return m_id; }
    bool busy() const { return m_busy; }

    bool operator==(const PeerPresence &) const = default;

private:
    QString m_id;
    bool m_busy;
};

// Who is online now, in the order of the last snapshot followed by later
// joins. Fed only by the server's presence messages; keeps nothing on disk.
class LobbyState {
public:
    // A copy: later changes do not reach it.
    QList<PeerPresence> peers() const { return m_peers; }

    // Adds (id, not busy) at the end unless the id is present.
    void join(const QString &id);
    // Removes every entry of the id.
    void leave(const QString &id);
    // Changes the first entry of the id in place; never adds a user.
    void update(const QString &id, bool busy);
    // Replaces the list as sent, duplicates included.
    void applySnapshot(const QList<PeerPresence> &peers);
    void clear();

private:
    QList<PeerPresence> m_peers;
};

} // namespace halvern
