#include "chat_relay.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");

bool isPrintableAscii(QChar c)
{
    return c.unicode() >= 0x20 && c.unicode() <= 0x7e;
}

Chat chatOf(const ChatEntry &entry)
{
    return Chat{entry.msgId, entry.fromId, entry.to, entry.text, entry.ts};
}

// The newest entries whose JSON fits within `maxBytes`, oldest first.
QList<ChatEntry> newestWithin(QList<ChatEntry> entries, qint64 maxBytes)
{
    qint64 total = 0;
    qsizetype first = entries.size();
    while (first > 0) {
        total += qint64(dumpJsonUtf8(entries[first - 1].toJson()).size()) + 1;
        if (total > maxBytes)
            break;
        --first;
    }
    entries.remove(0, first);
    return entries;
}

} // namespace

std::optional<QString> chatSendProblem(const ChatSend &message)
{
    const QString &id = message.msgId;
    if (id.isEmpty() || id.size() > ChatRelay::maxMessageIdLength || !std::all_of(id.begin(), id.end(), isPrintableAscii))
        return QStringLiteral("The message identifier must be 1 to 64 printable ASCII characters.");
    const QString text = trimmed(message.text);
    if (text.isEmpty())
        return QStringLiteral("The message is empty.");
    if (graphemeCount(text) > ChatRelay::maxTextGraphemes)
        return QStringLiteral("The message is longer than 4000 characters.");
    return std::nullopt;
}

void ChatRelay::send(const QString &from, const ChatSend &message)
{
    if (const std::optional<QString> problem = chatSendProblem(message)) {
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
    const bool online = m_online.isOnline(*entry.to);
    m_store.addDirectMessage(entry, !online);
    log(QStringLiteral("chat direct from=") + from + QStringLiteral(" to=") + *entry.to
            + (online ? QStringLiteral(" delivered") : QStringLiteral(" queued")),
        channel);
    m_online.send(from, ChatAck{entry.msgId, entry.ts});
    if (online)
        deliverDirect(entry);
}

void ChatRelay::deliverDirect(const ChatEntry &entry)
{
    m_online.send(*entry.to, chatOf(entry));
    if (!m_online.send(entry.fromId, ChatDelivered{entry.msgId}))
        m_store.queueReceipt(entry.fromId, entry.msgId);
}

void ChatRelay::sendBacklog(const QString &id)
{
    m_online.send(id, ChatHistory{newestWithin(m_store.lobbyHistory(), m_maxHistoryBytes)});
    const QList<ChatEntry> queued = m_store.takeQueuedMessages(id);
    for (const ChatEntry &entry : queued)
        deliverDirect(entry);
    const QStringList receipts = m_store.takeQueuedReceipts(id);
    for (const QString &msgId : receipts)
        m_online.send(id, ChatDelivered{msgId});
    if (!queued.isEmpty() || !receipts.isEmpty())
        log(QStringLiteral("backlog for id=") + id + QStringLiteral(" messages=") + QString::number(queued.size())
                + QStringLiteral(" receipts=") + QString::number(receipts.size()),
            channel);
}

} // namespace halvern
