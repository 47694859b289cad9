#pragma once

#include "sql_store.h"

namespace halvern {

// The store in a PostgreSQL database that several halvern-server nodes share.
// Queries that race with other nodes decide in the database: identities and
// counters by ON CONFLICT, taking a queued message by DELETE ... RETURNING
// (of two takers, one gets the row), and each recipient's queue usage as a
// counter row that a trigger keeps and that a writer holds locked from its
// check until its commit, so that no quota is passed by nodes checking at
// once.
class PostgresStore : public SqlStore {
public:
    // `connection` is libpq's connection string (key=value words or a URI),
    // checked by postgresConnectOptions(); creates the tables if missing.
    PostgresStore(const QString &connection, int historySize);

    qint64 sizeInBytes() override;
    QueueUsage queueUsage(const QString &recipient) override;
    int pruneBefore(const QString &cutoff, int limit) override;

protected:
    QueueUsage lockQueueUsage(const QString &recipient) override;
    bool connectionLost() override;
    bool oneQueuePerTurn() const override { return true; }
    QString lobbyTrimStatement() const override;

private:
    void migrate();
    void createSchema();
};

// The options for Qt's PostgreSQL driver from libpq's connection string, with
// a connect timeout of 5 s unless it names one. Raises StoreError when the
// string cannot be read or holds a password: passwords come from a password
// file (PGPASSFILE, ~/.pgpass or passfile=) or the environment, never from
// the command line.
QString postgresConnectOptions(const QString &connection);
// Where the string points (host, port, database, user), for the log.
QString postgresTarget(const QString &connection);

} // namespace halvern
