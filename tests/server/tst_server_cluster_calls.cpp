#include "common/wait.h"
#include "server_harness.h"
#include "server_process.h"
#include "test_postgres.h"
#include "test_redis.h"

#include <QElapsedTimer>
#include <QTest>

#include <csignal>
#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Short, so that a dead node is noticed within a few seconds.
const QString heartbeatSeconds = QStringLiteral("1.5");
// A dead node's users leave once its heartbeat expired (1.5 s) and the next
// sweep of a survivor (every 0.5 s) saw it, with room for a loaded machine.
constexpr int noticeMs = 1500 + 500 + 3000;

Json presenceLeave(const QString &id)
{
    return Json{{"type", "presence_leave"}, {"id", toUtf8(id)}};
}

QString codeOf(const Json &message)
{
    return message.is_object() && message.contains("code") && message["code"].is_string() ? stringOf(message["code"])
                                                                                          : QString();
}

// Everyone has heard of everyone else, and nothing is left to read.
bool allMet(const QList<TestClient *> &clients)
{
    for (TestClient *client : clients) {
        QStringList others;
        for (TestClient *other : clients) {
            if (other != client)
                others.append(other->id());
        }
        if (!seesOnline(*client, others))
            return false;
    }
    for (TestClient *client : clients) {
        if (!client->drain())
            return false;
    }
    return true;
}

} // namespace

