/*
 * Keeps the chat in memory as one lobby thread plus one thread per peer, each a message list with
 * a set of its ids that rejects duplicates. Outgoing messages start pending and are kept in send
 * order. An acknowledgement makes them accepted with the server's time, and a delivery makes them
 * delivered. Received direct messages raise a per-sender unread count. Each change to a thread is
 * reported to the listener as a ChatChange giving the kind, the peer (none for the lobby), the
 * first row, the row count and, for a one-row change, the message id.
 */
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

// Returns a changed copy and leaves this message as it was, so callers assign the result, as ack
// does.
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
    // A missing recipient contributes 0, and a present one contributes its own string hash, seeded
    // with 1.
    const size_t to = message.to() ? qHash(*message.to(), 1) : 0;
    return qHashMulti(seed, message.msgId(), message.fromId(), to, message.text(), message.ts().microsSinceEpoch,
                      int(message.status()));
}

QString newMessageId()
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    QString id;
    id.reserve(32);
    // Builds 16 random bytes as 32 lowercase hex digits. For example, byte 167 gives hexDigits[10]
    // = 'a' and hexDigits[7] = '7'.
    for (int i = 0; i < 16; ++i) {
        const quint32 byte = QRandomGenerator::system()->bounded(256u);
        id.append(QLatin1Char(hexDigits[byte >> 4]));
        id.append(QLatin1Char(hexDigits[byte & 0xF]));
    }
    return id;
}

qsizetype ChatState::Thread::indexOf(const QString &msgId) const
{
    // The set check spares a scan for an unknown id. The scan runs from the newest row backward.
    if (!ids.contains(msgId))
        return -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages[i].msgId() == msgId)
            return i;
    }
    return -1;
}

bool ChatState::Thread::append(const ChatMessage &message)
{
    // A duplicate id leaves the thread unchanged and returns false, so callers skip their
    // notification.
    if (ids.contains(message.msgId()))
        return false;
    ids.insert(message.msgId());
    messages.append(message);
    return true;
}

// The lobby first, then each conversation in map order.
ChatState::Found ChatState::find(const QString &msgId)
{
    if (const qsizetype i = m_lobby.indexOf(msgId); i >= 0)
        return {&m_lobby, std::nullopt, i};
    for (auto &[peerId, thread] : m_conversations) {
        if (const qsizetype i = thread.indexOf(msgId); i >= 0)
            return {&thread, peerId, i};
    }
    // Not found: the thread pointer is null.
    return {};
}

const ChatMessage *ChatState::findConst(const QString &msgId) const
{
    // find changes nothing. The pointer goes into the thread's list and lasts only until that
    // thread changes.
    const Found found = const_cast<ChatState *>(this)->find(msgId);
    return found.thread ? &found.thread->messages[found.row] : nullptr;
}

void ChatState::changed(const Found &found)
{
    notify({ChatChange::Kind::changed, found.peerId, found.row, 1, found.thread->messages[found.row].msgId()});
}

void ChatState::notify(ChatChange change) const
{
    if (m_listener)
        m_listener(change);
}

const ChatState::Thread *ChatState::conversationFor(const QString &peerId) const
{
    const auto it = std::find_if(m_conversations.begin(), m_conversations.end(),
                                 [&](const Conversation &c) { return c.first == peerId; });
    return it == m_conversations.end() ? nullptr : &it->second;
}

ChatState::Thread &ChatState::conversationCreated(const QString &peerId)
{
    for (auto &[id, thread] : m_conversations) {
        if (id == peerId)
            return thread;
    }
    // A missing peer gets an empty thread at the end, so conversations keep their creation order.
    m_conversations.emplace_back(peerId, Thread{});
    return m_conversations.back().second;
}

void ChatState::addPending(const ChatMessage &message)
{
    // A sent message is filed under its recipient, or in the lobby when it has none.
    Thread &thread = message.to() ? conversationCreated(*message.to()) : m_lobby;
    if (!thread.append(message))
        return;
    m_pendingOrder.append(message.msgId());
    notify({ChatChange::Kind::inserted, message.to(), thread.messages.size() - 1, 1, {}});
}

void ChatState::ack(const QString &msgId, UtcTime ts)
{
    const Found found = find(msgId);
    // A late acknowledgement never touches a delivered message.
    if (!found.thread || found.thread->messages[found.row].status() == ChatStatus::delivered)
        return;
    ChatMessage &message = found.thread->messages[found.row];
    // Only pending messages are in the send order. An accepted message acknowledged again is only
    // re-stamped and reported again.
    if (message.status() == ChatStatus::pending)
        m_pendingOrder.removeOne(msgId);
    message = message.withTs(ts).withStatus(ChatStatus::accepted);
    changed(found);
}

