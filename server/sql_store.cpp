/*
 * Keeps the server's identities, lobby history, sent message ids, queued direct messages and
 * queued receipts in a database reached through Qt SQL. Writes are grouped per event-loop turn:
 * the first Transaction of a turn begins one database transaction and arms a zero-interval timer
 * that commits it once control returns to the event loop, while each operation works inside its
 * own savepoint and is undone alone if it throws. Statements are prepared once and cached by their
 * SQL text. A failure on a lost connection marks the store for reopening, which happens only
 * between turns. Callers that must know a write is durable register through afterCommit.
 */
#include "sql_store.h"

#include "core/json.h"
#include "core/log.h"

#include <QAtomicInteger>
#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace halvern {

namespace {

// Each store needs its own QSqlDatabase connection name, since addDatabase with a name already in
// use replaces that connection; the atomic counter gives distinct numbers even across threads.
QString nextConnectionName()
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("halvern-server-%1").arg(counter.fetchAndAddRelaxed(1));
}

// An absent value binds as a null of string type, so the column receives NULL.
QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::QString));
}

// No identifier issued holds U+0000, and PostgreSQL's text cannot: asking
// for one would fail there instead of finding nothing.
bool canBeIdentifier(const QString &id)
{
    return !id.contains(QChar(0));
}

// Reads columns in the order msg_id, from_id, recipient, text, ts; every query passed here selects
// them so, and the lobby queries select NULL as the recipient, leaving `to` unset.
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

} // namespace

// A single-shot timer with interval 0 fires on the next pass of the event loop, so all writes of
// one turn share one transaction.
SqlStore::SqlStore(const QString &driver, int historySize, bool cachesControl)
    : m_connectionName(nextConnectionName()),
      m_db(QSqlDatabase::addDatabase(driver, m_connectionName)),
      m_historySize(historySize),
      m_cachesControl(cachesControl)
{
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(0);
    QObject::connect(&m_commitTimer, &QTimer::timeout, [this] { commit(); });
}

SqlStore::~SqlStore()
{
    // Whoever waited for this turn's commit is gone already.
    m_afterCommit.clear();
    commit();
    // Cached queries and this handle are dropped before removeDatabase, because Qt treats a
    // connection still referenced as in use.
    m_statements.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// Every store failure surfaces as a StoreError whose text is "what: error"; this never returns.
void SqlStore::fail(const QString &what, const QString &error)
{
    throw StoreError((what + QLatin1String(": ") + error).toStdString());
}

void SqlStore::open()
{
    if (!m_db.open())
        fail(QStringLiteral("cannot open database"), m_db.lastError().text());
}

void SqlStore::noteFailure()
{
    if (connectionLost())
        m_reopen = true;
}

// With no values the SQL runs directly; otherwise it is prepared and bound by position. The query
// is made fresh each time, not cached.
QSqlQuery SqlStore::run(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (values.isEmpty()) {
        if (!query.exec(sql))
            fail(QStringLiteral("statement failed"), query.lastError().text());
        return query;
    }
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare statement"), query.lastError().text());
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query.lastError().text());
    return query;
}

// Reopening waits while a transaction is open, since closing the connection would drop the writes
// already made in it.
void SqlStore::reopenIfLost()
{
    if (!m_reopen || m_batchOpen)
        return;
    // The connection went with the server; its statements went with it.
    m_statements.clear();
    m_db.close();
    open();
    m_reopen = false;
    log(QStringLiteral("database connection opened again"), QStringLiteral("server"));
}

// Errors are kept in m_failure and signalled by nullptr rather than thrown, so prepared() can
// retry. A statement that fails to prepare leaves the cache and is prepared anew next time. The
// cached QSqlQuery is reused, so a later call with the same SQL rebinds the query a caller may
// still be reading.
QSqlQuery *SqlStore::execute(const QString &sql, const QVariantList &values)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        it = m_statements.try_emplace(sql, m_db).first;
        it->second.setForwardOnly(true);
        if (!it->second.prepare(sql)) {
            m_failure = QStringLiteral("cannot prepare statement: ") + it->second.lastError().text();
            m_statements.erase(it);
            noteFailure();
            return nullptr;
        }
    }
    QSqlQuery &query = it->second;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec()) {
        m_failure = QStringLiteral("statement failed: ") + query.lastError().text();
        noteFailure();
        return nullptr;
    }
    return &query;
}

