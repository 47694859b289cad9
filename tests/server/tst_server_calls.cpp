/*
 * Drives the call rules of a running test server through three real clients: ringing, accepting,
 * rejecting, hanging up, relaying signalling frames and ending calls on disconnect. Trio owns one
 * TestServer and three TestClients and offers helpers that bring the users into a known call
 * state, each checking every message it consumes and returning false or null at the first
 * mismatch. Each test then acts on that state and checks the exact messages each client receives.
 * Syncing each client and finding nothing pending is how a test shows that nobody was told
 * anything.
 */
#include "common/wait.h"
#include "server_harness.h"

#include <QTest>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Three signed-in users; each has taken the others' joins.
struct Trio {
    // Declared before the clients so that it is built first and their url() calls see a running
    // server.
    TestServer server;
    TestClient a{server.url()};
    TestClient b{server.url()};
    TestClient c{server.url()};

    // Sign-in order matters: A sees B and C join, B sees only C, and C, signing in last, sees no
    // joins at all; that gives the three joins read here.
    bool signIn()
    {
        if (!a.signIn().is_object() || !b.signIn().is_object() || !c.signIn().is_object())
            return false;
        return typeName(a.next()) == "presence_join" && typeName(a.next()) == "presence_join"
               && typeName(b.next()) == "presence_join";
    }

    // `caller` rings `callee`; the call identifier, or null.
    Json ring(TestClient &caller, TestClient &callee)
    {
        // The callee's next message must be exactly the incoming frame: call_id is copied from the
        // frame itself, so the comparison checks only type and from_id, and then call_id must also
        // be a string.
        caller.send(call(callee.id()));
        const Json incoming = callee.next();
        if (incoming != Json{{"type", "incoming"}, {"from_id", toUtf8(caller.id())}, {"call_id", incoming["call_id"]}}
            || !incoming["call_id"].is_string())
            return nullptr;
        return incoming["call_id"];
    }

    // A rings B and B accepts; every user takes the two busy updates.
    bool connectAB()
    {
        const Json callId = ring(a, b);
        if (callId.is_null())
            return false;
        b.send(withCallId("accept", callId));
        // The caller's accepted frame comes before any presence update; the busy updates follow to
        // all three users, A's before B's.
        if (a.next() != Json{{"type", "accepted"}, {"from_id", toUtf8(b.id())}})
            return false;
        for (TestClient *client : {&a, &b, &c}) {
            if (client->next() != presenceUpdate(a.id(), true) || client->next() != presenceUpdate(b.id(), true))
                return false;
        }
        return true;
    }

    // A call from A to B, ringing or already accepted.
    bool openAB(bool accepted) { return accepted ? connectAB() : !ring(a, b).is_null(); }
};

} // namespace

