#include "postgres_store.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <libpq-fe.h>

#include <memory>

namespace halvern {

namespace {

// Serialises schema changes of nodes that start at once.
constexpr qint64 migrationLock = 0x68616c7665726e;
constexpr int schemaVersion = 1;
// A node that stops between the statements of a transaction (paused, or
// starved) loses it after this, and with it the rows it held locked: the
// other nodes would wait on them for as long as it stays stopped. A busy
// node issues its statements much closer together.
constexpr int stalledTransactionMs = 2000;

struct ConnectionWord {
    QString key;
    QString value;
};

QList<ConnectionWord> connectionWords(const QString &connection)
{
    char *error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(connection.toUtf8().constData(), &error), &PQconninfoFree);
    if (!options) {
        const QString why = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        throw StoreError(("--postgres: " + why).toStdString());
    }
    QList<ConnectionWord> words;
    for (const PQconninfoOption *option = options.get(); option->keyword; ++option) {
        if (option->val)
            words.append({QString::fromUtf8(option->keyword), QString::fromUtf8(option->val)});
    }
    return words;
}

QString quoted(QString value)
{
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

} // namespace

QString postgresConnectOptions(const QString &connection)
{
    QStringList options;
    bool timeout = false;
    // The server's own settings for the session; the string's come after and win.
    QString serverOptions = QStringLiteral("-c idle_in_transaction_session_timeout=%1").arg(stalledTransactionMs);
    for (const ConnectionWord &word : connectionWords(connection)) {
        if (word.key == QLatin1String("password") || word.key == QLatin1String("sslpassword"))
            throw StoreError("--postgres must not hold a password: put it in a password file (PGPASSFILE, "
                             "~/.pgpass or passfile=)");
        // Qt's driver reads ';' as a separator of its options.
        if (word.value.contains(QLatin1Char(';')))
            throw StoreError(("--postgres: the value of " + word.key + " must not contain ';'").toStdString());
        if (word.key == QLatin1String("options")) {
            serverOptions += QLatin1Char(' ') + word.value;
            continue;
        }
        timeout = timeout || word.key == QLatin1String("connect_timeout");
        options.append(word.key + QLatin1Char('=') + quoted(word.value));
    }
    // A database that does not answer must not hold the server for minutes.
    if (!timeout)
        options.append(QStringLiteral("connect_timeout=5"));
    options.append(QStringLiteral("options=") + quoted(serverOptions));
    return options.join(QLatin1Char(' '));
}

QString postgresTarget(const QString &connection)
{
    QStringList parts;
    for (const ConnectionWord &word : connectionWords(connection)) {
        if (word.key == QLatin1String("host") || word.key == QLatin1String("hostaddr")
            || word.key == QLatin1String("port") || word.key == QLatin1String("dbname")
            || word.key == QLatin1String("user"))
            parts.append(word.key + QLatin1Char('=') + word.value);
    }
    return parts.join(QLatin1Char(' '));
}

PostgresStore::PostgresStore(const QString &connection, int historySize)
    : SqlStore(QStringLiteral("QPSQL"), historySize, false)
{
    database().setConnectOptions(postgresConnectOptions(connection));
    open();
    migrate();
}

void PostgresStore::migrate()
{
    atomically([this] {
        run(QStringLiteral("SET LOCAL client_min_messages TO warning"));
        run(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(migrationLock));
        // Schema changes lock whole tables: a node joining a running cluster
        // makes none unless the schema is older than it.
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        QSqlQuery version = run(QStringLiteral("SELECT coalesce(max(version), 0) FROM schema_version"));
        if (!version.next() || version.value(0).toInt() < schemaVersion)
            createSchema();
        // A smaller --history than last time applies at once.
        run(QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {historySize()});
    });
}

void PostgresStore::createSchema()
{
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS identities (id TEXT PRIMARY KEY, salt BYTEA NOT NULL, "
                       "hash BYTEA NOT NULL, last_seen TEXT NOT NULL)"));
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS sent (from_id TEXT NOT NULL, msg_id TEXT NOT NULL, "
                       "ts TEXT NOT NULL, PRIMARY KEY (from_id, msg_id))"));
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS lobby (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "msg_id TEXT NOT NULL, from_id TEXT NOT NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS queued_messages (seq BIGINT GENERATED ALWAYS AS IDENTITY "
                       "PRIMARY KEY, msg_id TEXT NOT NULL, from_id TEXT NOT NULL, recipient TEXT NOT NULL, "
                       "text TEXT NOT NULL, ts TEXT NOT NULL, bytes BIGINT NOT NULL)"));
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS queued_receipts (seq BIGINT GENERATED ALWAYS AS IDENTITY "
                       "PRIMARY KEY, sender TEXT NOT NULL, msg_id TEXT NOT NULL, ts TEXT NOT NULL)"));
    // What waits for each recipient, kept by the trigger below.
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS queue_totals (recipient TEXT PRIMARY KEY, "
                       "count INTEGER NOT NULL, bytes BIGINT NOT NULL)"));
    run(QStringLiteral(
        "CREATE OR REPLACE FUNCTION halvern_count_queue() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF TG_OP = 'INSERT' THEN "
        "INSERT INTO queue_totals AS t (recipient, count, bytes) VALUES (NEW.recipient, 1, NEW.bytes) "
        "ON CONFLICT (recipient) DO UPDATE SET count = t.count + 1, bytes = t.bytes + NEW.bytes; "
        "RETURN NEW; END IF; "
        "UPDATE queue_totals SET count = count - 1, bytes = bytes - OLD.bytes WHERE recipient = OLD.recipient; "
        "RETURN OLD; END $$"));
    run(QStringLiteral("CREATE OR REPLACE TRIGGER queued_messages_count AFTER INSERT OR DELETE ON "
                       "queued_messages FOR EACH ROW EXECUTE FUNCTION halvern_count_queue()"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS identities_last_seen ON identities (last_seen)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_sender ON queued_messages (recipient, from_id)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_recipient ON queued_messages (recipient, seq)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_ts ON queued_messages (ts)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS sent_ts ON sent (ts)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_sender ON queued_receipts (sender, seq)"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_ts ON queued_receipts (ts)"));
    run(QStringLiteral("DELETE FROM schema_version"));
    run(QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(schemaVersion));
}