// Example: the server drops the connection between turns; execute fails, noteFailure sets
// m_reopen, no batch is open, so the connection is reopened and the statement runs a second time;
// a further failure throws.
SqlStore::Statement SqlStore::prepared(const QString &sql, const QVariantList &values)
{
    reopenIfLost();
    QSqlQuery *query = execute(sql, values);
    // Between turns a connection found lost is opened again and the statement
    // tried once more: only a turn open when the database went away fails.
    if (!query && m_reopen && !m_batchOpen) {
        reopenIfLost();
        query = execute(sql, values);
    }
    if (!query)
        throw StoreError(m_failure.toStdString());
    return Statement(*query);
}

// Savepoint commands go through the statement cache, with its retry, only when m_cachesControl is
// set; otherwise each runs as a fresh query and a failure is noted and thrown.
void SqlStore::control(const QString &sql)
{
    if (m_cachesControl) {
        prepared(sql);
        return;
    }
    QSqlQuery query(m_db);
    if (!query.exec(sql)) {
        noteFailure();
        fail(QStringLiteral("statement failed"), query.lastError().text());
    }
}

// Only the first Transaction of a turn begins the database transaction, retrying once after a
// reopen if beginning failed on a lost connection, and starts the commit timer; every Transaction
// sets the savepoint.
SqlStore::Transaction::Transaction(SqlStore &store) : m_store(store)
{
    if (!store.m_batchOpen) {
        store.reopenIfLost();
        bool begun = store.m_db.transaction();
        if (!begun) {
            store.noteFailure();
            if (store.m_reopen) {
                store.reopenIfLost();
                begun = store.m_db.transaction();
            }
        }
        if (!begun)
            fail(QStringLiteral("cannot begin transaction"), store.m_db.lastError().text());
        store.m_batchOpen = true;
        store.m_commitTimer.start();
    }
    m_store.control(QStringLiteral("SAVEPOINT operation"));
}

// Without commit(), rolls back to the savepoint and releases it, undoing this operation's writes
// but keeping earlier ones of the turn; results are ignored because this runs while a throw
// unwinds.
SqlStore::Transaction::~Transaction()
{
    if (m_done)
        return;
    QSqlQuery query(m_store.m_db);
    query.exec(QStringLiteral("ROLLBACK TO operation"));
    query.exec(QStringLiteral("RELEASE operation"));
}

// Releasing the savepoint keeps the writes within the turn's transaction; they reach the database
// only when SqlStore::commit runs.
void SqlStore::Transaction::commit()
{
    m_store.control(QStringLiteral("RELEASE operation"));
    m_done = true;
}

// Uses its own transaction, committed or rolled back at once instead of at the end of the turn; a
// throw from `steps` rolls back and passes on.
void SqlStore::atomically(const std::function<void()> &steps)
{
    if (!m_db.transaction())
        fail(QStringLiteral("cannot begin transaction"), m_db.lastError().text());
    try {
        steps();
    } catch (...) {
        m_db.rollback();
        throw;
    }
    if (!m_db.commit())
        fail(QStringLiteral("cannot commit"), m_db.lastError().text());
}

// With no turn open nothing is pending, so `then` runs at once with true.
void SqlStore::afterCommit(std::function<void(bool)> then)
{
    if (m_batchOpen)
        m_afterCommit.push_back(std::move(then));
    else
        then(true);
}

// Limits each turn's transaction to one recipient's queue. Example: the turn holds "alice"; a
// message for "bob" commits the turn first, while another for "alice" joins it. A nullopt
// recipient stores an empty string, which ends the turn at the next queue operation.
void SqlStore::enterQueue(const std::optional<QString> &recipient)
{
    if (!oneQueuePerTurn())
        return;
    if (m_batchOpen && m_queueHeld && (!recipient || *m_queueHeld != *recipient || m_queueHeld->isEmpty()))
        commit();
    m_queueHeld = recipient.value_or(QString());
}

// State is reset before the database commit, so a Transaction begun by a callback starts a new
// turn; std::exchange moves callbacks added meanwhile to that turn. On failure the turn is rolled
// back and each callback receives false.
void SqlStore::commit()
{
    if (!m_batchOpen)
        return;
    m_commitTimer.stop();
    m_batchOpen = false;
    m_queueHeld.reset();
    const bool committed = m_db.commit();
    if (!committed) {
        log(QStringLiteral("database failure: cannot commit: ") + m_db.lastError().text(), QStringLiteral("server"));
        m_db.rollback();
        noteFailure();
    }
    for (const std::function<void(bool)> &then : std::exchange(m_afterCommit, {}))
        then(committed);
}

std::optional<Credential> SqlStore::credential(const QString &id)
{
    // An id with U+0000 is reported as unknown without a query.
    if (!canBeIdentifier(id))
        return std::nullopt;
    Statement query = prepared(QStringLiteral("SELECT salt, hash FROM identities WHERE id = ?"), {id});
    if (!query->next())
        return std::nullopt;
    return Credential{query->value(0).toByteArray(), query->value(1).toByteArray()};
}

