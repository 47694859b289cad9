#pragma once

#include "signaling/messages.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QSqlQuery>

#include <functional>
#include <map>
#include <utility>
#include <vector>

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

// Everything halvern-server keeps across restarts, in one SQLite file:
// identities, the lobby history (capped), the messages and delivery receipts
// waiting for their recipient, and the time given to every message sent, so a
// resent message is recognised. Every operation is atomic; failures raise
// StoreError. Writes of one event-loop turn share one transaction, committed
// (and synced to disk) when the turn ends; what may only be said once the
// data is safe waits for that with afterCommit().
class ServerStore {
public:
    // Opens or creates the file (readable by its owner only) and its tables.
    ServerStore(const QString &path, int historySize);
    ~ServerStore();
    ServerStore(const ServerStore &) = delete;
    ServerStore &operator=(const ServerStore &) = delete;

    // Runs `then` once everything written so far is committed, at once when
    // nothing waits; `committed` is false when the commit failed and those
    // writes are lost.
    void afterCommit(std::function<void(bool committed)> then);
    // Commits the writes of this turn now.
    void commit();

    std::optional<Credential> credential(const QString &id);
    bool identityExists(const QString &id);
    // False when the identifier is taken already; `ts` (a server time) is when
    // it was last seen.
    bool addIdentity(const QString &id, const Credential &credential, const QString &ts);
    void touchIdentity(const QString &id, const QString &ts);
    // Forgets up to `limit` identities last seen before `cutoff`; gives how many went.
    int forgetIdentitiesBefore(const QString &cutoff, int limit);
    // Bytes of the database file in use.
    qint64 sizeInBytes();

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
    // Messages from `sender` waiting for `recipient`.
    int queuedFrom(const QString &recipient, const QString &sender);
    // Up to `limit` messages waiting for `recipient` after place `after`, oldest first.
    QList<QueuedMessage> queuedMessages(const QString &recipient, qint64 after, int limit);
    // Removes the queued messages at these places and gives those that were
    // still there, oldest first.
    QList<ChatEntry> takeQueued(const QList<qint64> &places);

    // Queues a receipt for `senderId`, stamped `ts` (a server time), and drops
    // that sender's oldest beyond `maxPerSender`; gives its place and how many
    // were dropped.
    std::pair<qint64, int> queueReceipt(const QString &senderId, const QString &msgId, const QString &ts,
                                        int maxPerSender);
    // The receipts waiting for `senderId`, oldest first.
    QList<QueuedReceipt> queuedReceipts(const QString &senderId);
    // Removes the receipts at these places (their sender has them).
    void removeReceipts(const QList<qint64> &places);

    // Forgets up to `limit` each of the queued messages, queued receipts and
    // sent message identifiers stamped before `cutoff` (a server time); gives
    // how many went.
    int pruneBefore(const QString &cutoff, int limit);

private:
    class Transaction;
    class Statement;
    // Runs `sql`, prepared once and kept for the next time, with `values`
    // bound in order.
    Statement prepared(const QString &sql, const QVariantList &values = {});
    void migrate();
    // Runs `steps` as one transaction: a schema change is done whole or not at all.
    void atomically(const std::function<void()> &steps);

    QString m_connectionName;
    QSqlDatabase m_db;
    int m_historySize;
    bool m_batchOpen = false;
    QTimer m_commitTimer;
    std::vector<std::function<void(bool)>> m_afterCommit;
    std::map<QString, QSqlQuery> m_statements;
};

} // namespace halvern
