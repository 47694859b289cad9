/*
 * Keeps the server's durable state in an SQLite file through Qt SQL. Each public operation is
 * either a single read or a write wrapped in a Transaction. Reads and writes go through
 * prepared(), which caches one QSqlQuery per SQL text and returns it inside a Statement that
 * finishes the read when it goes. The first Transaction of an event-loop turn opens a database
 * transaction and starts a zero-interval timer. Each operation then runs inside its own savepoint,
 * and commit() ends the whole batch once control returns to the event loop, then runs the
 * callbacks queued by afterCommit().
 */
#include "server_store.h"

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "private_files.h"

#include <QAtomicInteger>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace halvern {

namespace {

// Qt keys every QSqlDatabase connection by name, so each store gets its own. The relaxed atomic
// only has to hand out distinct numbers, e.g. halvern-server-0, then halvern-server-1.
QString nextConnectionName()
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("halvern-server-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Every database failure in this file ends here, as a StoreError carrying the step and the
// driver's message.
[[noreturn]] void fail(const QString &what, const QSqlError &error)
{
    throw StoreError((what + QLatin1String(": ") + error.text()).toStdString());
}

// Runs one-off statements, as in migrate(): each is prepared, bound in order and run on every
// call, and never cached. Any failure throws, so a returned query always ran.
QSqlQuery run(QSqlDatabase &db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare statement"), query.lastError());
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query.lastError());
    return query;
}

// An empty optional becomes a null QVariant of string type, which binds as SQL NULL rather than as
// an empty string.
QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::QString));
}

// Reads columns by position, so every SELECT passed here lists msg_id, from_id, recipient, text
// and ts first. A NULL recipient, as the lobby query selects, leaves `to` unset.
ChatEntry entryAt(const QSqlQuery &query)
{
    ChatEntry entry;
    entry.msgId = query.value(0).toString();
    entry.fromId = query.value(1).toString();
    if (!query.value(2).isNull())
        entry.to = query.value(2).toString();
    entry.text = query.value(3).toString();
    entry.ts = query.value(4).toString();
    return entry;
}

bool hasColumn(QSqlDatabase &db, const QString &table, const QString &column)
{
    QSqlQuery query = run(db, QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"), {table, column});
    return query.next();
}

} // namespace

// A cached statement, run; reset when this goes, so that no read stays open.
class ServerStore::Statement {
public:
    // The query stays owned by the store's cache, so a Statement must not outlive that entry or
    // the store.
    explicit Statement(QSqlQuery &query) : m_query(query) {}
    ~Statement() { m_query.finish(); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    QSqlQuery *operator->() const { return &m_query; }
    const QSqlQuery &operator*() const { return m_query; }

private:
    QSqlQuery &m_query;
};

// Looks up the query cached for this exact SQL text and prepares it on first use. A query that
// fails to prepare is erased again, so a later call retries instead of finding a broken entry.
// Values bind by position with bindValue(i), which replaces whatever the previous use bound. The
// result is returned as a prvalue, so the non-copyable Statement is built in place.
ServerStore::Statement ServerStore::prepared(const QString &sql, const QVariantList &values)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        it = m_statements.try_emplace(sql, m_db).first;
        // Forward-only, as in run(): rows are read once, in order.
        it->second.setForwardOnly(true);
        if (!it->second.prepare(sql)) {
            const QSqlError error = it->second.lastError();
            m_statements.erase(it);
            fail(QStringLiteral("cannot prepare statement"), error);
        }
    }
    QSqlQuery &query = it->second;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query.lastError());
    return Statement(query);
}

// One operation within the turn's transaction: a savepoint, so a failing
// operation leaves nothing behind and the others of the turn stay.
class ServerStore::Transaction {
public:
    // The first operation of a turn opens the database transaction and arms the zero-interval
    // timer, so everything written until control returns to the event loop shares one commit.
    // Later operations in that turn find m_batchOpen set and only add their savepoint.
    explicit Transaction(ServerStore &store) : m_store(store), m_db(store.m_db)
    {
        if (!store.m_batchOpen) {
            if (!m_db.transaction())
                fail(QStringLiteral("cannot begin transaction"), m_db.lastError());
            store.m_batchOpen = true;
            store.m_commitTimer.start();
        }
        m_store.prepared(QStringLiteral("SAVEPOINT operation"));
    }
    // Reached without commit() when an operation threw part-way. ROLLBACK TO undoes its writes but
    // keeps the savepoint, and RELEASE then drops it, leaving the outer transaction and the turn's
    // earlier operations intact. Errors are ignored here, since a destructor run during unwinding
    // must not throw.
    ~Transaction()
    {
        if (m_done)
            return;
        QSqlQuery query(m_db);
        query.exec(QStringLiteral("ROLLBACK TO operation"));
        query.exec(QStringLiteral("RELEASE operation"));
    }
    // Releasing the savepoint folds the operation's writes into the turn's transaction; they reach
    // the disk only at the store's commit().
    void commit()
    {
        m_store.prepared(QStringLiteral("RELEASE operation"));
        m_done = true;
    }

private:
    ServerStore &m_store;
    QSqlDatabase &m_db;
    bool m_done = false;
};

