#pragma once

#include "core/time.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace halvern {

// Moves only forward: pending -> accepted -> delivered, or pending -> delivered.
enum class ChatStatus { pending, accepted, delivered };

// One chat message. Immutable: a change of status or time makes a new value.
class ChatMessage {
public:
    ChatMessage(QString msgId, QString fromId, std::optional<QString> to, QString text, UtcTime ts, ChatStatus status);

    const QString &msgId() const { return m_msgId; }
    const QString &fromId() const { return m_fromId; }
    // None for a lobby message.
    const std::optional<QString> &to() const { return m_to; }
    const QString &text() const { return m_text; }
    UtcTime ts() const { return m_ts; }
    ChatStatus status() const { return m_status; }

    ChatMessage withTs(UtcTime ts) const;
    ChatMessage withStatus(ChatStatus status) const;

    bool operator==(const ChatMessage &) const = default;

private:
    QString m_msgId;
    QString m_fromId;
    std::optional<QString> m_to;
    QString m_text;
    UtcTime m_ts;
    ChatStatus m_status;
};

// Over all six fields, so that equal messages hash alike.
size_t qHash(const ChatMessage &message, size_t seed = 0) noexcept;

// 32 lower-case hexadecimal characters from 16 secure random bytes.
QString newMessageId();

// What one change did to the rows of one conversation, so that a view
// touches those rows only.
struct ChatChange {
    enum class Kind {
        // `count` rows from `row` are new: at the end for an append, in front for a history.
        inserted,
        // The message `msgId` at `row` has a new status or time.
        changed,
        // Rows went away: read the conversation anew.
        reset
    };
    Kind kind;
    // None for the lobby.
    std::optional<QString> peerId;
    qsizetype row = 0;
    qsizetype count = 0;
    QString msgId;
};

// The in-memory chat model: the lobby list, the direct conversations in the
// order peers were first entered, and the unread counters of direct messages.
// Does no I/O; tells its one listener what each change did to the rows.
class ChatState {
public:
    using Listener = std::function<void(const ChatChange &)>;

    // Runs after each change that touched a conversation's rows.
    void setListener(Listener listener) { m_listener = std::move(listener); }

    void addPending(const ChatMessage &message);
    void ack(const QString &msgId, UtcTime ts);
    void deliver(const QString &msgId);
    void receive(const ChatMessage &message);
    // Merges a history into the lobby (no peerId: appended) or into one
    // conversation (put in front of what it holds). Gives the messages added.
    QList<ChatMessage> applyHistory(const QList<ChatMessage> &messages, std::optional<QString> peerId = std::nullopt);

    QList<ChatMessage> conversation(const QString &peerId) const;
    QList<ChatMessage> messages() const { return m_lobby.messages; }
    // The lobby (no peerId) or one conversation in place, for reading rows
    // without sharing the list: a copy kept would make the next append copy
    // the whole list. Valid until the next change.
    const QList<ChatMessage> &rows(const std::optional<QString> &peerId) const;
    bool hasLobbyMessage(const QString &msgId) const { return m_lobby.ids.contains(msgId); }
    // Peers whose conversation is not empty, in map order.
    QStringList conversationIds() const;
    std::optional<QString> conversationOf(const QString &msgId) const;
    int unreadCount(const QString &peerId) const;
    int totalUnread() const;
    void markRead(const QString &peerId);
    // The messages still pending, lobby and direct, in the order they were added.
    QList<ChatMessage> pendingMessages() const;
    void dropPending();

private:
    // A message list with the set of its identifiers, so that looking one up
    // does not grow with the messages held.
    struct Thread {
        QList<ChatMessage> messages;
        QSet<QString> ids;

        // Searched from the newest: acknowledgements and marks are for recent messages.
        qsizetype indexOf(const QString &msgId) const;
        // False when the list holds a message with this identifier already.
        bool append(const ChatMessage &message);
    };
    using Conversation = std::pair<QString, Thread>;

    struct Found {
        Thread *thread = nullptr;
        std::optional<QString> peerId;
        qsizetype row = -1;
    };

    Found find(const QString &msgId);
    const ChatMessage *findConst(const QString &msgId) const;
    void changed(const Found &found);
    void notify(ChatChange change) const;
    const Thread *conversationFor(const QString &peerId) const;
    Thread &conversationCreated(const QString &peerId);

    Thread m_lobby;
    // Insertion-ordered; few peers, so a vector searched by key is enough.
    std::vector<Conversation> m_conversations;
    QHash<QString, int> m_unread;
    // Identifiers of the messages added pending, oldest first; some may have moved on since.
    QList<QString> m_pendingOrder;
    Listener m_listener;
};

} // namespace halvern