// Rows another node's turn is deleting are left to it: waiting for them,
// two nodes trimming at once deadlocked.
QString PostgresStore::lobbyTrimStatement() const
{
    return QStringLiteral("DELETE FROM lobby WHERE seq IN (SELECT seq FROM lobby WHERE seq <= "
                          "(SELECT MAX(seq) FROM lobby) - ? FOR UPDATE SKIP LOCKED)");
}

bool PostgresStore::connectionLost()
{
    const QVariant handle = database().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return true;
    PGconn *connection = *static_cast<PGconn *const *>(handle.constData());
    return !connection || PQstatus(connection) == CONNECTION_BAD;
}

qint64 PostgresStore::sizeInBytes()
{
    Statement query = prepared(QStringLiteral("SELECT pg_database_size(current_database())"));
    return query->next() ? query->value(0).toLongLong() : 0;
}

QueueUsage PostgresStore::queueUsage(const QString &recipient)
{
    Statement query =
        prepared(QStringLiteral("SELECT count, bytes FROM queue_totals WHERE recipient = ?"), {recipient});
    if (!query->next())
        return {};
    return QueueUsage{query->value(0).toInt(), query->value(1).toLongLong()};
}

QueueUsage PostgresStore::lockQueueUsage(const QString &recipient)
{
    // The row stays locked until this turn commits: another node's writer
    // for the same recipient waits here and then sees this one's messages.
    Statement query = prepared(QStringLiteral("INSERT INTO queue_totals AS t (recipient, count, bytes) "
                                              "VALUES (?, 0, 0) ON CONFLICT (recipient) DO UPDATE "
                                              "SET count = t.count RETURNING count, bytes"),
                               {recipient});
    if (!query->next())
        fail(QStringLiteral("statement failed"), QStringLiteral("no usage of a queue"));
    return QueueUsage{query->value(0).toInt(), query->value(1).toLongLong()};
}

int PostgresStore::pruneBefore(const QString &cutoff, int limit)
{
    const int forgotten = SqlStore::pruneBefore(cutoff, limit);
    // Counters of empty queues; one a writer holds is not empty by then.
    Transaction transaction(*this);
    prepared(QStringLiteral("DELETE FROM queue_totals WHERE count = 0 AND recipient IN "
                            "(SELECT recipient FROM queue_totals WHERE count = 0 LIMIT ?)"),
             {limit});
    transaction.commit();
    return forgotten;
}

} // namespace halvern
