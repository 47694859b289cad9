/*
 * Keeps the online list as a plain list searched by id from the front. Join skips known ids, but a
 * snapshot may bring duplicates: leave drops all of them, and update changes only the first.
 */
#include "lobby/lobby_state.h"

#include <algorithm>

namespace halvern {

void LobbyState::join(const QString &id)
{
    const bool present =
        std::any_of(m_peers.cbegin(), m_peers.cend(), [&](const PeerPresence &p) { return p.id() == id; });
    if (!present)
        m_peers.append(PeerPresence(id, false));
}

void LobbyState::leave(const QString &id)
{
    m_peers.removeIf([&](const PeerPresence &p) { return p.id() == id; });
}

void LobbyState::update(const QString &id, bool busy)
{
    const auto it = std::find_if(m_peers.begin(), m_peers.end(), [&](const PeerPresence &p) { return p.id() == id; });
    if (it != m_peers.end())
        *it = PeerPresence(id, busy);
}

void LobbyState::applySnapshot(const QList<PeerPresence> &peers)
{
    m_peers = peers;
}

void LobbyState::clear()
{
    m_peers.clear();
}

} // namespace halvern