bool SqlStore::identityExists(const QString &id)
{
    if (!canBeIdentifier(id))
        return false;
    return prepared(QStringLiteral("SELECT 1 FROM identities WHERE id = ?"), {id})->next();
}

bool SqlStore::addIdentity(const QString &id, const Credential &credential, const QString &ts)
{
    Transaction transaction(*this);
    // ON CONFLICT DO NOTHING turns an existing id into 0 affected rows, so a taken id returns
    // false instead of throwing.
    const bool added = prepared(QStringLiteral("INSERT INTO identities (id, salt, hash, last_seen) VALUES (?, ?, ?, ?) "
                                               "ON CONFLICT DO NOTHING"),
                                {id, credential.salt, credential.hash, ts})
                           ->numRowsAffected()
                       == 1;
    transaction.commit();
    return added;
}

void SqlStore::touchIdentity(const QString &id, const QString &ts)
{
    Transaction transaction(*this);
    prepared(QStringLiteral("UPDATE identities SET last_seen = ? WHERE id = ?"), {ts, id});
    transaction.commit();
}

int SqlStore::forgetIdentitiesBefore(const QString &cutoff, int limit)
{
    Transaction transaction(*this);
    // The LIMIT sits in a subquery because PostgreSQL's DELETE takes none; each call removes at
    // most `limit` rows.
    const int forgotten = prepared(QStringLiteral("DELETE FROM identities WHERE id IN "
                                                  "(SELECT id FROM identities WHERE last_seen < ? LIMIT ?)"),
                                   {cutoff, limit})
                              ->numRowsAffected();
    transaction.commit();
    return forgotten;
}

std::optional<QString> SqlStore::sentTime(const QString &fromId, const QString &msgId)
{
    Statement query = prepared(QStringLiteral("SELECT ts FROM sent WHERE from_id = ? AND msg_id = ?"), {fromId, msgId});
    if (!query->next())
        return std::nullopt;
    return query->value(0).toString();
}

QString SqlStore::lobbyTrimStatement() const
{
    // Keeps the rows within `?` of the highest seq: with max seq 120 and a size of 100, seq 1 to
    // 20 go and 21 to 120 stay.
    return QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?");
}

void SqlStore::addLobbyMessage(const ChatEntry &entry)
{
    Transaction transaction(*this);
    prepared(QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
             {entry.fromId, entry.msgId, entry.ts});
    prepared(QStringLiteral("INSERT INTO lobby (msg_id, from_id, text, ts) VALUES (?, ?, ?, ?)"),
             {entry.msgId, entry.fromId, entry.text, entry.ts});
    prepared(lobbyTrimStatement(), {m_historySize});
    transaction.commit();
}

