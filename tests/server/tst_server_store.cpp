#include "core/json.h"
#include "core/time.h"
#include "postgres_store.h"
#include "server_harness.h"
#include "sqlite_store.h"
#include "test_postgres.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

const QString sqlite = QStringLiteral("sqlite");
const QString postgresql = QStringLiteral("postgresql");

QString daysAgo(int days)
{
    constexpr qint64 day = 86'400'000'000;
    return formatIso8601(UtcTime{UtcTime::now().microsSinceEpoch - days * day});
}

ChatEntry direct(const QString &msgId, const QString &from, const QString &to, const QString &text = "hello",
                 const QString &ts = formatIso8601(UtcTime::now()))
{
    return ChatEntry{msgId, from, to, text, ts};
}

ChatEntry lobby(const QString &msgId, const QString &from, const QString &text)
{
    return ChatEntry{msgId, from, std::nullopt, text, formatIso8601(UtcTime::now())};
}

QStringList idsOf(const QList<ChatEntry> &entries)
{
    QStringList ids;
    for (const ChatEntry &entry : entries)
        ids.append(entry.msgId);
    return ids;
}

QStringList idsOf(const QList<QueuedMessage> &messages)
{
    QStringList ids;
    for (const QueuedMessage &message : messages)
        ids.append(message.entry.msgId);
    return ids;
}

qint64 placeOf(const std::variant<qint64, QueueRefusal> &queued)
{
    return std::holds_alternative<qint64>(queued) ? std::get<qint64>(queued) : -1;
}

const QueueLimits roomy{1000, 1 << 20, 100};

// How a second node's work went while the first held its turn open.
struct SecondNode {
    bool doneWhileHeld = false; // within the time given, before the turn ended
    bool done = false;          // at all, once it had
};

// Runs `work` on a second node sharing the database at `place`, on a thread
// of its own, while the caller's turn stays open for up to `withinMs`; then
// `endTurn` ends that turn.
SecondNode whileTurnIsOpen(const QString &place, int historySize, int withinMs,
                           const std::function<void(PostgresStore &)> &work, const std::function<void()> &endTurn)
{
    std::unique_ptr<QThread> second(QThread::create([&] {
        PostgresStore node(place, historySize);
        work(node);
    }));
    second->start();
    SecondNode result;
    result.doneWhileHeld = second->wait(withinMs);
    endTurn();
    result.done = second->wait(10000);
    return result;
}

} // namespace