// Each test builds its own Trio, so every case starts with a fresh server and three fresh clients.
class ServerCallsTest : public QObject {
    Q_OBJECT

private slots:
    void refusesImpossibleCalls_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("code");
        QTest::newRow("self") << "self"
                              << "self_call";
        QTest::newRow("offline target") << "offline"
                                        << "unknown_target";
        QTest::newRow("caller ringing") << "caller ringing"
                                        << "already_in_call";
        QTest::newRow("caller being rung") << "caller rung"
                                           << "already_in_call";
        QTest::newRow("caller connected") << "caller connected"
                                          << "already_in_call";
        QTest::newRow("target ringing") << "target ringing"
                                        << "target_busy";
        QTest::newRow("target connected") << "target connected"
                                          << "target_busy";
    }
    void refusesImpossibleCalls()
    {
        QFETCH(QString, situation);
        QFETCH(QString, code);
        Trio trio;
        QVERIFY(trio.signIn());
        // By default C calls A, so an unmodified case ("target connected") has C calling A while A
        // talks with B.
        QString caller = trio.c.id();
        QString target = trio.a.id();
        TestClient *asking = &trio.c;
        if (situation == "self") {
            target = caller;
        } else if (situation == "offline") {
            target = QStringLiteral("NOBODY");
        } else if (situation == "caller ringing") {
            // A rings B, then A itself tries to call C while its own call is still ringing.
            QVERIFY(!trio.ring(trio.a, trio.b).is_null());
            asking = &trio.a;
            target = trio.c.id();
        } else if (situation == "caller rung") {
            QVERIFY(!trio.ring(trio.a, trio.b).is_null());
            asking = &trio.b;
            target = trio.c.id();
        } else if (situation == "caller connected") {
            QVERIFY(trio.connectAB());
            asking = &trio.b;
            target = trio.c.id();
        } else if (situation == "target ringing") {
            // B is being rung by A, so C's call finds the target already taken.
            QVERIFY(!trio.ring(trio.a, trio.b).is_null());
            target = trio.b.id();
        } else if (situation == "target connected") {
            QVERIFY(trio.connectAB());
        }
        asking->send(call(target));
        const Json error = asking->next();
        QCOMPARE(typeName(error), "error");
        QCOMPARE(stringOf(error["code"]), code);
        QVERIFY(!stringOf(error["detail"]).isEmpty());
        // Nobody was rung.
        for (TestClient *client : {&trio.a, &trio.b, &trio.c}) {
            // Checks that the refused attempt sent nothing to anyone, neither the asker beyond its
            // error nor the would-be target.
            QVERIFY(client->sync());
            QCOMPARE(client->pending(), 0);
        }
    }

    void acceptConnectsAndMarksBusy()
    {
        Trio trio;
        QVERIFY(trio.signIn());
        QVERIFY(trio.connectAB());
        TestClient late(trio.server.url());
        QVERIFY(late.signIn().is_object());
        // These indices assume the online list follows sign-in order: A at 0, B at 1, C at 2, with
        // only A and B busy.
        QCOMPARE(late.presence()["online"][0], Json(Json{{"id", toUtf8(trio.a.id())}, {"busy", true}}));
        QCOMPARE(late.presence()["online"][2], Json(Json{{"id", toUtf8(trio.c.id())}, {"busy", false}}));
    }

    void rejectTellsCaller()
    {
        Trio trio;
        QVERIFY(trio.signIn());
        const Json callId = trio.ring(trio.a, trio.b);
        trio.b.send(withCallId("reject", callId));
        QCOMPARE(trio.a.next(), Json(Json{{"type", "rejected"}, {"from_id", toUtf8(trio.b.id())}}));
        // Both are free again; nobody was ever busy.
        trio.b.send(call(trio.a.id()));
        // B can call A at once, so the rejection freed both; C had no busy updates pending because
        // nobody became busy.
        QCOMPARE(typeName(trio.a.next()), "incoming");
        QVERIFY(trio.c.sync());
        QCOMPARE(trio.c.pending(), 0);
    }

    void refusesStaleCallIds_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("type");
        for (const char *type : {"accept", "reject"}) {
            QTest::addRow("%s wrong id", type) << "wrong id" << type;
            QTest::addRow("%s by the caller", type) << "by caller" << type;
            QTest::addRow("%s after hang-up", type) << "after hangup" << type;
            QTest::addRow("%s twice", type) << "twice" << type;
            QTest::addRow("%s with no call", type) << "no call" << type;
        }
    }
    void refusesStaleCallIds()
    {
        QFETCH(QString, situation);
        QFETCH(QString, type);
        Trio trio;
        QVERIFY(trio.signIn());
        // A fixed 32-character hex id, used as-is when no call exists and swapped in for the real
        // id in the "wrong id" case.
        Json callId = "0123456789abcdef0123456789abcdef";
        TestClient *sender = &trio.b;
        if (situation != "no call")
            callId = trio.ring(trio.a, trio.b);
        if (situation == "wrong id") {
            callId = "0123456789abcdef0123456789abcdef";
        } else if (situation == "by caller") {
            sender = &trio.a;
        } else if (situation == "after hangup") {
            trio.a.send(Json{{"type", "hangup"}});
            QCOMPARE(typeName(trio.b.next()), "hangup");
        } else if (situation == "twice") {
            // The first answer succeeds and A gets accepted or rejected; drain discards what B
            // gets in return (such as busy updates after an accept), so the second answer's reply
            // is the next message.
            trio.b.send(withCallId(toUtf8(type).c_str(), callId));
            QVERIFY(!trio.a.next().is_null());
            QVERIFY(trio.b.drain());
        }
        // For "no call", B sends an answer with no call ringing at all; every case must be refused
        // as stale_call with a detail.
        sender->send(withCallId(toUtf8(type).c_str(), callId));
        const Json error = sender->next();
        QCOMPARE(error["code"], Json("stale_call"));
        QVERIFY(!stringOf(error["detail"]).isEmpty());
    }

    void hangupReachesTheOtherSide_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("byCaller");
        QTest::newRow("caller cancels ringing") << false << true;
        QTest::newRow("callee hangs up ringing") << false << false;
        QTest::newRow("caller ends call") << true << true;
        QTest::newRow("callee ends call") << true << false;
    }
    void hangupReachesTheOtherSide()
    {
        QFETCH(bool, connected);
        QFETCH(bool, byCaller);
        Trio trio;
        QVERIFY(trio.signIn());
        QVERIFY(trio.openAB(connected));
        TestClient &ender = byCaller ? trio.a : trio.b;
        TestClient &other = byCaller ? trio.b : trio.a;
        ender.send(Json{{"type", "hangup"}});
        QCOMPARE(other.next(), Json(Json{{"type", "hangup"}}));
        // Only an accepted call marked the two users busy, so only its end brings the matching
        // not-busy updates, A's first, to all three users.
        if (connected) {
            for (TestClient *client : {&trio.a, &trio.b, &trio.c}) {
                QCOMPARE(client->next(), presenceUpdate(trio.a.id(), false));
                QCOMPARE(client->next(), presenceUpdate(trio.b.id(), false));
            }
        }
        // A second hang-up finds no call and is ignored.
        ender.send(Json{{"type", "hangup"}});
        for (TestClient *client : {&trio.a, &trio.b, &trio.c}) {
            QVERIFY(client->sync());
            QCOMPARE(client->pending(), 0);
        }
        // The call is over: C can call A.
        QVERIFY(!trio.ring(trio.c, trio.a).is_null());
    }

    void relaysOnlyWithinAcceptedCall_data()
    {
        QTest::addColumn<QString>("frame");
        // The extra field checks that the relay passes the frame on whole, since B must receive
        // exactly what A sent.
        QTest::newRow("offer") << R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","extra":[1]})";
        QTest::newRow("answer") << R"({"type":"answer","sdp":"v=0\r\n"})";
        QTest::newRow("ice")
            << R"({"type":"ice","candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host","sdp_mid":"0","sdp_m_line_index":0})";
        // Null mid and line index must be relayed as null too.
        QTest::newRow("ice without mid") << R"({"type":"ice","candidate":"c","sdp_mid":null,"sdp_m_line_index":null})";
    }
    void relaysOnlyWithinAcceptedCall()
    {
        QFETCH(QString, frame);
        Trio trio;
        QVERIFY(trio.signIn());
        // Neither outside a call nor while ringing.
        trio.a.sendText(frame);
        const Json callId = trio.ring(trio.a, trio.b);
        QVERIFY(!callId.is_null());
        trio.a.sendText(frame);
        trio.b.sendText(frame);
        QVERIFY(trio.a.sync());
        QVERIFY(trio.b.sync());
        QCOMPARE(trio.a.pending(), 0);
        QCOMPARE(trio.b.pending(), 0);

        trio.b.send(withCallId("accept", callId));
        QCOMPARE(typeName(trio.a.next()), "accepted");
        for (TestClient *client : {&trio.a, &trio.b, &trio.c}) {
            QCOMPARE(typeName(client->next()), "presence_update");
            QCOMPARE(typeName(client->next()), "presence_update");
        }
        trio.a.sendText(frame);
        // The relayed message must equal the parsed frame exactly, not just its type.
        QCOMPARE(trio.b.next(), parseJson(frame));
        trio.b.sendText(frame);
        QCOMPARE(trio.a.next(), parseJson(frame));
        // A third user never sees any of it.
        trio.c.sendText(frame);
        for (TestClient *client : {&trio.a, &trio.b, &trio.c}) {
            QVERIFY(client->sync());
            QCOMPARE(client->pending(), 0);
        }
    }

    void disconnectEndsCallWithPeerGone_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("callerLeaves");
        QTest::newRow("caller leaves ringing") << false << true;
        QTest::newRow("callee leaves ringing") << false << false;
        QTest::newRow("caller leaves call") << true << true;
        QTest::newRow("callee leaves call") << true << false;
    }
    void disconnectEndsCallWithPeerGone()
    {
        QFETCH(bool, connected);
        QFETCH(bool, callerLeaves);
        Trio trio;
        QVERIFY(trio.signIn());
        QVERIFY(trio.openAB(connected));
        TestClient &leaver = callerLeaves ? trio.a : trio.b;
        TestClient &stayer = callerLeaves ? trio.b : trio.a;
        const QString leaverId = leaver.id();
        leaver.close();
        // The stayer learns of the end first as peer_gone, before the presence change and the
        // leave.
        QCOMPARE(stayer.next(), Json(Json{{"type", "peer_gone"}, {"peer_id", toUtf8(leaverId)}}));
        if (connected)
            QCOMPARE(stayer.next(), presenceUpdate(stayer.id(), false));
        QCOMPARE(stayer.next(), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(leaverId)}}));
        // The one left behind is free for a new call.
        QVERIFY(!trio.ring(trio.c, stayer).is_null());
    }
};

// Runs the tests under a core application with no GUI.
QTEST_GUILESS_MAIN(ServerCallsTest)
#include "tst_server_calls.moc"
