// How the application state presents peers: the online list, display names,
// renaming, and the sidebar's contact list composed anew on every read.

#include "app_state.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/log_channels.h"

#include <QCoroFuture>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace halvern {

namespace {
const QString &channel = channels::appState;
const QString ownPrefix = QStringLiteral("You: ");

struct AliasedRow {
    QString sortKey;
    ContactRow row;
};
} // namespace

QList<PeerPresence> AppState::peers() const
{
    QList<PeerPresence> online = m_lobby.peers();
    if (m_myId)
        online.removeIf([&](const PeerPresence &p) { return p.id() == *m_myId; });
    return online;
}

// Cheap per read: conversations are shared copies, only their last message is looked at.
QList<ContactRow> AppState::contacts() const
{
    const QList<PeerPresence> online = peers();
    // The first entry of an identifier counts, as for presence updates.
    QHash<QString, bool> busyOf;
    busyOf.reserve(online.size());
    for (const PeerPresence &p : online) {
        if (!busyOf.contains(p.id()))
            busyOf.insert(p.id(), p.busy());
    }

    QStringList candidates;
    QSet<QString> seen;
    const auto add = [&](const QString &id) {
        if (!seen.contains(id) && id != m_myId) {
            seen.insert(id);
            candidates.append(id);
        }
    };
    for (const PeerPresence &p : online)
        add(p.id());
    for (const QString &id : m_contactsStore.aliasedPeerIds())
        add(id);
    for (const QString &id : m_chat.conversationIds())
        add(id);

    QList<ContactRow> withMessages;
    QList<ContactRow> silentOnline;
    QList<AliasedRow> silentAway;
    for (const QString &id : std::as_const(candidates)) {
        const QList<ChatMessage> conversation = m_chat.conversation(id);
        const auto presence = busyOf.constFind(id);
        const bool isOnline = presence != busyOf.constEnd();
        std::optional<QString> preview;
        std::optional<UtcTime> lastTs;
        if (!conversation.isEmpty()) {
            const ChatMessage &last = conversation.constLast();
            preview = last.fromId() == m_ownId ? ownPrefix + last.text() : last.text();
            lastTs = last.ts();
        }
        ContactRow row(id, displayName(id), isOnline, isOnline && *presence, m_chat.unreadCount(id), std::move(preview),
                       lastTs);
        if (!conversation.isEmpty())
            withMessages.append(std::move(row));
        else if (isOnline)
            silentOnline.append(std::move(row));
        else
            silentAway.append(AliasedRow{row.displayName().toLower(), std::move(row)});
    }

    std::stable_sort(withMessages.begin(), withMessages.end(),
                     [](const ContactRow &a, const ContactRow &b) { return *a.lastTs() > *b.lastTs(); });
    // The online peers were entered in the lobby's order, so the silent ones already stand in it.
    std::sort(silentAway.begin(), silentAway.end(), [](const AliasedRow &a, const AliasedRow &b) {
        if (a.sortKey != b.sortKey)
            return a.sortKey < b.sortKey;
        return a.row.peerId() < b.row.peerId();
    });

    QList<ContactRow> rows = std::move(withMessages);
    rows.append(silentOnline);
    for (AliasedRow &aliased : silentAway)
        rows.append(std::move(aliased.row));
    return rows;
}

QString AppState::displayName(const QString &id) const
{
    return m_contactsStore.aliasOf(id).value_or(id);
}

std::optional<QString> AppState::aliasOf(const QString &id) const
{
    return m_contactsStore.aliasOf(id);
}

QCoro::Task<> AppState::renamePeer(QString peerId, QString alias)
{
    try {
        // A too long alias is refused at once, a failed write later: both are reported alike.
        QFuture<void> stored = m_contactsStore.setAlias(peerId, alias);
        co_await stored;
    } catch (...) {
        log(QLatin1String("rename peer failed id=") + peerId + QLatin1String(" error=")
                + errorText(std::current_exception()),
            channel);
        throw;
    }
    log(QLatin1String("rename peer id=") + peerId + QLatin1String(" aliasLength=")
            + QString::number(trimmed(alias).size()),
        channel);
    notifyListeners();
}

} // namespace halvern
