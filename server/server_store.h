#pragma once

#include "signaling/messages.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace halvern {

// The database could not be opened, read or written.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A salted hash of an identity's secret; the secret itself is never stored.
struct Credential {
    QByteArray salt;
    QByteArray hash;
};

// A direct message waiting for its recipient, with its place in the queue.
struct QueuedMessage {
    qint64 place = 0;
    ChatEntry entry;
};

// A delivery receipt waiting for its sender, with its place in the queue.
struct QueuedReceipt {
    qint64 place = 0;
    QString msgId;
};

// What waits for one recipient: messages and their text bytes in UTF-8.
struct QueueUsage {
    int count = 0;
    qint64 bytes = 0;
};

// The bounds of one recipient's queue.
struct QueueLimits {
    int maxMessages = 0;
    qint64 maxBytes = 0;
    // Messages one sender may have waiting for that recipient.
    int maxPerSender = 0;
};

// Why a direct message was not queued.
enum class QueueRefusal { queueFull, senderShareFull };

// Everything halvern-server keeps across restarts: identities, the lobby
// history (capped), the messages and delivery receipts waiting for their
// recipient, and the time given to every message sent, so a resent message
// is recognised. Every operation is atomic; failures raise StoreError. Writes
// of one event-loop turn share one transaction, committed when the turn ends;
// what may only be said once the data is safe waits for that with
// afterCommit(). A store is used on the thread that made it, and blocks it.
class ServerStore {
public:
    virtual ~ServerStore() = default;

    // Runs `then` once everything written so far is committed, at once when
    // nothing waits; `committed` is false when the commit failed and those
    // writes are lost.
    virtual void afterCommit(std::function<void(bool committed)> then) = 0;
    // Commits the writes of this turn now.
    virtual void commit() = 0;

    virtual std::optional<Credential> credential(const QString &id) = 0;
    virtual bool identityExists(const QString &id) = 0;
    // False when the identifier is taken already; `ts` (a server time) is when
    // it was last seen.
    virtual bool addIdentity(const QString &id, const Credential &credential, const QString &ts) = 0;
    virtual void touchIdentity(const QString &id, const QString &ts) = 0;
    // Forgets up to `limit` identities last seen before `cutoff`; gives how many went.
    virtual int forgetIdentitiesBefore(const QString &cutoff, int limit) = 0;
    // Bytes of the database in use.
    virtual qint64 sizeInBytes() = 0;

    // The time recorded for a message this sender sent before, if any.
    virtual std::optional<QString> sentTime(const QString &fromId, const QString &msgId) = 0;
    // Records the message as sent and keeps it in the lobby history.
    virtual void addLobbyMessage(const ChatEntry &entry) = 0;
    // The newest lobby messages whose JSON fits within `maxBytes`, oldest
    // first; reads no further back than that.
    virtual QList<ChatEntry> lobbyHistory(qint64 maxBytes) = 0;
    // This sender's lobby message, while the history holds it.
    virtual std::optional<ChatEntry> lobbyMessage(const QString &fromId, const QString &msgId) = 0;

    // Records a direct message as sent and queues it until its recipient has
    // it, unless that would pass `limits` (checked and counted as one step,
    // whoever else writes to that queue); gives its place in the queue.
    virtual std::variant<qint64, QueueRefusal> addDirectMessage(const ChatEntry &entry, const QueueLimits &limits) = 0;
    virtual QueueUsage queueUsage(const QString &recipient) = 0;
    // Up to `limit` messages waiting for `recipient` after place `after`, oldest first.
    virtual QList<QueuedMessage> queuedMessages(const QString &recipient, qint64 after, int limit) = 0;
    // Removes the queued messages at these places and gives those that were
    // still there, oldest first: of two takers of one message, one gets it.
    virtual QList<ChatEntry> takeQueued(const QList<qint64> &places) = 0;

    // Queues a receipt for `senderId`, stamped `ts` (a server time), and drops
    // that sender's oldest beyond `maxPerSender`; gives its place and how many
    // were dropped.
    virtual std::pair<qint64, int> queueReceipt(const QString &senderId, const QString &msgId, const QString &ts,
                                                int maxPerSender) = 0;
    // The receipts waiting for `senderId`, oldest first.
    virtual QList<QueuedReceipt> queuedReceipts(const QString &senderId) = 0;
    // Removes the receipts at these places (their sender has them).
    virtual void removeReceipts(const QList<qint64> &places) = 0;

    // Forgets up to `limit` each of the queued messages, queued receipts and
    // sent message identifiers stamped before `cutoff` (a server time); gives
    // how many went.
    virtual int pruneBefore(const QString &cutoff, int limit) = 0;
};

} // namespace halvern
