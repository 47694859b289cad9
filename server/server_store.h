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
    QList<ChatEntry> lobbyHistory();
    // Records a direct message as sent; with `queue` it also waits for its
    // recipient's next sign-in.
    void addDirectMessage(const ChatEntry &entry, bool queue);
    // Removes and gives the direct messages waiting for `recipient`, oldest first.
    QList<ChatEntry> takeQueuedMessages(const QString &recipient);

    void queueReceipt(const QString &senderId, const QString &msgId);
    // Removes and gives the receipts waiting for `senderId`, oldest first.
    QStringList takeQueuedReceipts(const QString &senderId);

private:
    class Transaction;

    QString m_connectionName;
    QSqlDatabase m_db;
    int m_historySize;
};

} // namespace halvern
