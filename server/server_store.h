#pragma once

#include "signaling/messages.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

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

// What waits for one recipient: messages and their text bytes in UTF-8.
struct QueueUsage {
    int count = 0;
    qint64 bytes = 0;
};

// Everything halvern-server keeps across restarts, in one SQLite file:
// identities, the lobby history (capped), the messages and delivery receipts
// waiting for their recipient, and the time given to every message sent, so a
// resent message is recognised. Every operation is one transaction; failures
// raise StoreError.
class ServerStore {
public:
    // Opens or creates the file (readable by its owner only) and its tables.
    ServerStore(const QString &path, int historySize);
    ~ServerStore();
    ServerStore(const ServerStore &) = delete;
    ServerStore &operator=(const ServerStore &) = delete;

    std::optional<Credential> credential(const QString &id);
    bool identityExists(const QString &id);
    // False when the identifier is taken already.
    bool addIdentity(const QString &id, const Credential &credential);

    // The time recorded for a message this sender sent before, if any.
    std::optional<QString> sentTime(const QString &fromId, const QString &msgId);
    // Records the message as sent and keeps it in the lobby history.
    void addLobbyMessage(const ChatEntry &entry);
    // The newest lobby messages whose JSON fits within `maxBytes`, oldest
    // first; reads no further back than that.
    QList<ChatEntry> lobbyHistory(qint64 maxBytes);

    // Records a direct message as sent and queues it until its recipient has
    // it; gives its place in the queue.
    qint64 addDirectMessage(const ChatEntry &entry);
    QueueUsage queueUsage(const QString &recipient);
    // Up to `limit` messages waiting for `recipient` after place `after`, oldest first.
    QList<QueuedMessage> queuedMessages(const QString &recipient, qint64 after, int limit);
    // Removes the queued messages at these places and gives those that were
    // still there, oldest first.
    QList<ChatEntry> takeQueued(const QList<qint64> &places);

    // Queues a receipt for `senderId`, stamped `ts` (a server time), and drops
    // that sender's oldest beyond `maxPerSender`; gives how many were dropped.
    int queueReceipt(const QString &senderId, const QString &msgId, const QString &ts, int maxPerSender);
    // Removes and gives the receipts waiting for `senderId`, oldest first.
    QStringList takeQueuedReceipts(const QString &senderId);

    // Forgets up to `limit` each of the queued messages, queued receipts and
    // sent message identifiers stamped before `cutoff` (a server time); gives
    // how many went.
    int pruneBefore(const QString &cutoff, int limit);

private:
    class Transaction;

    QString m_connectionName;
    QSqlDatabase m_db;
    int m_historySize;
};

} // namespace halvern