void ChatState::deliver(const QString &msgId)
{
    // Only conversations are searched, so a lobby message never becomes delivered. An unknown id
    // does nothing.
    for (auto &[peerId, thread] : m_conversations) {
        const qsizetype i = thread.indexOf(msgId);
        if (i < 0)
            continue;
        ChatMessage &message = thread.messages[i];
        if (message.status() == ChatStatus::pending)
            m_pendingOrder.removeOne(msgId);
        if (message.status() != ChatStatus::delivered) {
            message = message.withStatus(ChatStatus::delivered);
            changed({&thread, peerId, i});
        }
        return;
    }
}

void ChatState::receive(const ChatMessage &message)
{
    if (!message.to()) {
        if (m_lobby.append(message))
            notify({ChatChange::Kind::inserted, std::nullopt, m_lobby.messages.size() - 1, 1, {}});
        return;
    }
    // A direct message is filed under its sender, not its recipient. Lobby messages count no
    // unread.
    Thread &thread = conversationCreated(message.fromId());
    if (!thread.append(message))
        return;
    m_unread[message.fromId()] += 1;
    notify({ChatChange::Kind::inserted, message.fromId(), thread.messages.size() - 1, 1, {}});
}

QList<ChatMessage> ChatState::applyHistory(const QList<ChatMessage> &messages, std::optional<QString> peerId)
{
    Thread &thread = peerId ? conversationCreated(*peerId) : m_lobby;
    thread.ids.reserve(thread.ids.size() + messages.size());
    QList<ChatMessage> added;
    added.reserve(messages.size());
    // Ids are added as the loop runs, so duplicates within the batch are dropped too.
    for (const ChatMessage &m : messages) {
        if (thread.ids.contains(m.msgId()))
            continue;
        thread.ids.insert(m.msgId());
        added.append(m);
    }
    if (added.isEmpty())
        return added;
    const qsizetype at = peerId ? 0 : thread.messages.size();
    // Conversation history is older, so it goes in front. For example, thread [c] with history [a,
    // b, c] gives [a, b, c] and an insertion at row 0 of 2 rows. Lobby history is appended
    // instead.
    if (peerId)
        thread.messages = added + thread.messages;
    else
        thread.messages.append(added);
    notify({ChatChange::Kind::inserted, peerId, at, added.size(), {}});
    return added;
}

QList<ChatMessage> ChatState::conversation(const QString &peerId) const
{
    const Thread *thread = conversationFor(peerId);
    return thread ? thread->messages : QList<ChatMessage>{};
}

const QList<ChatMessage> &ChatState::rows(const std::optional<QString> &peerId) const
{
    // An unknown peer gets a shared empty list. The reference lasts only until that thread
    // changes.
    static const QList<ChatMessage> none;
    if (!peerId)
        return m_lobby.messages;
    const Thread *thread = conversationFor(*peerId);
    return thread ? thread->messages : none;
}

QStringList ChatState::conversationIds() const
{
    QStringList ids;
    for (const auto &[peerId, thread] : m_conversations) {
        // Threads emptied by dropPending, or created without rows, are left out.
        if (!thread.messages.isEmpty())
            ids.append(peerId);
    }
    return ids;
}

std::optional<QString> ChatState::conversationOf(const QString &msgId) const
{
    // The lobby is never searched, so a lobby message gives none.
    for (const auto &[peerId, thread] : m_conversations) {
        if (thread.ids.contains(msgId))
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
    // Creates the entry when absent. Totals stay correct since it holds 0.
    m_unread[peerId] = 0;
}

QList<ChatMessage> ChatState::pendingMessages() const
{
    QList<ChatMessage> pending;
    for (const QString &msgId : m_pendingOrder) {
        const ChatMessage *message = findConst(msgId);
        // Ids whose message is gone or no longer pending are skipped, and the rest keep their send
        // order.
        if (message && message->status() == ChatStatus::pending)
            pending.append(*message);
    }
    return pending;
}

void ChatState::dropPending()
{
    m_pendingOrder.clear();
    const auto dropFrom = [this](Thread &thread, const std::optional<QString> &peerId) {
        const qsizetype dropped = thread.messages.removeIf([&](const ChatMessage &m) {
            const bool pending = m.status() == ChatStatus::pending;
            // The id leaves the set too, so the same message can be added again later.
            if (pending)
                thread.ids.remove(m.msgId());
            return pending;
        });
        // Sent once per thread that lost rows, as a reset with row 0 and count 0. Unread counts
        // are untouched.
        if (dropped > 0)
            notify({ChatChange::Kind::reset, peerId, 0, 0, {}});
    };
    dropFrom(m_lobby, std::nullopt);
    for (auto &[peerId, thread] : m_conversations)
        dropFrom(thread, peerId);
}

} // namespace halvern
