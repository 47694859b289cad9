#pragma once

#include "server_store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QVariantList>

#include <map>
#include <vector>

namespace halvern {

// A ServerStore over one Qt SQL connection: the statements both databases
// share, each prepared once, and the turn's transaction with a savepoint per
// operation. The database's own parts (opening, schema, size, how a queue's
// usage is held against other writers) are its subclass's.
class SqlStore : public ServerStore {
public:
    ~SqlStore() override;
    SqlStore(const SqlStore &) = delete;
    SqlStore &operator=(const SqlStore &) = delete;

    void afterCommit(std::function<void(bool committed)> then) override;
    void commit() override;

    std::optional<Credential> credential(const QString &id) override;
    bool identityExists(const QString &id) override;
    bool addIdentity(const QString &id, const Credential &credential, const QString &ts) override;
    void touchIdentity(const QString &id, const QString &ts) override;
    int forgetIdentitiesBefore(const QString &cutoff, int limit) override;

    std::optional<QString> sentTime(const QString &fromId, const QString &msgId) override;
    void addLobbyMessage(const ChatEntry &entry) override;
    QList<ChatEntry> lobbyHistory(qint64 maxBytes) override;
    std::optional<ChatEntry> lobbyMessage(const QString &fromId, const QString &msgId) override;

    std::variant<qint64, QueueRefusal> addDirectMessage(const ChatEntry &entry, const QueueLimits &limits) override;
    QList<QueuedMessage> queuedMessages(const QString &recipient, qint64 after, int limit) override;
    QList<ChatEntry> takeQueued(const QList<qint64> &places) override;

    std::pair<qint64, int> queueReceipt(const QString &senderId, const QString &msgId, const QString &ts,
                                        int maxPerSender) override;
    QList<QueuedReceipt> queuedReceipts(const QString &senderId) override;
    void removeReceipts(const QList<qint64> &places) override;

    int pruneBefore(const QString &cutoff, int limit) override;

protected:
    class Statement;
    class Transaction;

    // `driver` is the Qt SQL driver's name; `cachesControl` whether
    // transaction control (savepoints) may be prepared statements too.
    SqlStore(const QString &driver, int historySize, bool cachesControl);

    QSqlDatabase &database() { return m_db; }
    int historySize() const { return m_historySize; }
    [[noreturn]] static void fail(const QString &what, const QString &error);
    // Opens the connection; raises StoreError when it cannot.
    void open();
    // Runs `sql` once, unprepared when it binds no values (schema changes).
    QSqlQuery run(const QString &sql, const QVariantList &values = {});
    // Runs `sql`, prepared once and kept for the next time, with `values`
    // bound in order.
    Statement prepared(const QString &sql, const QVariantList &values = {});
    // Runs `steps` as one transaction: a schema change is done whole or not at all.
    void atomically(const std::function<void()> &steps);

    // The usage of `recipient`'s queue, within the operation's transaction,
    // held so that no other writer's message counts twice against it.
    virtual QueueUsage lockQueueUsage(const QString &recipient) = 0;
    // Whether the connection itself is gone (the server went away): it is
    // opened again before the next turn.
    virtual bool connectionLost() { return false; }
    // Whether a turn commits before it touches a second recipient's queue.
    // Where other nodes write the same queues, a turn holding two of them
    // waits on a node holding them in the other order, and that one on it.
    virtual bool oneQueuePerTurn() const { return false; }
    // Deletes what falls out of the lobby's history (its size bound).
    virtual QString lobbyTrimStatement() const;

private:
    // Before an operation on `recipient`'s queue (any queue when none).
    void enterQueue(const std::optional<QString> &recipient);
    // Runs `sql`, prepared once; none when it failed (why in m_failure).
    QSqlQuery *execute(const QString &sql, const QVariantList &values);
    // Runs a statement that begins, ends or undoes an operation.
    void control(const QString &sql);
    void noteFailure();
    // Opens the connection again if it was lost, between turns only.
    void reopenIfLost();

    QString m_connectionName;
    QSqlDatabase m_db;
    int m_historySize;
    bool m_cachesControl;
    bool m_batchOpen = false;
    // The recipient whose queue the open turn touched; empty when unknown.
    std::optional<QString> m_queueHeld;
    bool m_reopen = false;
    QString m_failure;
    QTimer m_commitTimer;
    std::vector<std::function<void(bool)>> m_afterCommit;
    std::map<QString, QSqlQuery> m_statements;
};

// A cached statement, run; reset when this goes, so that no read stays open.
class SqlStore::Statement {
public:
    explicit Statement(QSqlQuery &query) : m_query(query) {}
    ~Statement() { m_query.finish(); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    QSqlQuery *operator->() const { return &m_query; }
    const QSqlQuery &operator*() const { return m_query; }

private:
    QSqlQuery &m_query;
};

// One operation within the turn's transaction: a savepoint, so a failing
// operation leaves nothing behind and the others of the turn stay.
class SqlStore::Transaction {
public:
    explicit Transaction(SqlStore &store);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    SqlStore &m_store;
    bool m_done = false;
};

} // namespace halvern
