#include "common/wait.h"
#include "server_harness.h"
#include "test_postgres.h"
#include "test_redis.h"

#include <QProcess>
#include <QTest>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

// Two server nodes on one PostgreSQL database and one Redis, both the
// test's own: presence, replacement, the lobby and direct messages cross
// between them.
class ServerClusterTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestPostgres> m_postgres;
    std::unique_ptr<TestRedis> m_redis;
    std::unique_ptr<TestServer> m_first;
    std::unique_ptr<TestServer> m_second;

    std::unique_ptr<TestServer> node(const QString &name, const QString &database)
    {
        ServerSettings settings = testSettings();
        settings.postgres = database;
        settings.redis = m_redis->address().socketPath;
        settings.node = name;
        settings.resendAfter = std::chrono::milliseconds(1000);
        settings.heartbeatTtl = std::chrono::milliseconds(1500);
        return std::make_unique<TestServer>(settings);
    }

private slots:
    void initTestCase()
    {
        if (const QString missing = missingClusterServices(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        m_postgres = std::make_unique<TestPostgres>();
        QVERIFY2(m_postgres->problem().isEmpty(), qPrintable(m_postgres->problem()));
    }

    void init()
    {
        m_redis = std::make_unique<TestRedis>();
        QVERIFY2(m_redis->problem().isEmpty(), qPrintable(m_redis->problem()));
        const QString database = m_postgres->newDatabase();
        m_first = node("node-a", database);
        m_second = node("node-b", database);
    }

    void cleanup()
    {
        m_first.reset();
        m_second.reset();
        m_redis.reset();
    }

    void cleanupTestCase() { m_postgres.reset(); }

    // Who is online is the cluster's: each node tells its own users who
    // signed in and out on the other, a node started later included.
    void presenceIsTheClusters()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));

        // A node that starts now asks the others who is there.
        const std::unique_ptr<TestServer> third = node("node-c", m_first->settings().postgres);
        TestClient carol(third->url());
        QVERIFY(carol.signIn().is_object());
        QVERIFY(seesOnline(carol, {alice.id(), bob.id()}));

        alice.close();
        QVERIFY(alice.waitClosed());
        const Json left{{"type", "presence_leave"}, {"id", toUtf8(alice.id())}};
        QCOMPARE(until(bob, left).constLast(), left);
        QCOMPARE(until(carol, left).constLast(), left);
        TestClient dave(m_second->url());
        QVERIFY(dave.signIn().is_object());
        QCOMPARE(countOf(dave.presence()["online"], alice.id()), 0);
        QCOMPARE(countOf(dave.presence()["online"], bob.id()), 1);
    }

    // Signing in on one node replaces the session on the other, as it does
    // on one node: `replaced`, closed, and online once everywhere after.
    void signInElsewhereReplaces()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));

        TestClient aliceAgain(m_second->url());
        QCOMPARE(stringOf(aliceAgain.signIn(toUtf8(alice.id()), toUtf8(alice.secret()))["id"]), alice.id());
        const Json replaced = alice.next();
        QCOMPARE(replaced["type"], Json("error"));
        QCOMPARE(replaced["code"], Json("replaced"));
        QVERIFY(alice.waitClosed());

        for (TestServer *server : {m_first.get(), m_second.get()}) {
            TestClient observer(server->url());
            QVERIFY(observer.signIn().is_object());
            QCOMPARE(countOf(observer.presence()["online"], alice.id()), 1);
        }
        // Bob saw her leave and come back, as on one node; the old session's
        // end, told later, takes the new one off no list.
        const Json joined{{"type", "presence_join"}, {"id", toUtf8(alice.id())}};
        const Json left{{"type", "presence_leave"}, {"id", toUtf8(alice.id())}};
        const QList<Json> seen = until(bob, joined);
        QCOMPARE(seen.constLast(), joined);
        QVERIFY(seen.contains(left));
        QTest::qWait(200);
        QVERIFY(bob.sync());
        while (bob.pending() > 0)
            QVERIFY(bob.next() != left);
    }

    // Redis restarts without its data, so its count of epochs starts again:
    // a sign-in on the other node still replaces the older session.
    void replacesAfterRedisLostItsCount()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        m_redis->stop();
        QVERIFY(m_redis->start());
        // Both nodes subscribe again within a second, and a heartbeat every
        // two seconds opens their command connections again.
        QTest::qWait(3000);

        TestClient aliceAgain(m_second->url());
        QCOMPARE(stringOf(aliceAgain.signIn(toUtf8(alice.id()), toUtf8(alice.secret()))["id"]), alice.id());
        const Json replaced = alice.next();
        QCOMPARE(replaced["code"], Json("replaced"));
        QVERIFY(alice.waitClosed());
    }

    // Redis restarts without its data while a user leaves, so nobody hears
    // of it: the nodes claim their sessions again, the one who left leaves
    // everywhere, and those who stayed do not flicker.
    void presenceConvergesAfterRedisLostItsData()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        m_redis->stop();
        bob.close();
        QVERIFY(bob.waitClosed());
        QVERIFY(m_redis->start());

        const Json left{{"type", "presence_leave"}, {"id", toUtf8(bob.id())}};
        const QList<Json> seen = until(alice, left, 6000);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.constFirst(), left);
        RedisBroker observer(m_redis->address(), "observer", std::chrono::milliseconds(1500));
        QTRY_COMPARE(observer.owner(alice.id()).value_or(Ownership{}).node, QString("node-a"));
        TestClient carol(m_second->url());
        QVERIFY(carol.signIn().is_object());
        QCOMPARE(countOf(carol.presence()["online"], alice.id()), 1);
        QCOMPARE(countOf(carol.presence()["online"], bob.id()), 0);
        // Alice's claim was taken again, not made anew: nobody saw her leave.
        QVERIFY(carol.sync());
        QCOMPARE(carol.pending(), 0);
    }

    // Redis restarts without its data in the middle of a call between the
    // nodes: they write the call again, so that its hang-up still reaches
    // the other side and both are free after it.
    void callOutlivesRedisLosingItsData()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        QVERIFY(alice.drain());
        QVERIFY(bob.drain());
        alice.send(Json{{"type", "call"}, {"to_id", toUtf8(bob.id())}});
        const Json incoming = bob.next();
        QCOMPARE(typeName(incoming), "incoming");
        bob.send(Json{{"type", "accept"}, {"call_id", incoming["call_id"]}});
        QCOMPARE(typeName(alice.next()), "accepted");
        QVERIFY(alice.drain());
        QVERIFY(bob.drain());

        m_redis->stop();
        QVERIFY(m_redis->start());
        RedisBroker observer(m_redis->address(), "observer", std::chrono::milliseconds(1500));
        QTRY_VERIFY(observer.calls().callOf(alice.id()).has_value());
        const CallRecord restored = *observer.calls().callOf(bob.id());
        QCOMPARE(restored.callId, stringOf(incoming["call_id"]));
        QVERIFY(restored.accepted);
        // What is published before a node has subscribed again (within a
        // second) is lost, as with any message between nodes.
        QTest::qWait(1500);

        bob.send(Json{{"type", "hangup"}});
        QCOMPARE(alice.next(), (Json{{"type", "hangup"}}));
        for (TestClient *client : {&alice, &bob}) {
            QCOMPARE(client->next(), (Json{{"type", "presence_update"}, {"id", toUtf8(alice.id())}, {"busy", false}}));
            QCOMPARE(client->next(), (Json{{"type", "presence_update"}, {"id", toUtf8(bob.id())}, {"busy", false}}));
        }
    }

    // Redis drops the nodes' subscriptions (as it does with a subscriber
    // that falls behind) while a call between two users of one node is
    // accepted: the other node misses their busy flags, and sets them from
    // the call book once it listens again.
    void busyFlagsConvergeAfterLostMessages()
    {
        TestClient bob(m_second->url()), dave(m_second->url()), carol(m_first->url());
        QVERIFY(meet(bob, dave));
        QVERIFY(carol.signIn().is_object());
        QVERIFY(seesOnline(carol, {bob.id(), dave.id()}));
        QCOMPARE(QProcess::execute(QStringLiteral("redis-cli"),
                                   {"-s", m_redis->address().socketPath, "CLIENT", "KILL", "TYPE", "pubsub"}),
                 0);
        bob.send(Json{{"type", "call"}, {"to_id", toUtf8(dave.id())}});
        Json incoming;
        for (incoming = dave.next(); typeName(incoming) == "presence_join"; incoming = dave.next()) {
        }
        QCOMPARE(typeName(incoming), "incoming");
        dave.send(Json{{"type", "accept"}, {"call_id", incoming["call_id"]}});

        QCOMPARE(carol.next(4000), (Json{{"type", "presence_update"}, {"id", toUtf8(bob.id())}, {"busy", true}}));
        QCOMPARE(carol.next(), (Json{{"type", "presence_update"}, {"id", toUtf8(dave.id())}, {"busy", true}}));
    }

    // Who calls whom is the broker's: without it a call is refused at once,
    // with a reason, and nobody is rung.
    void callWithoutTheBrokerIsRefused()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        QVERIFY(alice.drain());
        m_redis->stop();
        alice.send(Json{{"type", "call"}, {"to_id", toUtf8(bob.id())}});
        const Json refused = alice.next();
        QCOMPARE(refused["code"], Json("server_error"));
        QCOMPARE(refused["detail"], Json("The server could not reach its other nodes; please try again."));
        QVERIFY(bob.sync());
        QCOMPARE(bob.pending(), 0);
    }

    // A lobby message reaches the users of both nodes once, and the other
    // node's history at sign-in holds it.
    void lobbyReachesEveryNode()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        // The second node has made its history frame before the message.
        QVERIFY(bob.history()["messages"].empty());

        alice.send(chatSend("l1", nullptr, "hello, cluster"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        const Json chat = bob.next();
        QCOMPARE(chat["type"], Json("chat"));
        QCOMPARE(chat["msg_id"], Json("l1"));
        QCOMPARE(chat["text"], Json("hello, cluster"));
        QVERIFY(bob.sync());
        QCOMPARE(bob.pending(), 0);

        TestClient carol(m_second->url());
        QVERIFY(carol.signIn().is_object());
        QCOMPARE(carol.history()["messages"].size(), size_t(1));
        QCOMPARE(carol.history()["messages"][0]["msg_id"], Json("l1"));
    }

    // Lobby messages sent while Redis is away reach the other node's users
    // once it is back, from the database.
    void lobbyCatchesUpAfterTheBroker()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        alice.send(chatSend("l0", nullptr, "before"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(alice.next()["msg_id"], Json("l0"));
        QCOMPARE(bob.next()["msg_id"], Json("l0"));
        QVERIFY(bob.drain());
        m_redis->stop();

        alice.send(chatSend("l1", nullptr, "while the broker is away"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(alice.next()["msg_id"], Json("l1")); // her own node's users have it at once
        QVERIFY(m_redis->start());

        QList<Json> lobby;
        QVERIFY(waitUntil(
            [&] {
                const Json frame = bob.next(200);
                if (typeName(frame) == "chat")
                    lobby.append(frame);
                return !lobby.isEmpty();
            },
            10000));
        QCOMPARE(lobby.constFirst()["msg_id"], Json("l1"));
        QCOMPARE(lobby.constFirst()["text"], Json("while the broker is away"));
        // Only what was missed: neither node sends its users again what they had.
        QVERIFY(bob.sync());
        QVERIFY(alice.sync());
        for (TestClient *client : {&alice, &bob}) {
            while (client->pending() > 0)
                QVERIFY(typeName(client->next()) != "chat");
        }
    }

    // A direct message for a user on the other node is delivered at once,
    // and its receipt comes back to the sender's node.
    void directMessageCrossesNodes()
    {
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        QVERIFY(bob.drain());

        alice.send(chatSend("d1", toUtf8(bob.id()), "across"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        const Json chat = bob.next();
        QCOMPARE(chat["msg_id"], Json("d1"));
        QCOMPARE(chat["text"], Json("across"));
        QCOMPARE(alice.next(), (Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        QCOMPARE(m_first->store().queueUsage(bob.id()).count, 0);
        QTRY_VERIFY(m_first->store().queuedReceipts(alice.id()).isEmpty());
    }

    // With the broker gone, nothing published between the nodes arrives:
    // the message still reaches its recipient, and the receipt its sender,
    // from the database, sent again by each one's node.
    void directMessageArrivesWithoutTheBroker()
    {
        LogCapture logs;
        TestClient alice(m_first->url()), bob(m_second->url());
        QVERIFY(meet(alice, bob));
        QVERIFY(bob.drain());
        m_redis->stop();

        alice.send(chatSend("d1", toUtf8(bob.id()), "no broker"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QVERIFY(anyLineContains(logs, "broker failure (publish)"));
        const Json chat = bob.next();
        QCOMPARE(chat["msg_id"], Json("d1"));
        QCOMPARE(chat["text"], Json("no broker"));
        QCOMPARE(alice.next(), (Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        QTRY_COMPARE(m_first->store().queuedReceipts(alice.id()).size(), 0);
        QCOMPARE(m_first->store().queueUsage(bob.id()).count, 0);
        // Each was sent once: nothing more comes.
        QVERIFY(bob.sync());
        QCOMPARE(bob.pending(), 0);
        QVERIFY(alice.sync());
        QCOMPARE(alice.pending(), 0);
    }
};

QTEST_GUILESS_MAIN(ServerClusterTest)
#include "tst_server_cluster.moc"
