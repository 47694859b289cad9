#include "chat/chat_state.h"

#include <QHashFunctions>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>

namespace halvern {

ChatMessage::ChatMessage(QString msgId, QString fromId, std::optional<QString> to, QString text, UtcTime ts,
                         ChatStatus status)
    : m_msgId(std::move(msgId)),
      m_fromId(std::move(fromId)),
      m_to(std::move(to)),
      m_text(std::move(text)),
      m_ts(ts),
      m_status(status)
{
}

ChatMessage ChatMessage::withTs(UtcTime ts) const
{
    ChatMessage copy = *this;
    copy.m_ts = ts;
    return copy;
}

ChatMessage ChatMessage::withStatus(ChatStatus status) const
{
    ChatMessage copy = *this;
    copy.m_status = status;
    return copy;
}

size_t qHash(const ChatMessage &message, size_t seed) noexcept
{
    const size_t to = message.to() ? qHash(*message.to(), 1) : 0;
    return qHashMulti(seed, message.msgId(), message.fromId(), to, message.text(), message.ts().microsSinceEpoch,
                      int(message.status()));
}

QString newMessageId()
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    QString id;
    id.reserve(32);
    for (int i = 0; i < 16; ++i) {
        const quint32 byte = QRandomGenerator::system()->bounded(256u);
        id.append(QLatin1Char(hexDigits[byte >> 4]));
        id.append(QLatin1Char(hexDigits[byte & 0xF]));
    }
    return id;
}

qsizetype ChatState::indexOf(const QList<ChatMessage> &list, const QString &msgId)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].msgId() == msgId)
            return i;
    }
    return -1;
}

// The lobby first, then each conversation in map order.
std::pair<QList<ChatMessage> *, qsizetype> ChatState::find(const QString &msgId)
{
    if (const qsizetype i = indexOf(m_lobby, msgId); i >= 0)
        return {&m_lobby, i};
    for (auto &[peerId, list] : m_conversations) {
        if (const qsizetype i = indexOf(list, msgId); i >= 0)
            return {&list, i};
    }
    return {nullptr, -1};
}

const QList<ChatMessage> *ChatState::conversationFor(const QString &peerId) const
{
    const auto it = std::find_if(m_conversations.begin(), m_conversations.end(),
                                 [&](const Conversation &c) { return c.first == peerId; });
    return it == m_conversations.end() ? nullptr : &it->second;
}

QList<ChatMessage> &ChatState::conversationCreated(const QString &peerId)
{
    for (auto &[id, list] : m_conversations) {
        if (id == peerId)
            return list;
    }
    m_conversations.emplace_back(peerId, QList<ChatMessage>{});
    return m_conversations.back().second;
}

void ChatState::addPending(const ChatMessage &message)
{
    QList<ChatMessage> &list = message.to() ? conversationCreated(*message.to()) : m_lobby;
    if (indexOf(list, message.msgId()) < 0)
        list.append(message);
}

void ChatState::ack(const QString &msgId, UtcTime ts)
{
    const auto [list, i] = find(msgId);
    // A late acknowledgement never touches a delivered message.
    if (!list || (*list)[i].status() == ChatStatus::delivered)
        return;
    (*list)[i] = (*list)[i].withTs(ts).withStatus(ChatStatus::accepted);
}

void ChatState::deliver(const QString &msgId)
{
    for (auto &[peerId, list] : m_conversations) {
        const qsizetype i = indexOf(list, msgId);
        if (i < 0)
            continue;
        if (list[i].status() != ChatStatus::delivered)
            list[i] = list[i].withStatus(ChatStatus::delivered);
        return;
    }
}

void ChatState::receive(const ChatMessage &message)
{
    if (!message.to()) {
        if (indexOf(m_lobby, message.msgId()) < 0)
            m_lobby.append(message);
        return;
    }
    QList<ChatMessage> &list = conversationCreated(message.fromId());
    if (indexOf(list, message.msgId()) >= 0)
        return;
    list.append(message);
    m_unread[message.fromId()] += 1;
}

QList<ChatMessage> ChatState::applyHistory(const QList<ChatMessage> &messages, std::optional<QString> peerId)
{
    QList<ChatMessage> &list = peerId ? conversationCreated(*peerId) : m_lobby;
    // A set of the identifiers seen keeps merging a 1000-message file linear.
    QSet<QString> seen;
    seen.reserve(list.size() + messages.size());
    for (const ChatMessage &m : std::as_const(list))
        seen.insert(m.msgId());
    QList<ChatMessage> added;
    for (const ChatMessage &m : messages) {
        if (seen.contains(m.msgId()))
            continue;
        seen.insert(m.msgId());
        added.append(m);
    }
    if (peerId)
        list = added + list;
    else
        list.append(added);
    return added;
}

QList<ChatMessage> ChatState::conversation(const QString &peerId) const
{
    const QList<ChatMessage> *list = conversationFor(peerId);
    return list ? *list : QList<ChatMessage>{};
}

QStringList ChatState::conversationIds() const
{
    QStringList ids;
    for (const auto &[peerId, list] : m_conversations) {
        if (!list.isEmpty())
            ids.append(peerId);
    }
    return ids;
}

std::optional<QString> ChatState::conversationOf(const QString &msgId) const
{
    for (const auto &[peerId, list] : m_conversations) {
        if (indexOf(list, msgId) >= 0)
            return peerId;
    }
    return std::nullopt;
}

int ChatState::unreadCount(const QString &peerId) const
{
    return m_unread.value(peerId, 0);
}

int ChatState::totalUnread() const
{
    int total = 0;
    for (const int count : m_unread)
        total += count;
    return total;
}

void ChatState::markRead(const QString &peerId)
{
    m_unread[peerId] = 0;
}

void ChatState::dropPending()
{
    const auto isPending = [](const ChatMessage &m) { return m.status() == ChatStatus::pending; };
    m_lobby.removeIf(isPending);
    for (auto &[peerId, list] : m_conversations)
        list.removeIf(isPending);
}

} // namespace halvern