ServerStore::ServerStore(const QString &path, int historySize)
    : m_connectionName(nextConnectionName()),
      m_historySize(historySize)
{
    preparePrivateDatabase(path);
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(path);
    if (!m_db.open())
        fail(QStringLiteral("cannot open database"), m_db.lastError());
    // Every commit reaches the disk before anyone is told: an acknowledged
    // message or an issued identity survives a power loss. Commits are few,
    // one per event-loop turn.
    run(m_db, QStringLiteral("PRAGMA journal_mode=WAL"));
    run(m_db, QStringLiteral("PRAGMA synchronous=FULL"));
    migrate();
    // Single-shot with interval 0: started by the first Transaction of a turn, it fires once the
    // event loop regains control and commits that turn's batch. It is set up after migrate(),
    // which commits through atomically() instead.
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(0);
    QObject::connect(&m_commitTimer, &QTimer::timeout, [this] { commit(); });
}

// Runs `steps` in a transaction of its own, rolling back and rethrowing on any exception. It calls
// m_db.transaction() directly, so it is used only by migrate(), before any batch can be open.
void ServerStore::atomically(const std::function<void()> &steps)
{
    if (!m_db.transaction())
        fail(QStringLiteral("cannot begin transaction"), m_db.lastError());
    try {
        steps();
    } catch (...) {
        m_db.rollback();
        throw;
    }
    if (!m_db.commit())
        fail(QStringLiteral("cannot commit"), m_db.lastError());
}

