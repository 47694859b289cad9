#include "redis_broker.h"
#include "test_redis.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

using namespace std::chrono_literals;

// What the nodes of a cluster share through Redis: heartbeats, the owner of
// each identity with its epoch, and each node's channel. Redis runs as the
// test's own server.
class ServerBrokerTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestRedis> m_redis;

    std::unique_ptr<RedisBroker> broker(const QString &node, std::chrono::milliseconds ttl = 5000ms)
    {
        return std::make_unique<RedisBroker>(m_redis->address(), node, ttl);
    }

private slots:
    void init()
    {
        if (TestRedis::program().isEmpty())
            QSKIP("Redis is not installed (no redis-server)");
        m_redis = std::make_unique<TestRedis>();
        QVERIFY2(m_redis->problem().isEmpty(), qPrintable(m_redis->problem()));
    }

    void cleanup() { m_redis.reset(); }

    // A later claim takes the identity over and tells who held it; the
    // earlier holder can no longer give it up.
    void claimsWithRisingEpochs()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b");
        const auto [first, none] = a->claim("ALICE1");
        QVERIFY(first > 0);
        QVERIFY(!none);
        QCOMPARE(a->owner("ALICE1"), std::optional<Ownership>(Ownership{"node-a", first}));
        const auto [second, before] = b->claim("ALICE1");
        QVERIFY(second > first);
        QCOMPARE(before, std::optional<Ownership>(Ownership{"node-a", first}));
        // Another identity's claim still raises the epoch.
        QVERIFY(a->claim("BOB123").first > second);

        QVERIFY(!a->release("ALICE1", first));
        QCOMPARE(a->owner("ALICE1"), std::optional<Ownership>(Ownership{"node-b", second}));
        // What a survivor would look at once node-a died: only its own claim.
        QCOMPARE(a->run({"SMEMBERS", "users:node-a"}), QList<QByteArray>{"BOB123"});
        QVERIFY(b->release("ALICE1", second));
        QVERIFY(!b->owner("ALICE1"));
        QVERIFY(!b->owner("CAROL1"));
    }

    // A heartbeat tells whether the one before had expired, and names the
    // data set, anew once Redis lost it.
    void heartbeatExpires()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a", 300ms), b = broker("node-b");
        QVERIFY(!b->isAlive("node-a"));
        const Heartbeat first = a->heartbeat();
        QVERIFY(first.lapsed);
        QVERIFY(!first.incarnation.isEmpty());
        QVERIFY(b->isAlive("node-a"));
        QCOMPARE(a->heartbeat().lapsed, false);
        QTRY_VERIFY_WITH_TIMEOUT(!b->isAlive("node-a"), 5000);
        const Heartbeat late = a->heartbeat();
        QVERIFY(late.lapsed);
        QCOMPARE(late.incarnation, first.incarnation);
        QVERIFY(b->isAlive("node-a"));
        QCOMPARE(b->heartbeat().incarnation, first.incarnation);

        m_redis->stop();
        QVERIFY(m_redis->start());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    return a->heartbeat().incarnation != first.incarnation;
                } catch (const BrokerError &) {
                    return false;
                }
            }(),
            5000);
    }

    // What a node whose heartbeat expired still owns goes, once, to the
    // first node that asks; what others claimed since stays theirs. A node
    // started again takes what its previous run left, beating or not.
    void buriesWhatDeadNodesLeft()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a", 300ms), b = broker("node-b"), c = broker("node-c");
        a->heartbeat();
        b->heartbeat();
        const qint64 alice = a->claim("ALICE1").first;
        a->claim("BOB123");
        const qint64 bob = b->claim("BOB123").first;
        const qint64 carol = b->claim("CAROL1").first;
        QVERIFY(b->bury().identities.isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(!b->isAlive("node-a"), 5000);
        const Broker::Buried dead = c->bury();
        QCOMPARE(dead.nodes, QStringList{"node-a"});
        QCOMPARE(dead.identities.size(), 1);
        QCOMPARE(dead.identities[0].first, QString("ALICE1"));
        QCOMPARE(dead.identities[0].second, (Ownership{"node-a", alice}));
        QVERIFY(dead.epoch >= carol);
        QVERIFY(!c->owner("ALICE1"));
        QCOMPARE(c->owner("BOB123"), std::optional<Ownership>(Ownership{"node-b", bob}));
        QVERIFY(b->bury().nodes.isEmpty());

        const Broker::Buried restarted = b->bury("node-b");
        QCOMPARE(restarted.nodes, QStringList{"node-b"});
        QCOMPARE(restarted.identities.size(), 2);
        QVERIFY(!c->owner("BOB123"));
        QVERIFY(!c->owner("CAROL1"));
    }

    // After Redis lost its data a node keeps its own claims, takes again
    // those nobody holds (above the epochs it has seen), and loses those
    // claimed elsewhere since.
    void reclaimsAfterRedisLostItsData()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b");
        const qint64 alice = a->claim("ALICE1").first;
        QCOMPARE(a->reclaim("ALICE1", alice, alice), std::optional<qint64>(alice));
        QVERIFY(!b->reclaim("ALICE1", alice, alice));

        m_redis->stop();
        QVERIFY(m_redis->start());
        // The first call of each finds its connection gone and opens another.
        QVERIFY_THROWS_EXCEPTION(BrokerError, a->owner("ALICE1"));
        QVERIFY_THROWS_EXCEPTION(BrokerError, b->owner("ALICE1"));
        QCOMPARE(a->reclaim("ALICE1", alice, 57), std::optional<qint64>(58));
        QCOMPARE(b->owner("ALICE1"), std::optional<Ownership>(Ownership{"node-a", 58}));
        const qint64 bob = b->claim("BOB123").first;
        QVERIFY(!a->reclaim("BOB123", 3, 60));
        QCOMPARE(a->owner("BOB123"), std::optional<Ownership>(Ownership{"node-b", bob}));
    }

    // Both call books keep the same rules: one call per user, answered
    // only by its callee while it rings, ended for both at once.
    void callBooksKeepOneCallPerUser_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::newRow("one server") << false;
        QTest::newRow("cluster") << true;
    }
    void callBooksKeepOneCallPerUser()
    {
        QFETCH(bool, shared);
        LocalCallBook local;
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b");
        CallBook &first = shared ? a->calls() : local;
        CallBook &second = shared ? b->calls() : local;

        const CallRecord call{"c1", "ALICE1", "BOB123", false};
        QVERIFY(!first.ring(call));
        QCOMPARE(second.callOf("BOB123"), std::optional<CallRecord>(call));
        QCOMPARE(second.ring(CallRecord{"c2", "ALICE1", "CAROL1", false}), std::optional<QString>("already_in_call"));
        QCOMPARE(second.ring(CallRecord{"c2", "CAROL1", "BOB123", false}), std::optional<QString>("target_busy"));
        QVERIFY(!second.callOf("CAROL1"));
        // Only the callee answers, and only the call that rings.
        QVERIFY(!second.accept("ALICE1", "c1"));
        QVERIFY(!second.accept("BOB123", "c9"));
        CallRecord accepted = call;
        accepted.accepted = true;
        QCOMPARE(second.accept("BOB123", "c1"), std::optional<CallRecord>(accepted));
        QCOMPARE(first.callOf("ALICE1"), std::optional<CallRecord>(accepted));
        QVERIFY(!first.reject("BOB123", "c1"));
        QVERIFY(!first.accept("BOB123", "c1"));
        // Ended for both, by either; a stale end of another call changes nothing.
        QVERIFY(!first.end("BOB123", "c9"));
        QCOMPARE(first.end("BOB123"), std::optional<CallRecord>(accepted));
        QVERIFY(!second.callOf("ALICE1"));
        QVERIFY(!second.end("ALICE1"));

        QVERIFY(!first.ring(CallRecord{"c3", "BOB123", "ALICE1", false}));
        QCOMPARE(second.reject("ALICE1", "c3"), std::optional<CallRecord>(CallRecord{"c3", "BOB123", "ALICE1", false}));
        QVERIFY(!first.callOf("BOB123"));
    }

    // A message reaches the node it is for, and only that one, bytes as
    // sent; one for all reaches every node.
    void publishesToOneNode()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b"), c = broker("node-c");
        QSignalSpy toA(a.get(), &Broker::received), toB(b.get(), &Broker::received), toC(c.get(), &Broker::received);
        const QByteArray payload("{\"type\":\"chat\"}\0\xff", 17);
        a->publish("node-b", payload);
        a->publish("node-b", "second");
        QTRY_COMPARE(toB.size(), 2);
        QCOMPARE(toB[0][0].toByteArray(), payload);
        QCOMPARE(toB[1][0].toByteArray(), QByteArray("second"));
        QTest::qWait(100);
        QCOMPARE(toA.size(), 0);
        QCOMPARE(toC.size(), 0);

        // To all: every node, the sender too, once each.
        a->publishAll("everyone");
        QTRY_COMPARE(toA.size(), 1);
        QTRY_COMPARE(toC.size(), 1);
        QTRY_COMPARE(toB.size(), 3);
        QCOMPARE(toA[0][0].toByteArray(), QByteArray("everyone"));
        QCOMPARE(toB[2][0].toByteArray(), QByteArray("everyone"));
        QTest::qWait(100);
        QCOMPARE(toA.size(), 1);
    }

    // Redis restarts under the nodes: calls fail while it is away, then both
    // the calls and the subscription come back by themselves.
    void goesOnAfterRedisRestarts()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b");
        QSignalSpy toB(b.get(), &Broker::received);
        m_redis->stop();
        QVERIFY_THROWS_EXCEPTION(BrokerError, a->claim("ALICE1"));
        QVERIFY(m_redis->start());
        // Redis lost its count: epochs still rise past what the nodes have seen.
        QCOMPARE(a->claim("ALICE1", 57).first, 58);
        QCOMPARE(broker("node-c")->claim("ALICE1").first, 59);
        QCOMPARE(a->claim("BOB123", 12).first, 60);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                a->publish("node-b", "back");
                QTest::qWait(50);
                return !toB.isEmpty();
            }(),
            10000);
        QCOMPARE(toB.first().first().toByteArray(), QByteArray("back"));
    }

    // A Redis that asks for a password gets it from the environment (never
    // the command line); without it or with a wrong one, no node starts.
    void signsInWithThePasswordFromTheEnvironment()
    {
        QCOMPARE(QProcess::execute(QStringLiteral("redis-cli"),
                                   {"-s", m_redis->address().socketPath, "CONFIG", "SET", "requirepass", "sesame"}),
                 0);
        const auto forget = qScopeGuard([] { qunsetenv("REDISCLI_AUTH"); });
        qunsetenv("REDISCLI_AUTH");
        QVERIFY_THROWS_EXCEPTION(BrokerError, broker("node-a"));
        qputenv("REDISCLI_AUTH", "wrong");
        QVERIFY_THROWS_EXCEPTION(BrokerError, broker("node-a"));
        qputenv("REDISCLI_AUTH", "sesame");
        const std::unique_ptr<RedisBroker> a = broker("node-a"), b = broker("node-b");
        QSignalSpy toB(b.get(), &Broker::received);
        QVERIFY(a->claim("ALICE1").first > 0);
        a->publish("node-b", "signed in");
        QTRY_COMPARE(toB.size(), 1);
    }

    void refusesBadNodeNames()
    {
        QVERIFY_THROWS_EXCEPTION(BrokerError, broker("node a"));
        QVERIFY_THROWS_EXCEPTION(BrokerError, broker(""));
    }
};

QTEST_GUILESS_MAIN(ServerBrokerTest)
#include "tst_server_broker.moc"
