#include "server_store.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace halvern {

namespace {

QString nextConnectionName()
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("halvern-server-%1").arg(counter.fetchAndAddRelaxed(1));
}

[[noreturn]] void fail(const QString &what, const QSqlError &error)
{
    throw StoreError((what + QLatin1String(": ") + error.text()).toStdString());
}

QSqlQuery run(QSqlDatabase &db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery query(db);
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare statement"), query.lastError());
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query.lastError());
    return query;
}

QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::QString));
}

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

// The file holds queued private messages: only its owner may read it.
void createPrivateFile(const QString &path)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw StoreError(("cannot create folder " + info.absolutePath()).toStdString());
    if (info.exists())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StoreError(("cannot create " + path + ": " + file.errorString()).toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

class ServerStore::Transaction {
public:
    explicit Transaction(QSqlDatabase &db) : m_db(db)
    {
        if (!m_db.transaction())
            fail(QStringLiteral("cannot begin transaction"), m_db.lastError());
    }
    ~Transaction()
    {
        if (!m_done)
            m_db.rollback();
    }
    void commit()
    {
        if (!m_db.commit())
            fail(QStringLiteral("cannot commit"), m_db.lastError());
        m_done = true;
    }

private:
    QSqlDatabase &m_db;
    bool m_done = false;
};

ServerStore::ServerStore(const QString &path, int historySize)
    : m_connectionName(nextConnectionName()), m_historySize(historySize)
{
    createPrivateFile(path);
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(path);
    if (!m_db.open())
        fail(QStringLiteral("cannot open database"), m_db.lastError());
    // WAL keeps every committed message across a crash of the process without
    // an fsync per message.
    run(m_db, QStringLiteral("PRAGMA journal_mode=WAL"));
    run(m_db, QStringLiteral("PRAGMA synchronous=NORMAL"));
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS identities (id TEXT PRIMARY KEY, salt BLOB NOT NULL, "
                             "hash BLOB NOT NULL) WITHOUT ROWID"));
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS sent (from_id TEXT NOT NULL, msg_id TEXT NOT NULL, "
                             "ts TEXT NOT NULL, PRIMARY KEY (from_id, msg_id)) WITHOUT ROWID"));
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS lobby (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                             "msg_id TEXT NOT NULL, from_id TEXT NOT NULL, text TEXT NOT NULL, ts TEXT NOT NULL)"));
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS queued_messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                             "msg_id TEXT NOT NULL, from_id TEXT NOT NULL, recipient TEXT NOT NULL, "
                             "text TEXT NOT NULL, ts TEXT NOT NULL)"));
    run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS queued_messages_recipient ON queued_messages (recipient)"));
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS queued_receipts (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                             "sender TEXT NOT NULL, msg_id TEXT NOT NULL)"));
    run(m_db, QStringLiteral("CREATE INDEX IF NOT EXISTS queued_receipts_sender ON queued_receipts (sender)"));
    // A smaller --history than last time applies at once.
    Transaction transaction(m_db);
    run(m_db, QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {m_historySize});
    transaction.commit();
}

ServerStore::~ServerStore()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

std::optional<Credential> ServerStore::credential(const QString &id)
{
    QSqlQuery query = run(m_db, QStringLiteral("SELECT salt, hash FROM identities WHERE id = ?"), {id});
    if (!query.next())
        return std::nullopt;
    return Credential{query.value(0).toByteArray(), query.value(1).toByteArray()};
}

bool ServerStore::identityExists(const QString &id)
{
    return run(m_db, QStringLiteral("SELECT 1 FROM identities WHERE id = ?"), {id}).next();
}

bool ServerStore::addIdentity(const QString &id, const Credential &credential)
{
    QSqlQuery query = run(m_db, QStringLiteral("INSERT OR IGNORE INTO identities (id, salt, hash) VALUES (?, ?, ?)"),
                          {id, credential.salt, credential.hash});
    return query.numRowsAffected() == 1;
}

std::optional<QString> ServerStore::sentTime(const QString &fromId, const QString &msgId)
{
    QSqlQuery query = run(m_db, QStringLiteral("SELECT ts FROM sent WHERE from_id = ? AND msg_id = ?"), {fromId, msgId});
    if (!query.next())
        return std::nullopt;
    return query.value(0).toString();
}

void ServerStore::addLobbyMessage(const ChatEntry &entry)
{
    Transaction transaction(m_db);
    run(m_db, QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
        {entry.fromId, entry.msgId, entry.ts});
    run(m_db, QStringLiteral("INSERT INTO lobby (msg_id, from_id, text, ts) VALUES (?, ?, ?, ?)"),
        {entry.msgId, entry.fromId, entry.text, entry.ts});
    run(m_db, QStringLiteral("DELETE FROM lobby WHERE seq <= (SELECT MAX(seq) FROM lobby) - ?"), {m_historySize});
    transaction.commit();
}

QList<ChatEntry> ServerStore::lobbyHistory()
{
    QSqlQuery query = run(m_db, QStringLiteral("SELECT msg_id, from_id, NULL, text, ts FROM lobby ORDER BY seq"));
    QList<ChatEntry> entries;
    while (query.next())
        entries.append(entryAt(query));
    return entries;
}

void ServerStore::addDirectMessage(const ChatEntry &entry, bool queue)
{
    Transaction transaction(m_db);
    run(m_db, QStringLiteral("INSERT INTO sent (from_id, msg_id, ts) VALUES (?, ?, ?)"),
        {entry.fromId, entry.msgId, entry.ts});
    if (queue)
        run(m_db,
            QStringLiteral("INSERT INTO queued_messages (msg_id, from_id, recipient, text, ts) VALUES (?, ?, ?, ?, ?)"),
            {entry.msgId, entry.fromId, optionalText(entry.to), entry.text, entry.ts});
    transaction.commit();
}

QList<ChatEntry> ServerStore::takeQueuedMessages(const QString &recipient)
{
    Transaction transaction(m_db);
    QSqlQuery query = run(m_db,
                          QStringLiteral("SELECT msg_id, from_id, recipient, text, ts FROM queued_messages "
                                         "WHERE recipient = ? ORDER BY seq"),
                          {recipient});
    QList<ChatEntry> entries;
    while (query.next())
        entries.append(entryAt(query));
    query.finish();
    run(m_db, QStringLiteral("DELETE FROM queued_messages WHERE recipient = ?"), {recipient});
    transaction.commit();
    return entries;
}

void ServerStore::queueReceipt(const QString &senderId, const QString &msgId)
{
    run(m_db, QStringLiteral("INSERT INTO queued_receipts (sender, msg_id) VALUES (?, ?)"), {senderId, msgId});
}

QStringList ServerStore::takeQueuedReceipts(const QString &senderId)
{
    Transaction transaction(m_db);
    QSqlQuery query =
        run(m_db, QStringLiteral("SELECT msg_id FROM queued_receipts WHERE sender = ? ORDER BY seq"), {senderId});
    QStringList ids;
    while (query.next())
        ids.append(query.value(0).toString());
    query.finish();
    run(m_db, QStringLiteral("DELETE FROM queued_receipts WHERE sender = ?"), {senderId});
    transaction.commit();
    return ids;
}

} // namespace halvern