// Each upgrade below checks for its column first and runs as its own transaction, so on an
// up-to-date file only the index and trimming statements run, and they add nothing new.
void ServerStore::migrate()
{
    atomically([this] {
        run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS identities (id TEXT PRIMARY KEY, salt BLOB NOT NULL, "
                                 "hash BLOB NOT NULL) WITHOUT ROWID"));
        run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS sent (from_id TEXT NOT NULL, msg_id TEXT NOT NULL, "
                                 "ts TEXT NOT NULL, PRIMARY KEY (from_id, msg_id)) WITHOUT ROWID"));
        run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS lobby (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                 "msg_id TEXT NOT NULL, from_id TEXT NOT NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
        run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS queued_messages (seq INTEGER PRIMARY KEY "
                                 "AUTOINCREMENT, msg_id TEXT NOT NULL, from_id TEXT NOT NULL, recipient TEXT NOT "
                                 "NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
        run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS queued_receipts (seq INTEGER PRIMARY KEY "
                                 "AUTOINCREMENT, sender TEXT NOT NULL, msg_id TEXT NOT NULL, ts TEXT NOT NULL)"));
    });
    // Files of earlier versions lack the size column; their rows are measured once.
    if (!hasColumn(m_db, QStringLiteral("queued_messages"), QStringLiteral("bytes"))) {
        atomically([this] {
            run(m_db, QStringLiteral("ALTER TABLE queued_messages ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0"));
            // Casting the text to BLOB makes length() count its UTF-8 bytes, the same measure
            // addDirectMessage() stores from toUtf8().size().
            run(m_db, QStringLiteral("UPDATE queued_messages SET bytes = length(CAST(text AS BLOB))"));
        });
    }
    // Receipts in files of earlier versions bear no time; they expire as if queued now.
    if (!hasColumn(m_db, QStringLiteral("queued_receipts"), QStringLiteral("ts"))) {
        atomically([this] {
            run(m_db, QStringLiteral("ALTER TABLE queued_receipts ADD COLUMN ts TEXT NOT NULL DEFAULT ''"));
            run(m_db, QStringLiteral("UPDATE queued_receipts SET ts = ?"), {formatIso8601(UtcTime::now())});
        });
    }
    // Identities of earlier versions were never seen: they count as seen now.
    if (!hasColumn(m_db, QStringLiteral("identities"), QStringLiteral("last_seen"))) {
        atomically([this] {
            run(m_db, QStringLiteral("ALTER TABLE identities ADD COLUMN last_seen TEXT NOT NULL DEFAULT ''"));
            run(m_db, QStringLiteral("UPDATE identities SET last_seen = ?"), {formatIso8601(UtcTime::now())});
        });
    }
    atomically([this] {
        run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS identities_last_seen ON identities (last_seen)"));
        run(m_db, QStringLiteral(
                      "CREATE INDEX IF NOT EXISTS queued_messages_sender ON queued_messages (recipient, from_id)"));
        run(m_db,
            QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_recipient ON queued_messages (recipient)"));
        // Counting a recipient's queue reads this index alone.
        run(m_db,
            QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_usage ON queued_messages (recipient, bytes)"));
        run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_ts ON queued_messages (ts)"));
        run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS sent_ts ON sent (ts)"));
        run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_sender ON queued_receipts (sender)"));
        run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_ts ON queued_receipts (ts)"));
        // A smaller --history than last time applies at once.
        run(m_db, QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {m_historySize});
    });
}

// With a batch open, the callback waits for commit(). Otherwise nothing is uncommitted, and it
// runs at once with true.
void ServerStore::afterCommit(std::function<void(bool)> then)
{
    if (m_batchOpen)
        m_afterCommit.push_back(std::move(then));
    else
        then(true);
}

// Called by the timer at the end of a turn, or earlier by whoever needs answers out now. Without
// an open batch it does nothing. The flag is cleared before committing, so a callback that writes
// again opens a fresh batch.
void ServerStore::commit()
{
    if (!m_batchOpen)
        return;
    m_commitTimer.stop();
    m_batchOpen = false;
    // On failure the whole turn's writes are rolled back, and every waiting callback hears false.
    const bool committed = m_db.commit();
    if (!committed) {
        log(QStringLiteral("database failure: cannot commit: ") + m_db.lastError().text(), QStringLiteral("server"));
        m_db.rollback();
    }
    // std::exchange empties the list before any callback runs. An afterCommit() made from a
    // callback therefore lands in the fresh list or, with no batch open, runs at once.
    for (const std::function<void(bool)> &then : std::exchange(m_afterCommit, {}))
        then(committed);
}

ServerStore::~ServerStore()
{
    // Whoever waited for this turn's commit is gone already.
    m_afterCommit.clear();
    commit();
    // The cached queries go before the connection closes, and the handle is reset before
    // removeDatabase(). That way no query or QSqlDatabase copy still uses the named connection
    // when it is removed.
    m_statements.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

std::optional<Credential> ServerStore::credential(const QString &id)
{
    Statement query = prepared(QStringLiteral("SELECT salt, hash FROM identities WHERE id = ?"), {id});
    if (!query->next())
        return std::nullopt;
    return Credential{query->value(0).toByteArray(), query->value(1).toByteArray()};
}

bool ServerStore::identityExists(const QString &id)
{
    return prepared(QStringLiteral("SELECT 1 FROM identities WHERE id = ?"), {id})->next();
}

bool ServerStore::addIdentity(const QString &id, const Credential &credential, const QString &ts)
{
    Transaction transaction(*this);
    // INSERT OR IGNORE affects no row when the id exists, so a taken identifier gives false
    // without an error.
    const bool added =
        prepared(QStringLiteral("INSERT OR IGNORE INTO identities (id, salt, hash, last_seen) VALUES (?, ?, ?, ?)"),
                 {id, credential.salt, credential.hash, ts})
            ->numRowsAffected()
        == 1;
    transaction.commit();
    return added;
}

void ServerStore::touchIdentity(const QString &id, const QString &ts)
{
    Transaction transaction(*this);
    prepared(QStringLiteral("UPDATE identities SET last_seen = ? WHERE id = ?"), {ts, id});
    transaction.commit();
}

int ServerStore::forgetIdentitiesBefore(const QString &cutoff, int limit)
{
    Transaction transaction(*this);
    // The subquery's LIMIT caps each call at `limit` rows, so a large backlog goes over several
    // calls. Times compare as text, which orders ISO 8601 stamps of one format by time.
    const int forgotten = prepared(QStringLiteral("DELETE FROM identities WHERE id IN "
                                                  "(SELECT id FROM identities WHERE last_seen < ? LIMIT ?)"),
                                   {cutoff, limit})
                              ->numRowsAffected();
    transaction.commit();
    return forgotten;
}

qint64 ServerStore::sizeInBytes()
{
    const auto pragma = [this](const QString &name) {
        Statement query = prepared(QStringLiteral("PRAGMA ") + name);
        return query->next() ? query->value(0).toLongLong() : 0;
    };
    return (pragma(QStringLiteral("page_count")) - pragma(QStringLiteral("freelist_count")))
           * pragma(QStringLiteral("page_size"));
}

std::optional<QString> ServerStore::sentTime(const QString &fromId, const QString &msgId)
{
    Statement query = prepared(QStringLiteral("SELECT ts FROM sent WHERE from_id = ? AND msg_id = ?"), {fromId, msgId});
    if (!query->next())
        return std::nullopt;
    return query->value(0).toString();
}

void ServerStore::addLobbyMessage(const ChatEntry &entry)
{
    Transaction transaction(*this);
    // sent's primary key is (from_id, msg_id), so a second insert for the same message throws. The
    // Transaction is then left uncommitted, and its destructor rolls the whole operation back.
    prepared(QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
             {entry.fromId, entry.msgId, entry.ts});
    prepared(QStringLiteral("INSERT INTO lobby (msg_id, from_id, text, ts) VALUES (?, ?, ?, ?)"),
             {entry.msgId, entry.fromId, entry.text, entry.ts});
    // Keeps the newest m_historySize rows by seq. With a highest seq of 120 and a size of 100,
    // rows up to 20 go. On an empty lobby MAX is NULL and nothing is deleted.
    prepared(QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {m_historySize});
    transaction.commit();
}

QList<ChatEntry> ServerStore::lobbyHistory(qint64 maxBytes)
{
    // Walks newest first and stops at the first entry that would pass maxBytes, so it never reads
    // further back. Each entry counts its JSON size plus one. With maxBytes 100 and 40-byte
    // entries, totals run 41, 82, 123, so two are kept and returned oldest first after the
    // reverse.
    Statement query = prepared(QStringLiteral("SELECT msg_id, from_id, NULL, text, ts FROM lobby ORDER BY seq DESC"));
    QList<ChatEntry> newestFirst;
    qint64 total = 0;
    while (query->next()) {
        ChatEntry entry = entryAt(*query);
        total += qint64(dumpJsonUtf8(entry.toJson()).size()) + 1;
        if (total > maxBytes)
            break;
        newestFirst.append(std::move(entry));
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

qint64 ServerStore::addDirectMessage(const ChatEntry &entry)
{
    Transaction transaction(*this);
    // Same duplicate rule as addLobbyMessage(). bytes is the text's UTF-8 size, the figure
    // queueUsage() sums. The new row's seq is returned as its place.
    prepared(QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
             {entry.fromId, entry.msgId, entry.ts});
    const Statement insert =
        prepared(QStringLiteral("INSERT INTO queued_messages (msg_id, from_id, recipient, text, ts, bytes) "
                                "VALUES (?, ?, ?, ?, ?, ?)"),
                 {entry.msgId, entry.fromId, optionalText(entry.to), entry.text, entry.ts, entry.text.toUtf8().size()});
    const qint64 place = insert->lastInsertId().toLongLong();
    transaction.commit();
    return place;
}

QueueUsage ServerStore::queueUsage(const QString &recipient)
{
    // total() gives 0.0 rather than NULL for an empty queue, so a recipient with nothing waiting
    // reads as zero messages and zero bytes.
    Statement query =
        prepared(QStringLiteral("SELECT count(*), total(bytes) FROM queued_messages WHERE recipient = ?"), {recipient});
    if (!query->next())
        return {};
    return QueueUsage{query->value(0).toInt(), qint64(query->value(1).toDouble())};
}

int ServerStore::queuedFrom(const QString &recipient, const QString &sender)
{
    Statement query =
        prepared(QStringLiteral("SELECT count(*) FROM queued_messages WHERE recipient = ? AND from_id = ?"),
                 {recipient, sender});
    return query->next() ? query->value(0).toInt() : 0;
}

QList<QueuedMessage> ServerStore::queuedMessages(const QString &recipient, qint64 after, int limit)
{
    // Paging: passing the last place seen as `after` gives the next page.
    Statement query = prepared(QStringLiteral("SELECT msg_id, from_id, recipient, text, ts, seq FROM queued_messages "
                                              "WHERE recipient = ? AND seq > ? ORDER BY seq LIMIT ?"),
                               {recipient, after, limit});
    QList<QueuedMessage> messages;
    while (query->next())
        messages.append(QueuedMessage{query->value(5).toLongLong(), entryAt(*query)});
    return messages;
}

QList<ChatEntry> ServerStore::takeQueued(const QList<qint64> &places)
{
    // Places are sorted, so entries come back oldest first whatever order the caller gave. A place
    // no longer present, because another taker got it first, is skipped.
    QList<qint64> ordered = places;
    std::sort(ordered.begin(), ordered.end());
    Transaction transaction(*this);
    QList<ChatEntry> entries;
    for (const qint64 place : ordered) {
        Statement query = prepared(QStringLiteral("SELECT msg_id, from_id, recipient, text, ts FROM queued_messages "
                                                  "WHERE seq = ?"),
                                   {place});
        if (!query->next())
            continue;
        entries.append(entryAt(*query));
        // The cached SELECT's read is closed before the DELETE touches the same row.
        query->finish();
        prepared(QStringLiteral("DELETE FROM queued_messages WHERE seq = ?"), {place});
    }
    transaction.commit();
    return entries;
}

int ServerStore::pruneBefore(const QString &cutoff, int limit)
{
    Transaction transaction(*this);
    // Each of the three deletes has its own LIMIT, so one call can remove up to three times
    // `limit` rows. The sum tells the caller whether a backlog remains.
    const int messages = prepared(QStringLiteral("DELETE FROM queued_messages WHERE seq IN "
                                                 "(SELECT seq FROM queued_messages WHERE ts < ? LIMIT ?)"),
                                  {cutoff, limit})
                             ->numRowsAffected();
    const int sent = prepared(QStringLiteral("DELETE FROM sent WHERE (from_id, msg_id) IN "
                                             "(SELECT from_id, msg_id FROM sent WHERE ts < ? LIMIT ?)"),
                              {cutoff, limit})
                         ->numRowsAffected();
    const int receipts = prepared(QStringLiteral("DELETE FROM queued_receipts WHERE seq IN "
                                                 "(SELECT seq FROM queued_receipts WHERE ts < ? LIMIT ?)"),
                                  {cutoff, limit})
                             ->numRowsAffected();
    transaction.commit();
    return messages + sent + receipts;
}

std::pair<qint64, int> ServerStore::queueReceipt(const QString &senderId, const QString &msgId, const QString &ts,
                                                 int maxPerSender)
{
    Transaction transaction(*this);
    const qint64 place = prepared(QStringLiteral("INSERT INTO queued_receipts (sender, msg_id, ts) VALUES (?, ?, ?)"),
                                  {senderId, msgId, ts})
                             ->lastInsertId()
                             .toLongLong();
    // Deletes every receipt of this sender at or below the one at offset maxPerSender, counting
    // down from the newest. With places 1 to 4 and maxPerSender 2, the offset lands on 2, so 1 and
    // 2 go and 3 and 4 stay. With no more receipts than maxPerSender, the subquery is NULL and
    // nothing goes.
    const int dropped = prepared(QStringLiteral("DELETE FROM queued_receipts WHERE sender = ? AND seq <= "
                                                "(SELECT seq FROM queued_receipts WHERE sender = ? "
                                                "ORDER BY seq DESC LIMIT 1 OFFSET ?)"),
                                 {senderId, senderId, maxPerSender})
                            ->numRowsAffected();
    transaction.commit();
    return {place, dropped};
}

QList<QueuedReceipt> ServerStore::queuedReceipts(const QString &senderId)
{
    Statement query =
        prepared(QStringLiteral("SELECT seq, msg_id FROM queued_receipts WHERE sender = ? ORDER BY seq"), {senderId});
    QList<QueuedReceipt> receipts;
    while (query->next())
        receipts.append(QueuedReceipt{query->value(0).toLongLong(), query->value(1).toString()});
    return receipts;
}

void ServerStore::removeReceipts(const QList<qint64> &places)
{
    // An empty list opens no transaction and so starts no batch.
    if (places.isEmpty())
        return;
    Transaction transaction(*this);
    for (const qint64 place : places)
        prepared(QStringLiteral("DELETE FROM queued_receipts WHERE seq = ?"), {place});
    transaction.commit();
}

} // namespace halvern