// What halvern-server keeps, the same in the SQLite file and in PostgreSQL:
// every case runs against both. PostgreSQL runs as the test's own server.
class ServerStoreTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestPostgres> m_postgres;
    int m_files = 0;

    void addBackends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << sqlite;
        QTest::newRow("postgresql") << postgresql;
    }

    // Where a new, empty store of the row's kind goes: a file or a database.
    QString freshPlace()
    {
        QFETCH(QString, backend);
        if (backend == sqlite)
            return m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(++m_files));
        return m_postgres->newDatabase();
    }

    std::unique_ptr<ServerStore> open(const QString &place, int historySize = 1000)
    {
        QFETCH(QString, backend);
        if (backend == sqlite)
            return std::make_unique<SqliteStore>(place, historySize);
        return std::make_unique<PostgresStore>(place, historySize);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        if (!TestPostgres::binaries().isEmpty()) {
            m_postgres = std::make_unique<TestPostgres>();
            QVERIFY2(m_postgres->problem().isEmpty(), qPrintable(m_postgres->problem()));
        }
    }

    void init()
    {
        if (QTest::currentDataTag() == postgresql && !m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
    }

    void cleanupTestCase() { m_postgres.reset(); }

    void keepsIdentities_data() { addBackends(); }
    void keepsIdentities()
    {
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> store = open(place);
        // Salts and hashes are bytes, zeros and all.
        const Credential alice{QByteArray("\x00\xff\x01'\\", 5), QByteArray("\x7f\x00\x80", 3)};
        QVERIFY(store->addIdentity("ALICE1", alice, daysAgo(10)));
        QVERIFY(!store->addIdentity("ALICE1", Credential{"other", "other"}, daysAgo(0)));
        QVERIFY(store->addIdentity("BOB123", Credential{"s", "h"}, daysAgo(10)));
        QVERIFY(store->addIdentity("CAROL1", Credential{"s", "h"}, daysAgo(10)));
        QVERIFY(store->addIdentity("DAVE12", Credential{"s", "h"}, daysAgo(0)));
        store->touchIdentity("BOB123", daysAgo(0));
        store->commit();
        const std::optional<Credential> kept = store->credential("ALICE1");
        QVERIFY(kept);
        QCOMPARE(kept->salt, alice.salt);
        QCOMPARE(kept->hash, alice.hash);
        QVERIFY(!store->credential("alice1"));
        QVERIFY(!store->identityExists("alice1"));
        // What a client may send as an identifier, whatever the database.
        QVERIFY(!store->identityExists(QStringLiteral("ALICE1") + QChar(0)));
        QVERIFY(!store->credential(QStringLiteral("ALICE1") + QChar(0) + QStringLiteral("x")));

        // Forgotten a slice at a time: Alice and Carol were not seen for long.
        QCOMPARE(store->forgetIdentitiesBefore(daysAgo(5), 1), 1);
        QCOMPARE(store->forgetIdentitiesBefore(daysAgo(5), 10), 1);
        QCOMPARE(store->forgetIdentitiesBefore(daysAgo(5), 10), 0);
        store.reset();
        store = open(place);
        QVERIFY(!store->identityExists("ALICE1"));
        QVERIFY(!store->identityExists("CAROL1"));
        QVERIFY(store->identityExists("BOB123"));
        QVERIFY(store->identityExists("DAVE12"));
    }

    void keepsTheNewestLobbyHistory_data() { addBackends(); }
    void keepsTheNewestLobbyHistory()
    {
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> store = open(place, 3);
        const QStringList texts{"first", "it's", "back\\slash $1 ?", "emoji \U0001F600 and \"quotes\"", "last"};
        for (int i = 0; i < texts.size(); ++i)
            store->addLobbyMessage(lobby(QStringLiteral("l%1").arg(i), "ALICE1", texts[i]));
        store->commit();
        const QList<ChatEntry> history = store->lobbyHistory(1 << 20);
        QCOMPARE(idsOf(history), (QStringList{"l2", "l3", "l4"}));
        for (int i = 0; i < history.size(); ++i) {
            QCOMPARE(history[i].text, texts[i + 2]);
            QCOMPARE(history[i].fromId, QStringLiteral("ALICE1"));
            QVERIFY(!history[i].to);
        }
        QVERIFY(store->sentTime("ALICE1", "l0"));
        QCOMPARE(*store->sentTime("ALICE1", "l4"), history.last().ts);
        QVERIFY(!store->sentTime("BOB123", "l4"));
        // Read newest first, as far back as the bytes allow.
        const qint64 newestTwo =
            qint64(dumpJsonUtf8(history[1].toJson()).size() + dumpJsonUtf8(history[2].toJson()).size()) + 2;
        QCOMPARE(idsOf(store->lobbyHistory(newestTwo)), (QStringList{"l3", "l4"}));
        QCOMPARE(idsOf(store->lobbyHistory(newestTwo - 1)), QStringList{"l4"});
        // A smaller history than last time applies at once.
        store.reset();
        store = open(place, 1);
        QCOMPARE(idsOf(store->lobbyHistory(1 << 20)), QStringList{"l4"});
    }

    void queuesDirectMessagesUntilTaken_data() { addBackends(); }
    void queuesDirectMessagesUntilTaken()
    {
        std::unique_ptr<ServerStore> store = open(freshPlace());
        QList<qint64> places;
        for (int i = 0; i < 5; ++i) {
            const QString from = i % 2 ? "CAROL1" : "ALICE1";
            places.append(
                placeOf(store->addDirectMessage(direct(QStringLiteral("m%1").arg(i), from, "BOB123", "12345"), roomy)));
            QVERIFY(places.last() > 0);
        }
        QVERIFY(placeOf(store->addDirectMessage(direct("other", "ALICE1", "DAVE12"), roomy)) > 0);
        store->commit();
        QCOMPARE(store->queueUsage("BOB123").count, 5);
        QCOMPARE(store->queueUsage("BOB123").bytes, qint64(25));
        QCOMPARE(store->queueUsage("ERIN12").count, 0);

        const QList<QueuedMessage> first = store->queuedMessages("BOB123", 0, 2);
        QCOMPARE(idsOf(first), (QStringList{"m0", "m1"}));
        QCOMPARE(first[1].entry.fromId, QStringLiteral("CAROL1"));
        QCOMPARE(first[1].entry.to, std::optional<QString>("BOB123"));
        QCOMPARE(idsOf(store->queuedMessages("BOB123", first.last().place, 10)), (QStringList{"m2", "m3", "m4"}));

        // Taken oldest first; what is gone already is not taken twice.
        QCOMPARE(idsOf(store->takeQueued({places[3], places[1]})), (QStringList{"m1", "m3"}));
        QCOMPARE(idsOf(store->takeQueued({places[1], places[2]})), QStringList{"m2"});
        store->commit();
        QCOMPARE(store->queueUsage("BOB123").count, 2);
        QCOMPARE(store->queueUsage("BOB123").bytes, qint64(10));
        QCOMPARE(idsOf(store->queuedMessages("BOB123", 0, 10)), (QStringList{"m0", "m4"}));
        QCOMPARE(store->queueUsage("DAVE12").count, 1);
    }

    void boundsEachQueue_data() { addBackends(); }
    void boundsEachQueue()
    {
        std::unique_ptr<ServerStore> store = open(freshPlace());
        const QueueLimits limits{3, 12, 2};
        const qint64 a1 = placeOf(store->addDirectMessage(direct("a1", "ALICE1", "BOB123", "1234"), limits));
        QVERIFY(a1 > 0);
        QVERIFY(placeOf(store->addDirectMessage(direct("a2", "ALICE1", "BOB123", "1234"), limits)) > 0);
        QCOMPARE(std::get<QueueRefusal>(store->addDirectMessage(direct("a3", "ALICE1", "BOB123", "1"), limits)),
                 QueueRefusal::senderShareFull);
        // Bytes: 8 of 12 taken.
        QCOMPARE(std::get<QueueRefusal>(store->addDirectMessage(direct("c1", "CAROL1", "BOB123", "12345"), limits)),
                 QueueRefusal::queueFull);
        QVERIFY(placeOf(store->addDirectMessage(direct("c2", "CAROL1", "BOB123", "1234"), limits)) > 0);
        // Count: 3 of 3 taken.
        QCOMPARE(std::get<QueueRefusal>(store->addDirectMessage(direct("d1", "DAVE12", "BOB123", "1"), limits)),
                 QueueRefusal::queueFull);
        // Another recipient's queue is its own.
        QVERIFY(placeOf(store->addDirectMessage(direct("d2", "DAVE12", "ERIN12", "1"), limits)) > 0);
        store->commit();
        // A refused message is not recorded as sent: sent again, it is queued.
        QVERIFY(!store->sentTime("DAVE12", "d1"));
        QCOMPARE(store->takeQueued({a1}).size(), 1);
        QVERIFY(placeOf(store->addDirectMessage(direct("d1", "DAVE12", "BOB123", "1"), limits)) > 0);
        store->commit();
        QCOMPARE(store->queueUsage("BOB123").count, 3);
        QCOMPARE(store->queueUsage("BOB123").bytes, qint64(9));
    }

    void keepsReceiptsUpToABound_data() { addBackends(); }
    void keepsReceiptsUpToABound()
    {
        std::unique_ptr<ServerStore> store = open(freshPlace());
        QList<qint64> places;
        QList<int> dropped;
        for (int i = 0; i < 5; ++i) {
            const auto [place, gone] = store->queueReceipt("ALICE1", QStringLiteral("r%1").arg(i), daysAgo(0), 3);
            places.append(place);
            dropped.append(gone);
        }
        store->queueReceipt("CAROL1", "c0", daysAgo(0), 3);
        store->commit();
        QCOMPARE(dropped, (QList<int>{0, 0, 0, 1, 1}));
        QStringList ids;
        for (const QueuedReceipt &receipt : store->queuedReceipts("ALICE1"))
            ids.append(receipt.msgId);
        QCOMPARE(ids, (QStringList{"r2", "r3", "r4"}));
        store->removeReceipts({places[3]});
        store->commit();
        const QList<QueuedReceipt> left = store->queuedReceipts("ALICE1");
        QCOMPARE(left.size(), 2);
        QCOMPARE(left[0].place, places[2]);
        QCOMPARE(left[1].msgId, QStringLiteral("r4"));
        QCOMPARE(store->queuedReceipts("CAROL1").size(), 1);
    }

    void prunesWhatExpired_data() { addBackends(); }
    void prunesWhatExpired()
    {
        std::unique_ptr<ServerStore> store = open(freshPlace());
        for (int i = 0; i < 2; ++i) {
            QVERIFY(placeOf(store->addDirectMessage(
                        direct(QStringLiteral("old%1").arg(i), "ALICE1", "BOB123", "123", daysAgo(40)), roomy))
                    > 0);
            store->queueReceipt("ALICE1", QStringLiteral("oldr%1").arg(i), daysAgo(40), 100);
        }
        QVERIFY(placeOf(store->addDirectMessage(direct("new", "ALICE1", "BOB123", "1234567"), roomy)) > 0);
        store->queueReceipt("ALICE1", "newr", daysAgo(0), 100);
        store->commit();
        // Each of the three kinds, a slice at a time.
        QCOMPARE(store->pruneBefore(daysAgo(30), 1), 3);
        QCOMPARE(store->pruneBefore(daysAgo(30), 10), 3);
        QCOMPARE(store->pruneBefore(daysAgo(30), 10), 0);
        QCOMPARE(idsOf(store->queuedMessages("BOB123", 0, 10)), QStringList{"new"});
        QCOMPARE(store->queueUsage("BOB123").count, 1);
        QCOMPARE(store->queueUsage("BOB123").bytes, qint64(7));
        QCOMPARE(store->queuedReceipts("ALICE1").size(), 1);
        QVERIFY(!store->sentTime("ALICE1", "old0"));
        QVERIFY(store->sentTime("ALICE1", "new"));
    }

    void commitsATurnTogether_data() { addBackends(); }
    void commitsATurnTogether()
    {
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> store = open(place);
        bool toldAtOnce = false;
        store->afterCommit([&](bool committed) { toldAtOnce = committed; });
        QVERIFY(toldAtOnce);

        store->addLobbyMessage(lobby("l1", "ALICE1", "hello"));
        std::optional<bool> told;
        store->afterCommit([&](bool committed) { told = committed; });
        QVERIFY(!told);
        // A failing operation leaves nothing behind, and the turn's others stay.
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addDirectMessage(direct("l1", "ALICE1", "BOB123"), roomy));
        QVERIFY(store->addIdentity("BOB123", Credential{"s", "h"}, daysAgo(0)));
        // The turn ends: it commits by itself.
        QTRY_VERIFY(told.has_value());
        QCOMPARE(*told, true);

        store.reset();
        store = open(place);
        QCOMPARE(idsOf(store->lobbyHistory(1 << 20)), QStringList{"l1"});
        QCOMPARE(store->queueUsage("BOB123").count, 0);
        QVERIFY(store->identityExists("BOB123"));
    }

    // Two nodes on one database decide a race in the database: the second
    // waits for the first one's turn to commit and then sees its writes.
    void decidesRacesBetweenNodes_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("race");
        for (const char *race : {"identity", "take", "quota"})
            QTest::newRow(qPrintable(postgresql + QLatin1Char(' ') + QLatin1String(race)))
                << postgresql << QString::fromLatin1(race);
    }
    void decidesRacesBetweenNodes()
    {
        QFETCH(QString, race);
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> first = open(place);
        const qint64 queued = placeOf(first->addDirectMessage(direct("m1", "ALICE1", "BOB123"), roomy));
        first->commit();
        const QueueLimits oneEach{2, 1 << 20, 100};

        // The first node's turn, not committed yet.
        bool firstWon = false;
        if (race == "identity")
            firstWon = first->addIdentity("ZED123", Credential{"a", "a"}, daysAgo(0));
        else if (race == "take")
            firstWon = first->takeQueued({queued}).size() == 1;
        else
            firstWon = placeOf(first->addDirectMessage(direct("a2", "ALICE1", "BOB123"), oneEach)) > 0;
        QVERIFY(firstWon);

        std::atomic<int> secondWon{-1};
        std::unique_ptr<QThread> second(QThread::create([&] {
            PostgresStore node(place, 1000);
            bool won = false;
            if (race == "identity")
                won = node.addIdentity("ZED123", Credential{"b", "b"}, daysAgo(0));
            else if (race == "take")
                won = node.takeQueued({queued}).size() == 1;
            else
                won = placeOf(node.addDirectMessage(direct("c1", "CAROL1", "BOB123"), oneEach)) > 0;
            node.commit();
            secondWon = won ? 1 : 0;
        }));
        second->start();
        // The second node waits on the first one's row. The event loop does
        // not run meanwhile: the first node's turn stays open.
        for (int i = 0; i < 500 && m_postgres->lockWaits() == 0; ++i)
            QThread::msleep(20);
        QCOMPARE(m_postgres->lockWaits(), 1);
        QCOMPARE(secondWon.load(), -1);
        first->commit();
        QVERIFY(second->wait(10000));
        QCOMPARE(secondWon.load(), 0);
        if (race == "identity")
            QCOMPARE(first->credential("ZED123")->salt, QByteArray("a"));
        if (race == "quota")
            QCOMPARE(first->queueUsage("BOB123").count, 2);
    }

    // A turn that queues for Bob and then for Carol lets Bob's queue go
    // first: another node queueing for Carol and then for Bob would
    // otherwise wait on it while it waits on that node.
    void holdsOneQueueAtATime_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow(qPrintable(postgresql)) << postgresql;
    }
    void holdsOneQueueAtATime()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> first = open(place);
        QVERIFY(placeOf(first->addDirectMessage(direct("b1", "ALICE1", "BOB123"), roomy)) > 0);
        QVERIFY(placeOf(first->addDirectMessage(direct("c1", "ALICE1", "CAROL1"), roomy)) > 0);

        // The first node's turn is still open, holding Carol's queue only.
        std::atomic<bool> queued{false};
        const SecondNode second = whileTurnIsOpen(
            place, 1000, 5000,
            [&](PostgresStore &node) {
                queued = placeOf(node.addDirectMessage(direct("b2", "DAVE12", "BOB123"), roomy)) > 0;
                node.commit();
            },
            [&] { first->commit(); });
        QVERIFY(second.done);
        QVERIFY2(second.doneWhileHeld, "the second node waited on Bob's queue");
        QVERIFY(queued);
        QCOMPARE(first->queueUsage("BOB123").count, 2);
        QCOMPARE(first->queueUsage("CAROL1").count, 1);
    }

    // A node stops (paused, starved) in the middle of a turn: the queue it
    // holds is free again after a while, not when it wakes, and the stopped
    // node's turn is undone, not half kept.
    void letsGoOfAStoppedNodesQueue_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow(qPrintable(postgresql)) << postgresql;
    }
    void letsGoOfAStoppedNodesQueue()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString place = freshPlace();
        std::unique_ptr<ServerStore> stopped = open(place);
        QVERIFY(placeOf(stopped->addDirectMessage(direct("b1", "ALICE1", "BOB123"), roomy)) > 0);
        std::optional<bool> committed;
        stopped->afterCommit([&](bool stored) { committed = stored; });

        std::atomic<bool> queued{false};
        const SecondNode second = whileTurnIsOpen(
            place, 1000, 8000,
            [&](PostgresStore &node) {
                queued = placeOf(node.addDirectMessage(direct("b2", "DAVE12", "BOB123"), roomy)) > 0;
                node.commit();
            },
            [&] { stopped->commit(); });
        QVERIFY(second.done);
        QVERIFY2(second.doneWhileHeld, "the second node waited on Bob's queue for as long as the first was stopped");
        QVERIFY(queued);
        QCOMPARE(committed, std::optional<bool>(false));

        // The woken node goes on with a connection of its own.
        QVERIFY(placeOf(stopped->addDirectMessage(direct("b3", "ALICE1", "BOB123"), roomy)) > 0);
        stopped->commit();
        QCOMPARE(idsOf(stopped->queuedMessages("BOB123", 0, 100)), QStringList({"b2", "b3"}));
    }

    // Two nodes trim the lobby's history at once: the second leaves the rows
    // the first is deleting to it instead of waiting (they deadlocked).
    void trimsTheLobbyWithoutWaiting_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow(qPrintable(postgresql)) << postgresql;
    }
    void trimsTheLobbyWithoutWaiting()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString place = freshPlace();
        PostgresStore first(place, 2);
        for (const char *id : {"l1", "l2", "l3"}) {
            first.addLobbyMessage(lobby(id, "ALICE1", "hi"));
            first.commit();
        }
        first.addLobbyMessage(lobby("l4", "ALICE1", "hi")); // its turn, deleting l2, stays open

        std::atomic<bool> added{false};
        const SecondNode second = whileTurnIsOpen(
            place, 2, 5000,
            [&](PostgresStore &node) {
                node.addLobbyMessage(lobby("l5", "BOB123", "hi"));
                node.commit();
                added = true;
            },
            [&] { first.commit(); });
        QVERIFY(second.done);
        QVERIFY2(second.doneWhileHeld, "the second node waited on the first one's trimming");
        QVERIFY(added);
        QCOMPARE(idsOf(first.lobbyHistory(1 << 20)), (QStringList{"l4", "l5"}));
    }

    // The password comes from a password file, never from the command line.
    void readsThePasswordFromAFile()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString password = QStringLiteral("it's: a \\secret");
        QVERIFY(m_postgres->requirePassword("secretive", password));
        const QString asSecretive = m_postgres->newDatabase() + QStringLiteral(" user=secretive");
        QVERIFY_THROWS_EXCEPTION(StoreError, PostgresStore(asSecretive + " passfile=/nonexistent", 5));
        QTemporaryFile passwords;
        QVERIFY(passwords.open());
        QString escaped = password;
        escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char(':'), QLatin1String("\\:"));
        passwords.write(("*:*:*:secretive:" + escaped + "\n").toUtf8());
        passwords.close();
        PostgresStore store(asSecretive + " passfile=" + passwords.fileName(), 5);
        QVERIFY(store.addIdentity("ALICE1", Credential{"s", "h"}, daysAgo(0)));
        store.commit();
        QVERIFY(store.identityExists("ALICE1"));
    }

    // Two nodes on one database, no broker yet: an identity issued by one
    // signs in on the other, a message queued on one is delivered by the
    // other, and its receipt waits for the sender's next sign-in.
    void twoNodesShareOneDatabase()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        ServerSettings settings = testSettings();
        settings.postgres = m_postgres->newDatabase();
        TestServer first(settings), second(settings);
        const Account bob = offlineAccount(first.url());
        QVERIFY(!bob.id.isEmpty());
        auto alice = std::make_unique<TestClient>(first.url());
        QVERIFY(alice->signIn().is_object());
        const Account aliceAccount{alice->id(), alice->secret()};
        QVERIFY(alice->drain());
        alice->send(chatSend("d1", toUtf8(bob.id), "across nodes"));
        QCOMPARE(typeName(alice->next()), "chat_ack");
        alice.reset();

        TestClient bobOnSecond(second.url());
        QCOMPARE(stringOf(bobOnSecond.signIn(toUtf8(bob.id), toUtf8(bob.secret))["id"]), bob.id);
        const Json message = bobOnSecond.next();
        QCOMPARE(message["msg_id"], Json("d1"));
        QCOMPARE(message["text"], Json("across nodes"));
        QTRY_VERIFY(!second.store().queuedReceipts(aliceAccount.id).isEmpty());

        TestClient aliceOnSecond(second.url());
        QCOMPARE(stringOf(aliceOnSecond.signIn(toUtf8(aliceAccount.id), toUtf8(aliceAccount.secret))["id"]),
                 aliceAccount.id);
        QCOMPARE(aliceOnSecond.next(), (Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        QCOMPARE(first.store().queueUsage(bob.id).count, 0);
    }

    // The database restarts under a node: what was committed stays, the
    // turn in progress fails and says so, and the next one goes through.
    void goesOnAfterTheDatabaseRestarts()
    {
        if (!m_postgres)
            QSKIP("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        const QString place = m_postgres->newDatabase();
        PostgresStore store(place, 1000);
        QVERIFY(store.addIdentity("ALICE1", Credential{"s", "h"}, daysAgo(0)));
        store.commit();
        // Restarted between turns: neither a read nor a turn fails, the node
        // finds the connection lost and opens another.
        QVERIFY(m_postgres->stop());
        QVERIFY(m_postgres->start());
        QVERIFY(store.identityExists("ALICE1"));
        QVERIFY(m_postgres->stop());
        QVERIFY(m_postgres->start());
        store.addLobbyMessage(lobby("l0", "ALICE1", "kept"));
        store.commit();
        // Away during a turn: that turn fails.
        QVERIFY(m_postgres->stop());
        std::optional<bool> told;
        try {
            store.addLobbyMessage(lobby("l1", "ALICE1", "lost"));
            store.afterCommit([&](bool committed) { told = committed; });
            store.commit();
        } catch (const StoreError &) {
            told = false;
        }
        QCOMPARE(told, std::optional<bool>(false));
        QVERIFY(m_postgres->start());
        store.addLobbyMessage(lobby("l2", "ALICE1", "kept"));
        store.commit();
        QCOMPARE(idsOf(store.lobbyHistory(1 << 20)), (QStringList{"l0", "l2"}));
    }
};

QTEST_GUILESS_MAIN(ServerStoreTest)
#include "tst_server_store.moc"
