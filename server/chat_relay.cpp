#include "chat_relay.h"

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");
// Rows forgotten per table and prune call: a slice short enough not to hold
// up the server's one thread.
constexpr int pruneSlice = 2000;

bool isPrintableAscii(QChar c)
{
    return c.unicode() >= 0x20 && c.unicode() <= 0x7e;
}

Chat chatOf(const ChatEntry &entry)
{
    return Chat{entry.msgId, entry.fromId, entry.to, entry.text, entry.ts};
}

} // namespace

std::optional<QString> chatSendProblem(const ChatSend &message, qint64 maxLobbyTextBytes)
{
    const QString &id = message.msgId;
    if (id.isEmpty() || id.size() > ChatRelay::maxMessageIdLength
        || !std::all_of(id.begin(), id.end(), isPrintableAscii))
        return QStringLiteral("The message identifier must be 1 to 64 printable ASCII characters.");
    const QString text = trimmed(message.text);
    if (text.isEmpty())
        return QStringLiteral("The message is empty.");
    // Everyone who signs in is sent the lobby history: its texts are bounded
    // in bytes too, white space and combining marks included. Checked first,
    // as it is cheap: counting the clusters of a frame-sized text is not.
    if (!message.to && message.text.toUtf8().size() > maxLobbyTextBytes)
        return QStringLiteral("The message is too large for the lobby.");
    if (graphemeCount(text) > ChatRelay::maxTextGraphemes)
        return QStringLiteral("The message is longer than 4000 characters.");
    return std::nullopt;
}

void ChatRelay::send(const QString &from, const ChatSend &message)
{
    if (const std::optional<QString> problem = chatSendProblem(message, m_settings.maxLobbyTextBytes)) {
        m_online.sendError(from, QStringLiteral("bad_message"), *problem);
        return;
    }
    if (const std::optional<QString> ts = m_store.sentTime(from, message.msgId)) {
        log(QStringLiteral("chat resent from=") + from + QStringLiteral(", acknowledged again"), channel);
        m_online.send(from, ChatAck{message.msgId, *ts});
        return;
    }
    if (message.to && !m_store.identityExists(*message.to)) {
        m_online.sendError(from, QStringLiteral("unknown_target"), QStringLiteral("There is no such user."));
        return;
    }

    const ChatEntry entry{message.msgId, from, message.to, message.text, formatIso8601(UtcTime::now())};
    if (!entry.to) {
        m_store.addLobbyMessage(entry);
        log(QStringLiteral("chat lobby from=") + from, channel);
        m_online.send(from, ChatAck{entry.msgId, entry.ts});
        m_online.broadcast(chatOf(entry));
        return;
    }
    const QueueUsage usage = m_store.queueUsage(*entry.to);
    if (usage.count >= m_settings.maxQueuedMessages
        || usage.bytes + entry.text.toUtf8().size() > m_settings.maxQueuedBytes) {
        log(QStringLiteral("chat direct from=") + from + QStringLiteral(" to=") + *entry.to
                + QStringLiteral(" refused, queue full"),
            channel);
        m_online.sendError(from, QStringLiteral("queue_full"),
                           QStringLiteral("Too many messages are waiting for this user; try again later."));
        return;
    }
    const qint64 place = m_store.addDirectMessage(entry);
    Session *recipient = m_online.session(*entry.to);
    const bool now = recipient && !m_paging.contains(*entry.to);
    log(QStringLiteral("chat direct from=") + from + QStringLiteral(" to=") + *entry.to
            + (now ? QStringLiteral(" sent") : QStringLiteral(" queued")),
        channel);
    m_online.send(from, ChatAck{entry.msgId, entry.ts});
    if (now)
        write(recipient, {QueuedMessage{place, entry}});
}

void ChatRelay::write(Session *session, const QList<QueuedMessage> &messages)
{
    QList<qint64> places;
    places.reserve(messages.size());
    for (const QueuedMessage &message : messages) {
        session->send(chatOf(message.entry));
        places.append(message.place);
    }
    session->probe(places);
}

void ChatRelay::confirm(Session *session, const QList<qint64> &places)
{
    const QList<ChatEntry> delivered = m_store.takeQueued(places);
    for (const ChatEntry &entry : delivered) {
        if (m_online.send(entry.fromId, ChatDelivered{entry.msgId}))
            continue;
        const int dropped = m_store.queueReceipt(entry.fromId, entry.msgId, formatIso8601(UtcTime::now()),
                                                 m_settings.maxQueuedReceipts);
        if (dropped > 0)
            log(QStringLiteral("receipts waiting for id=") + entry.fromId + QStringLiteral(" over ")
                    + QString::number(m_settings.maxQueuedReceipts) + QStringLiteral(", dropped the oldest"),
                channel);
    }
    const std::optional<QString> &id = session->id();
    if (!id || m_online.session(*id) != session)
        return;
    const auto paging = m_paging.constFind(*id);
    if (paging != m_paging.cend() && places.contains(*paging))
        sendPage(*id, *paging);
}

void ChatRelay::sendPage(const QString &id, qint64 after)
{
    const QList<QueuedMessage> page = m_store.queuedMessages(id, after, m_settings.backlogPage);
    if (page.size() < m_settings.backlogPage)
        m_paging.remove(id);
    else
        m_paging.insert(id, page.constLast().place);
    if (!page.isEmpty())
        write(m_online.session(id), page);
}

void ChatRelay::sendBacklog(const QString &id)
{
    m_online.send(id, ChatHistory{m_store.lobbyHistory(m_settings.maxHistoryBytes)});
    const QStringList receipts = m_store.takeQueuedReceipts(id);
    for (const QString &msgId : receipts)
        m_online.send(id, ChatDelivered{msgId});
    const QueueUsage waiting = m_store.queueUsage(id);
    if (waiting.count > 0 || !receipts.isEmpty())
        log(QStringLiteral("backlog for id=") + id + QStringLiteral(" messages=") + QString::number(waiting.count)
                + QStringLiteral(" receipts=") + QString::number(receipts.size()),
            channel);
    if (waiting.count > 0)
        sendPage(id, 0);
}

bool ChatRelay::prune()
{
    constexpr qint64 microsPerDay = 86'400'000'000;
    const UtcTime cutoff{UtcTime::now().microsSinceEpoch - m_settings.keepDays * microsPerDay};
    const int forgotten = m_store.pruneBefore(formatIso8601(cutoff), pruneSlice);
    if (forgotten > 0)
        log(QStringLiteral("forgot ") + QString::number(forgotten) + QStringLiteral(" expired records"), channel);
    return forgotten >= pruneSlice;
}

} // namespace halvern