// Calls between users signed in on different nodes, and nodes that die or
// stall in the middle of them: real halvern-server processes on one
// PostgreSQL database and one Redis, all the test's own.
class ServerClusterCallsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestPostgres> m_postgres;
    std::unique_ptr<TestRedis> m_redis;
    std::unique_ptr<ServerProcess> m_first;
    std::unique_ptr<ServerProcess> m_second;

    std::unique_ptr<ServerProcess> node(const QString &name, const QString &database)
    {
        auto node = std::make_unique<ServerProcess>(QStringLiteral(HALVERN_SERVER_BINARY),
                                                    QStringList{"--postgres", database, "--redis",
                                                                m_redis->address().socketPath, "--node", name,
                                                                "--heartbeat", heartbeatSeconds});
        node->start();
        return node;
    }

    static bool listening(ServerProcess &node)
    {
        return waitUntil([&] { return !node.url().isEmpty(); }, 30000);
    }

    // Alice on the first node calls Bob on the second and he accepts; both
    // and the `others` take the two busy updates.
    static bool callAndAccept(TestClient &alice, TestClient &bob, const QList<TestClient *> &others)
    {
        alice.send(call(bob.id()));
        const Json incoming = bob.next();
        if (typeName(incoming) != "incoming")
            return false;
        bob.send(withCallId("accept", incoming["call_id"]));
        if (alice.next() != Json{{"type", "accepted"}, {"from_id", toUtf8(bob.id())}})
            return false;
        for (TestClient *client : QList<TestClient *>{&alice, &bob} + others) {
            if (client->next() != presenceUpdate(alice.id(), true) || client->next() != presenceUpdate(bob.id(), true))
                return false;
        }
        return true;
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
        QVERIFY2(listening(*m_first), qPrintable(m_first->output()));
        QVERIFY2(listening(*m_second), qPrintable(m_second->output()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed()) {
            qWarning("node-a said:\n%s", qPrintable(m_first->output()));
            qWarning("node-b said:\n%s", qPrintable(m_second->output()));
        }
        m_first.reset();
        m_second.reset();
        m_redis.reset();
    }

    void cleanupTestCase() { m_postgres.reset(); }

    // A call from a user on one node to a user on the other rings, connects
    // its set-up both ways and ends, with the rules of one node; both users
    // are busy for the users of both nodes meanwhile.
    void callAcrossNodes_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("caller hangs up") << "caller";
        QTest::newRow("callee hangs up") << "callee";
        QTest::newRow("callee rejects") << "reject";
        QTest::newRow("caller cancels the ringing") << "cancel";
    }
    void callAcrossNodes()
    {
        QFETCH(QString, ending);
        TestClient alice(m_first->url()), carol(m_first->url()), bob(m_second->url()), dave(m_second->url());
        for (TestClient *client : {&alice, &carol, &bob, &dave})
            QVERIFY(client->signIn().is_object());
        QVERIFY(allMet({&alice, &bob, &carol, &dave}));

        alice.send(call(bob.id()));
        const Json incoming = bob.next();
        const Json callId = incoming["call_id"];
        QVERIFY(callId.is_string());
        QCOMPARE(incoming, (Json{{"type", "incoming"}, {"from_id", toUtf8(alice.id())}, {"call_id", callId}}));
        // Ringing on the other node counts there too.
        dave.send(call(alice.id()));
        QCOMPARE(codeOf(dave.next()), "target_busy");
        carol.send(call(bob.id()));
        QCOMPARE(codeOf(carol.next()), "target_busy");

        if (ending == "reject" || ending == "cancel") {
            if (ending == "reject") {
                bob.send(withCallId("reject", callId));
                QCOMPARE(alice.next(), (Json{{"type", "rejected"}, {"from_id", toUtf8(bob.id())}}));
            } else {
                alice.send(Json{{"type", "hangup"}});
                QCOMPARE(bob.next(), (Json{{"type", "hangup"}}));
            }
            bob.send(withCallId("accept", callId));
            QCOMPARE(codeOf(bob.next()), "stale_call");
            // Never accepted: nobody was busy.
            for (TestClient *client : {&alice, &bob, &carol, &dave}) {
                QVERIFY(client->sync());
                QCOMPARE(client->pending(), 0);
            }
            return;
        }

        bob.send(withCallId("accept", callId));
        QCOMPARE(alice.next(), (Json{{"type", "accepted"}, {"from_id", toUtf8(bob.id())}}));
        for (TestClient *client : {&alice, &bob, &carol, &dave}) {
            QCOMPARE(client->next(), presenceUpdate(alice.id(), true));
            QCOMPARE(client->next(), presenceUpdate(bob.id(), true));
        }
        alice.send(call(bob.id()));
        QCOMPARE(codeOf(alice.next()), "already_in_call");
        dave.send(call(alice.id()));
        QCOMPARE(codeOf(dave.next()), "target_busy");

        // The set-up travels both ways unchanged.
        const Json offer = parseJson(std::string(R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})"));
        const Json answer = parseJson(std::string(R"({"type":"answer","sdp":"v=0\r\n"})"));
        const Json ice = parseJson(std::string(
            R"({"type":"ice","candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host","sdp_mid":"0","sdp_m_line_index":0})"));
        alice.send(offer);
        QCOMPARE(bob.next(), offer);
        bob.send(answer);
        QCOMPARE(alice.next(), answer);
        alice.send(ice);
        QCOMPARE(bob.next(), ice);
        bob.send(ice);
        QCOMPARE(alice.next(), ice);

        TestClient &hanging = ending == "caller" ? alice : bob;
        TestClient &other = ending == "caller" ? bob : alice;
        hanging.send(Json{{"type", "hangup"}});
        QCOMPARE(other.next(), (Json{{"type", "hangup"}}));
        for (TestClient *client : {&alice, &bob, &carol, &dave}) {
            QCOMPARE(client->next(), presenceUpdate(alice.id(), false));
            QCOMPARE(client->next(), presenceUpdate(bob.id(), false));
        }
        // Over on both nodes: candidates after it go nowhere, and a new call rings.
        hanging.send(ice);
        QVERIFY(other.sync());
        QCOMPARE(other.pending(), 0);
        dave.send(call(alice.id()));
        QCOMPARE(typeName(alice.next()), "incoming");
    }

    // A node is killed in the middle of a call, killed and started again at
    // once, or stopped: the peer on the other node hears `peer_gone`,
    // everyone sees the user leave, and she finds on a node what was sent
    // to her while hers was gone.
    void deadNodeEndsItsCalls_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("killed") << "kill";
        QTest::newRow("killed and started again at once") << "restart";
        QTest::newRow("stopped (SIGTERM)") << "stop";
    }
    void deadNodeEndsItsCalls()
    {
        QFETCH(QString, end);
        const bool restarted = end == "restart";
        TestClient alice(m_first->url()), bob(m_second->url()), carol(m_second->url());
        for (TestClient *client : {&alice, &bob, &carol})
            QVERIFY(client->signIn().is_object());
        QVERIFY(allMet({&alice, &bob, &carol}));
        QVERIFY(callAndAccept(alice, bob, {&carol}));

        QElapsedTimer sinceKill;
        sinceKill.start();
        if (end == "stop")
            m_first->stop();
        else
            m_first->kill();
        if (restarted)
            m_first->start();
        // Sent while her node is gone (or known as hers a moment longer):
        // it waits in her queue. A stopped node has said so before.
        bob.send(chatSend("d1", toUtf8(alice.id()), "are you there?"));
        bool acknowledged = false;
        QList<Json> toBob;
        while (!acknowledged || !toBob.contains(presenceLeave(alice.id()))) {
            const Json message = bob.next(noticeMs);
            QVERIFY(!message.is_null());
            if (typeName(message) == "chat_ack")
                acknowledged = true;
            else
                toBob.append(message);
        }
        qInfo("%s to presence_leave: %lld ms", qPrintable(end), qint64(sinceKill.elapsed()));
        const QList<Json> ended{Json{{"type", "peer_gone"}, {"peer_id", toUtf8(alice.id())}},
                                presenceUpdate(bob.id(), false), presenceLeave(alice.id())};
        QVERIFY(toBob == ended);
        QCOMPARE(carol.next(), presenceUpdate(bob.id(), false));
        QCOMPARE(carol.next(), presenceLeave(alice.id()));

        if (restarted)
            QVERIFY2(listening(*m_first), qPrintable(m_first->output()));
        TestClient aliceAgain(restarted ? m_first->url() : m_second->url());
        QCOMPARE(stringOf(aliceAgain.signIn(toUtf8(alice.id()), toUtf8(alice.secret()))["id"]), alice.id());
        QCOMPARE(countOf(aliceAgain.presence()["online"], bob.id()), 1);
        const Json chat = aliceAgain.next();
        QCOMPARE(chat["msg_id"], Json("d1"));
        QCOMPARE(chat["text"], Json("are you there?"));
        QCOMPARE(bob.next(), (Json{{"type", "presence_join"}, {"id", toUtf8(alice.id())}}));
        QCOMPARE(bob.next(), (Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        // Free again, wherever she is.
        bob.send(call(alice.id()));
        QCOMPARE(typeName(aliceAgain.next()), "incoming");
    }

    // A node paused past its heartbeat loses its users to the others, and
    // Alice's call ends; she signs in elsewhere and calls again meanwhile.
    // Woken, the node replaces her old session, closes the one nobody
    // claimed so that its client comes back, delivers nothing as her owner
    // and ends nothing: her new call goes on, and nobody hears anything stale.
    void pausedNodeIsFenced()
    {
        TestClient alice(m_first->url()), carol(m_first->url()), bob(m_second->url());
        for (TestClient *client : {&alice, &carol, &bob})
            QVERIFY(client->signIn().is_object());
        QVERIFY(allMet({&alice, &carol, &bob}));
        QVERIFY(callAndAccept(alice, bob, {&carol}));

        m_first->signal(SIGSTOP);
        QElapsedTimer sincePause;
        sincePause.start();
        // Sent to the paused node, which must not write it once it wakes.
        bob.send(chatSend("d1", toUtf8(alice.id()), "still there?"));
        QCOMPARE(typeName(bob.next()), "chat_ack");
        QCOMPARE(bob.next(noticeMs), (Json{{"type", "peer_gone"}, {"peer_id", toUtf8(alice.id())}}));
        QCOMPARE(bob.next(), presenceUpdate(bob.id(), false));
        const QList<Json> left{bob.next(), bob.next()};
        QVERIFY(left.contains(presenceLeave(alice.id())));
        QVERIFY(left.contains(presenceLeave(carol.id())));
        qInfo("SIGSTOP to presence_leave: %lld ms", qint64(sincePause.elapsed()));

        TestClient aliceAgain(m_second->url());
        QCOMPARE(stringOf(aliceAgain.signIn(toUtf8(alice.id()), toUtf8(alice.secret()))["id"]), alice.id());
        QCOMPARE(aliceAgain.next()["msg_id"], Json("d1"));
        QCOMPARE(bob.next(), (Json{{"type", "presence_join"}, {"id", toUtf8(alice.id())}}));
        QCOMPARE(bob.next(), (Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        QVERIFY(callAndAccept(aliceAgain, bob, {}));
        m_first->signal(SIGCONT);

        // Alice's old client is told it was replaced; Carol's is not, so
        // that it comes back. Either may first hear the other leave.
        QVERIFY(alice.waitClosed());
        QVERIFY(carol.waitClosed());
        const auto typesOf = [](TestClient &client) {
            QStringList types;
            while (client.pending() > 0) {
                const Json message = client.next();
                types.append(typeName(message) + QLatin1Char(' ') + codeOf(message));
            }
            return types;
        };
        const QStringList toOldAlice = typesOf(alice);
        QVERIFY2(toOldAlice.contains("error replaced"), qPrintable(toOldAlice.join(", ")));
        QVERIFY2(!toOldAlice.contains("chat "), qPrintable(toOldAlice.join(", ")));
        const QStringList toCarol = typesOf(carol);
        QVERIFY2(!toCarol.contains("error replaced"), qPrintable(toCarol.join(", ")));
        QTRY_VERIFY(m_first->output().contains("lost its claim while this node was cut off"));

        // Nothing stale reaches the other node: no end of the new call, no
        // leave of Alice's new session, no join of Carol's closed one.
        QTest::qWait(1500);
        for (TestClient *client : {&bob, &aliceAgain}) {
            QVERIFY(client->sync());
            QCOMPARE(client->pending(), 0);
        }
        const Json offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
        aliceAgain.send(offer);
        QCOMPARE(bob.next(), offer);
        // The woken node serves on, with the cluster's view.
        TestClient erin(m_first->url());
        QVERIFY(erin.signIn().is_object());
        QVERIFY(seesOnline(erin, {alice.id(), bob.id()}));
        QCOMPARE(countOf(erin.presence()["online"], carol.id()), 0);
        for (const Json &entry : erin.presence()["online"]) {
            if (entry["id"] == Json(toUtf8(alice.id())) || entry["id"] == Json(toUtf8(bob.id())))
                QCOMPARE(entry["busy"], Json(true));
        }
    }
};

QTEST_GUILESS_MAIN(ServerClusterCallsTest)
#include "tst_server_cluster_calls.moc"