// Walks newest first, counting each entry's JSON size plus one byte, stops at the first entry over
// budget, then reverses to oldest first. Example: budget 250 and entries of 99 bytes: totals 100,
// 200, then 300, so two are returned; a budget below the newest entry's size gives an empty list.
QList<ChatEntry> SqlStore::lobbyHistory(qint64 maxBytes)
{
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

std::optional<ChatEntry> SqlStore::lobbyMessage(const QString &fromId, const QString &msgId)
{
    Statement query =
        prepared(QStringLiteral("SELECT msg_id, from_id, NULL, text, ts FROM lobby WHERE from_id = ? AND msg_id = ?"),
                 {fromId, msgId});
    if (!query->next())
        return std::nullopt;
    return entryAt(*query);
}

// Queue totals are checked first, and the per-sender count only when they pass. Example:
// maxMessages 100 with 100 queued gives queueFull. Bytes are UTF-8, so "é" counts 2. A refusal
// still commits the savepoint, which holds only reads.
std::variant<qint64, QueueRefusal> SqlStore::addDirectMessage(const ChatEntry &entry, const QueueLimits &limits)
{
    const QString recipient = entry.to.value_or(QString());
    const qint64 bytes = entry.text.toUtf8().size();
    enterQueue(recipient);
    Transaction transaction(*this);
    const QueueUsage usage = lockQueueUsage(recipient);
    std::optional<QueueRefusal> refusal;
    if (usage.count >= limits.maxMessages || usage.bytes + bytes > limits.maxBytes) {
        refusal = QueueRefusal::queueFull;
    } else {
        Statement fromSender =
            prepared(QStringLiteral("SELECT count(*) FROM queued_messages WHERE recipient = ? AND from_id = ?"),
                     {recipient, entry.fromId});
        if (fromSender->next() && fromSender->value(0).toInt() >= limits.maxPerSender)
            refusal = QueueRefusal::senderShareFull;
    }
    if (refusal) {
        transaction.commit();
        return *refusal;
    }
    prepared(QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
             {entry.fromId, entry.msgId, entry.ts});
    qint64 place = 0;
    {
        // The RETURNING seq value is the message's place, later used by takeQueued.
        Statement insert = prepared(QStringLiteral("INSERT INTO queued_messages (msg_id, from_id, recipient, text, ts, "
                                                   "bytes) VALUES (?, ?, ?, ?, ?, ?) RETURNING seq"),
                                    {entry.msgId, entry.fromId, optionalText(entry.to), entry.text, entry.ts, bytes});
        if (!insert->next())
            fail(QStringLiteral("statement failed"), QStringLiteral("no place given to a queued message"));
        place = insert->value(0).toLongLong();
    }
    transaction.commit();
    return place;
}

QList<QueuedMessage> SqlStore::queuedMessages(const QString &recipient, qint64 after, int limit)
{
    // Pages by place: `after` is the last seq already seen, and at most `limit` messages follow in
    // seq order.
    Statement query = prepared(QStringLiteral("SELECT msg_id, from_id, recipient, text, ts, seq FROM queued_messages "
                                              "WHERE recipient = ? AND seq > ? ORDER BY seq LIMIT ?"),
                               {recipient, after, limit});
    QList<QueuedMessage> messages;
    while (query->next())
        messages.append(QueuedMessage{query->value(5).toLongLong(), entryAt(*query)});
    return messages;
}

QList<ChatEntry> SqlStore::takeQueued(const QList<qint64> &places)
{
    // Places may belong to several recipients, so the queue is entered with no recipient; a place
    // already gone is skipped, leaving the result shorter than `places`.
    QList<qint64> ordered = places;
    std::sort(ordered.begin(), ordered.end());
    enterQueue(std::nullopt);
    Transaction transaction(*this);
    QList<ChatEntry> entries;
    for (const qint64 place : ordered) {
        Statement query = prepared(QStringLiteral("DELETE FROM queued_messages WHERE seq = ? "
                                                  "RETURNING msg_id, from_id, recipient, text, ts"),
                                   {place});
        if (query->next())
            entries.append(entryAt(*query));
    }
    transaction.commit();
    return entries;
}

int SqlStore::pruneBefore(const QString &cutoff, int limit)
{
    enterQueue(std::nullopt);
    Transaction transaction(*this);
    // Each table loses up to `limit` rows, so one call removes at most three times `limit` and
    // returns the sum.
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

std::pair<qint64, int> SqlStore::queueReceipt(const QString &senderId, const QString &msgId, const QString &ts,
                                              int maxPerSender)
{
    Transaction transaction(*this);
    qint64 place = 0;
    {
        Statement insert =
            prepared(QStringLiteral("INSERT INTO queued_receipts (sender, msg_id, ts) VALUES (?, ?, ?) RETURNING seq"),
                     {senderId, msgId, ts});
        if (!insert->next())
            fail(QStringLiteral("statement failed"), QStringLiteral("no place given to a receipt"));
        place = insert->value(0).toLongLong();
    }
    // Keeps the newest maxPerSender receipts of the sender: OFFSET picks the seq just below them,
    // which goes with every older one. Example: 3 and seqs 1 to 5 give 5,4,3,2,1, offset 3 selects
    // 2, so 1 and 2 go and 2 is returned. With fewer rows the subquery gives NULL and nothing
    // goes; with 0 the new receipt goes too.
    const int dropped = prepared(QStringLiteral("DELETE FROM queued_receipts WHERE sender = ? AND seq <= "
                                                "(SELECT seq FROM queued_receipts WHERE sender = ? "
                                                "ORDER BY seq DESC LIMIT 1 OFFSET ?)"),
                                 {senderId, senderId, maxPerSender})
                            ->numRowsAffected();
    transaction.commit();
    return {place, dropped};
}

QList<QueuedReceipt> SqlStore::queuedReceipts(const QString &senderId)
{
    Statement query =
        prepared(QStringLiteral("SELECT seq, msg_id FROM queued_receipts WHERE sender = ? ORDER BY seq"), {senderId});
    QList<QueuedReceipt> receipts;
    while (query->next())
        receipts.append(QueuedReceipt{query->value(0).toLongLong(), query->value(1).toString()});
    return receipts;
}

void SqlStore::removeReceipts(const QList<qint64> &places)
{
    // An empty list returns before a Transaction, so it starts no turn.
    if (places.isEmpty())
        return;
    Transaction transaction(*this);
    for (const qint64 place : places)
        prepared(QStringLiteral("DELETE FROM queued_receipts WHERE seq = ?"), {place});
    transaction.commit();
}

} // namespace halvern
