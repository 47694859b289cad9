/*
 * Starts a server with tight storage limits, either in-process (TestServer) or as a child process
 * (ServerProcess), and drives it through TestClient connections to check what it refuses, forgets
 * or keeps. Some cases edit the SQLite file directly with Qt SQL between server runs, then restart
 * so the server reads the changed file. The migration case builds an old-schema file by hand and
 * opens it with SqliteStore directly. The disk case caps the size of files the child process may
 * write, so that a write fails partway through a run.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/time.h"
#include "raw_client.h"
#include "server_harness.h"
#include "server_process.h"
#include "sqlite_store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Runs `sql` on the database file beside the server, as an administrator would.
bool runOn(const QString &path, const QString &sql)
{
    // A named connection keeps this apart from any default connection; removeDatabase runs only
    // after the scope has destroyed db, since Qt warns when a connection is removed while a handle
    // to it still exists.
    const QString connection = QStringLiteral("beside the server");
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        // The && short-circuits, so the statement is never executed when the file fails to open.
        done = db.open() && QSqlQuery(db).exec(sql);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return done;
}

QString daysAgo(int days)
{
    // Microseconds in a day: 86,400 s × 1,000,000; days is promoted to qint64, so daysAgo(366)
    // subtracts 31,622,400,000,000 without overflow.
    constexpr qint64 day = 86'400'000'000;
    return formatIso8601(UtcTime{UtcTime::now().microsSinceEpoch - days * day});
}

} // namespace

// What the server keeps on disk: its share per sender, its size, its
// identities, its schema and a full disk.
class ServerStorageTest : public QObject {
    Q_OBJECT

private slots:
    void capsEachSendersShareOfAQueue()
    {
        ServerSettings settings = testSettings();
        // With a share of 2, Mallory's third message (s3) is the one refused.
        settings.maxQueuedPerSender = 2;
        TestServer server(settings);
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        TestClient mallory(server.url()), alice(server.url());
        QVERIFY(mallory.signIn().is_object());
        QVERIFY(alice.signIn().is_object());
        QVERIFY(mallory.drain());
        // All three are sent before any reply is read; the replies then arrive in order as two
        // acks and one refusal.
        for (const char *msgId : {"s1", "s2", "s3"})
            mallory.send(chatSend(msgId, toUtf8(bobId), "stuffing"));
        const Json first = mallory.next();
        QVERIFY2(typeName(first) == "chat_ack", first.dump().c_str());
        QCOMPARE(typeName(mallory.next()), "chat_ack");
        QCOMPARE(mallory.next()["code"], Json("queue_full"));
        // Others still reach Bob.
        alice.send(chatSend("a1", toUtf8(bobId), "hello"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
    }

    void refusesQueuedMessagesOverDatabaseSize()
    {
        ServerSettings settings = testSettings();
        // 256 × 1024 = 262144, the figure the log line below must contain.
        settings.maxDatabaseBytes = 256 * 1024;
        TestServer server(settings);
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        TestClient alice(server.url()), carol(server.url());
        QVERIFY(alice.signIn().is_object());
        QVERIFY(carol.signIn().is_object());
        QVERIFY(alice.drain());
        LogCapture logs;
        // At 4000 bytes each, 200 messages would be about 800 KB, well past 256 KiB, so the loop
        // is expected to break on a refusal before it ends.
        const QString text(4000, QLatin1Char('q'));
        Json answer;
        int queued = 0;
        for (; queued < 200; ++queued) {
            alice.send(chatSend("q" + QString::number(queued), toUtf8(bobId), text));
            answer = alice.next();
            if (typeName(answer) != "chat_ack")
                break;
        }
        QCOMPARE(answer["code"], Json("queue_full"));
        // queued counts the acks before the refusal, so some messages were stored before the size
        // cap was reached.
        QVERIFY(queued > 10);
        QVERIFY(anyLineContains(logs, "refused, database over 262144 bytes"));
        // Online delivery and the lobby go on.
        alice.send(chatSend("live", toUtf8(carol.id()), "still here?"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(carol.next()["msg_id"], Json("live"));
        QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "live"}}));
        alice.send(chatSend("lobby", nullptr, "hello all"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
    }

    void forgetsIdentitiesNotSeenForLong()
    {
        ServerSettings settings = testSettings();
        settings.identityDays = 365;
        TestServer server(settings);
        const Account old = offlineAccount(server.url());
        const Account recent = offlineAccount(server.url());
        // Only old's last_seen is moved to 366 days ago, one day past identityDays; recent keeps
        // its own.
        QVERIFY(
            runOn(server.settings().dbPath,
                  QStringLiteral("UPDATE identities SET last_seen = '%1' WHERE id = '%2'").arg(daysAgo(366), old.id)));
        // After the restart, old's credentials are answered with a new id and secret, while recent
        // still signs in as itself.
        server.restart();
        TestClient oldAgain(server.url());
        const Json welcome = oldAgain.signIn(toUtf8(old.id), toUtf8(old.secret));
        QVERIFY(stringOf(welcome["id"]) != old.id);
        QVERIFY(welcome["secret"].is_string());
        TestClient recentAgain(server.url());
        QCOMPARE(stringOf(recentAgain.signIn(toUtf8(recent.id), toUtf8(recent.secret))["id"]), recent.id);
    }

    void migratesWholeOrNotAtAll()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("server.sqlite"));
        const QString connection = QStringLiteral("earlier version");
        {
            // A file of an earlier version, without the size of each queued
            // message, where measuring them fails.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("CREATE TABLE queued_messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, msg_id TEXT NOT "
                               "NULL, from_id TEXT NOT NULL, recipient TEXT NOT NULL, text TEXT NOT NULL, ts TEXT NOT "
                               "NULL)"));
            QVERIFY(query.exec("INSERT INTO queued_messages (msg_id, from_id, recipient, text, ts) "
                               "VALUES ('m1', 'ALICE1', 'BOB123', 'twelve bytes', '2026-01-01T00:00:00Z')"));
            // The trigger aborts every UPDATE, so any migration step that fills in message sizes
            // fails, and the store must leave the file unchanged.
            QVERIFY(query.exec("CREATE TRIGGER refuse BEFORE UPDATE ON queued_messages "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        }
        QVERIFY_THROWS_EXCEPTION(StoreError, SqliteStore(path, 5));
        {
            // The connection opened in the block above is looked up again by name, so the trigger
            // can be dropped on the same file.
            QSqlDatabase db = QSqlDatabase::database(connection);
            QSqlQuery query(db);
            QVERIFY(query.exec("DROP TRIGGER refuse"));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        SqliteStore store(path, 5);
        // "twelve bytes" is 12 bytes of UTF-8, so a usage of 12 shows the second open measured the
        // old row.
        QCOMPARE(store.queueUsage(QStringLiteral("BOB123")).bytes, qint64(12));
    }

    void keepsServingWhenTheDiskIsFull()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("server.sqlite"));
        // Every rate and queue limit is set very high, so the file size limit is the one that
        // stops the queueing loop.
        ServerProcess server(QStringLiteral(HALVERN_SERVER_BINARY),
                             {"--db", path, "--rate", "100000", "--burst", "100000", "--queue-messages", "100000",
                              "--queue-kib", "1000000", "--queue-per-sender", "100000"});
        // A 1 MiB cap leaves room for roughly 250 messages of 4000 bytes before writes fail.
        server.setFileSizeLimit(1024 * 1024);
        server.start();
        // Waits up to 30 s until the server reports a URL or the process has exited.
        QVERIFY(waitUntil([&] { return !server.url().isEmpty() || !server.isRunning(); }, 30000));
        const QUrl url = server.url();
        const Account carol = offlineAccount(url);
        const Account erin = offlineAccount(url);
        TestClient alice(url), bob(url);
        QVERIFY(alice.signIn().is_object());
        QVERIFY(bob.signIn().is_object());
        QVERIFY(alice.drain());
        // Messages for Carol, who is away, until the file cannot grow.
        const QString text(4000, QLatin1Char('d'));
        QStringList acknowledged;
        Json answer;
        for (int i = 0; i < 2000; ++i) {
            alice.send(chatSend("d" + QString::number(i), toUtf8(carol.id), text));
            answer = alice.next();
            if (typeName(answer) != "chat_ack")
                break;
            acknowledged.append(stringOf(answer["msg_id"]));
        }
        // The refusal is server_error, not queue_full, because a failed write ends the loop rather
        // than a queue limit.
        QCOMPARE(answer["code"], Json("server_error"));
        QVERIFY(!acknowledged.isEmpty());
        QVERIFY(server.isRunning());
        // Calls and sign-ins of known identities need no room on the disk.
        alice.send(Json{{"type", "call"}, {"to_id", toUtf8(bob.id())}});
        QCOMPARE(typeName(bob.next()), "incoming");
        TestClient erinAgain(url);
        QCOMPARE(stringOf(erinAgain.signIn(toUtf8(erin.id), toUtf8(erin.secret))["id"]), erin.id);
        // The process is killed without a clean shutdown, then started again on the same file with
        // the size limit set to 0.
        server.kill();

        // Nothing acknowledged was lost.
        server.setFileSizeLimit(0);
        server.start();
        QVERIFY(waitUntil([&] { return !server.url().isEmpty() || !server.isRunning(); }, 30000));
        TestClient back(server.url());
        QCOMPARE(stringOf(back.signIn(toUtf8(carol.id), toUtf8(carol.secret))["id"]), carol.id);
        QStringList received;
        // The first read uses next()'s default wait and later ones wait 3000 ms; a null result
        // ends the loop.
        for (Json message = back.next(); !message.is_null(); message = back.next(3000)) {
            if (typeName(message) == "chat")
                received.append(stringOf(message["msg_id"]));
        }
        // Each acknowledged id must arrive; messages that were never acknowledged may or may not.
        for (const QString &msgId : acknowledged)
            QVERIFY2(received.contains(msgId), qPrintable(msgId));
    }
};

QTEST_GUILESS_MAIN(ServerStorageTest)
#include "tst_server_storage.moc"
