#include "sqlite_store.h"

#include "core/time.h"
#include "private_files.h"

namespace halvern {

SqliteStore::SqliteStore(const QString &path, int historySize) : SqlStore(QStringLiteral("QSQLITE"), historySize, true)
{
    preparePrivateDatabase(path);
    database().setDatabaseName(path);
    open();
    // Every commit reaches the disk before anyone is told: an acknowledged
    // message or an issued identity survives a power loss. Commits are few,
    // one per event-loop turn.
    run(QStringLiteral("PRAGMA journal_mode=WAL"));
    run(QStringLiteral("PRAGMA synchronous=FULL"));
    migrate();
}

bool SqliteStore::hasColumn(const QString &table, const QString &column)
{
    return run(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"), {table, column}).next();
}

void SqliteStore::migrate()
{
    atomically([this] {
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS identities (id TEXT PRIMARY KEY, salt BLOB NOT NULL, "
                           "hash BLOB NOT NULL) WITHOUT ROWID"));
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS sent (from_id TEXT NOT NULL, msg_id TEXT NOT NULL, "
                           "ts TEXT NOT NULL, PRIMARY KEY (from_id, msg_id)) WITHOUT ROWID"));
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS lobby (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "msg_id TEXT NOT NULL, from_id TEXT NOT NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS queued_messages (seq INTEGER PRIMARY KEY "
                           "AUTOINCREMENT, msg_id TEXT NOT NULL, from_id TEXT NOT NULL, recipient TEXT NOT "
                           "NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS queued_receipts (seq INTEGER PRIMARY KEY "
                           "AUTOINCREMENT, sender TEXT NOT NULL, msg_id TEXT NOT NULL, ts TEXT NOT NULL)"));
    });
    // Files of earlier versions lack the size column; their rows are measured once.
    if (!hasColumn(QStringLiteral("queued_messages"), QStringLiteral("bytes"))) {
        atomically([this] {
            run(QStringLiteral("ALTER TABLE queued_messages ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0"));
            run(QStringLiteral("UPDATE queued_messages SET bytes = length(CAST(text AS BLOB))"));
        });
    }
    // Receipts in files of earlier versions bear no time; they expire as if queued now.
    if (!hasColumn(QStringLiteral("queued_receipts"), QStringLiteral("ts"))) {
        atomically([this] {
            run(QStringLiteral("ALTER TABLE queued_receipts ADD COLUMN ts TEXT NOT NULL DEFAULT ''"));
            run(QStringLiteral("UPDATE queued_receipts SET ts = ?"), {formatIso8601(UtcTime::now())});
        });
    }
    // Identities of earlier versions were never seen: they count as seen now.
    if (!hasColumn(QStringLiteral("identities"), QStringLiteral("last_seen"))) {
        atomically([this] {
            run(QStringLiteral("ALTER TABLE identities ADD COLUMN last_seen TEXT NOT NULL DEFAULT ''"));
            run(QStringLiteral("UPDATE identities SET last_seen = ?"), {formatIso8601(UtcTime::now())});
        });
    }
    atomically([this] {
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS identities_last_seen ON identities (last_seen)"));
        run(QStringLiteral(
            "CREATE INDEX IF NOT EXISTS queued_messages_sender ON queued_messages (recipient, from_id)"));
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_recipient ON queued_messages (recipient)"));
        // Counting a recipient's queue reads this index alone.
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_usage ON queued_messages (recipient, bytes)"));
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_ts ON queued_messages (ts)"));
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS sent_ts ON sent (ts)"));
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_sender ON queued_receipts (sender)"));
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_ts ON queued_receipts (ts)"));
        // A smaller --history than last time applies at once.
        run(QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {historySize()});
    });
}

qint64 SqliteStore::sizeInBytes()
{
    const auto pragma = [this](const QString &name) {
        Statement query = prepared(QStringLiteral("PRAGMA ") + name);
        return query->next() ? query->value(0).toLongLong() : 0;
    };
    return (pragma(QStringLiteral("page_count")) - pragma(QStringLiteral("freelist_count")))
           * pragma(QStringLiteral("page_size"));
}

QueueUsage SqliteStore::queueUsage(const QString &recipient)
{
    Statement query =
        prepared(QStringLiteral("SELECT count(*), total(bytes) FROM queued_messages WHERE recipient = ?"), {recipient});
    if (!query->next())
        return {};
    return QueueUsage{query->value(0).toInt(), qint64(query->value(1).toDouble())};
}

QueueUsage SqliteStore::lockQueueUsage(const QString &recipient)
{
    // This connection is the file's only writer.
    return queueUsage(recipient);
}

} // namespace halvern
