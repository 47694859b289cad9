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
        QVERIFY(b->release("ALICE1", second));
        QVERIFY(!b->owner("ALICE1"));
        QVERIFY(!b->owner("CAROL1"));
    }

    void heartbeatExpires()
    {
        const std::unique_ptr<RedisBroker> a = broker("node-a", 300ms), b = broker("node-b");
        QVERIFY(!b->isAlive("node-a"));
        a->heartbeat();
        QVERIFY(b->isAlive("node-a"));
        QTRY_VERIFY_WITH_TIMEOUT(!b->isAlive("node-a"), 5000);
        a->heartbeat();
        QVERIFY(b->isAlive("node-a"));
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
