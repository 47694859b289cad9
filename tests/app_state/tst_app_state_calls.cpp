#include "app_state_harness.h"
#include "common/log_capture.h"

using namespace halvern;
using testing::Harness;
using testing::LogCapture;
using testing::waitUntil;

Q_DECLARE_METATYPE(halvern::CallPhase)

namespace {
const QString channel = QStringLiteral("app.state");

// "accepted Q" names the sender; "accepted" comes from the called peer P.
QString peerOf(const QString &step)
{
    const QString named = step.section(QLatin1Char(' '), 1, 1);
    return named.isEmpty() ? QStringLiteral("P") : named;
}
} // namespace

// Connection status, the call state machine and notification.
class AppStateCallsTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { testing::drainEvents(); }

    void dropFromConnectedClearsAndEndsTheCall_data()
    {
        QTest::addColumn<bool>("inCall");
        QTest::addColumn<bool>("replacedFirst");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("sounds");
        QTest::newRow("idle") << false << false << "EndReason.signalingLost" << QStringList{"stopLoop"};
        QTest::newRow("ringing") << true << false << "EndReason.signalingLost"
                                 << QStringList{"loop Sound.ringtone", "stopLoop", "play Sound.callEnd"};
        QTest::newRow("replaced kept") << false << true << "EndReason.replaced" << QStringList{"stopLoop"};
    }

    void dropFromConnectedClearsAndEndsTheCall()
    {
        QFETCH(bool, inCall);
        QFETCH(bool, replacedFirst);
        QFETCH(QString, reason);
        QFETCH(QStringList, sounds);
        LogCapture logs;
        Harness h;
        h.signIn();
        h.deliver(R"({"type":"presence","online":[{"id":"P","busy":false}]})");
        QVERIFY(h.state.sendLobbyMessage("pending"));
        h.chat("m1", "P", "ME");
        if (inCall)
            h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})");
        if (replacedFirst)
            h.deliver(R"({"type":"error","code":"replaced","detail":"Signed in elsewhere."})");
        h.sound.calls.removeAll("play Sound.message");
        emit h.channel->streamEnded();
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::disconnected; }));
        QVERIFY(!h.state.myId());
        QVERIFY(h.state.peers().isEmpty());
        // The message written before the drop stays, pending, for the next sign-in.
        QCOMPARE(h.state.lobbyMessages().size(), 1);
        QCOMPARE(h.state.lobbyMessages()[0].status(), ChatStatus::pending);
        QCOMPARE(logs.count(channel, "chat pending kept n=1"), 1);
        QCOMPARE(h.state.unreadCount("P"), 1);
        QCOMPARE(toString(*h.state.lastEndReason()), reason);
        QCOMPARE(toString(h.state.callPhase()), toString(CallPhase::idle));
        QCOMPARE(h.sound.calls, sounds);
        QVERIFY(logs.count(channel, "connection status: disconnected") == 1);
    }

    void failedAttemptOnlyChangesTheStatus()
    {
        LogCapture logs;
        Harness h;
        h.client.start();
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::connecting; }));
        const int before = h.notifications;
        h.channel->fail("refused");
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::disconnected; }));
        QVERIFY(!h.state.lastEndReason());
        QCOMPARE(h.notifications, before + 1);
        QVERIFY(h.sound.calls.isEmpty());
    }

    void callStateMachine_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("sounds");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("started");
        QTest::addColumn<QString>("logLine");
        const QStringList ring{"loop Sound.ringtone"};
        const QStringList toneAfterRing{"loop Sound.ringtone", "stopLoop", "play Sound.callEnd"};
        QTest::newRow("place") << QStringList{"place  P "} << CallPhase::calling << ""
                               << "" << QStringList{} << QStringList{"call"} << "prepared"
                               << "placing call, toId=P";
        QTest::newRow("place blank") << QStringList{"place   "} << CallPhase::idle << ""
                                     << "" << QStringList{} << QStringList{} << "none"
                                     << "";
        QTest::newRow("place self") << QStringList{"place ME"} << CallPhase::idle << ""
                                    << "You cannot call yourself." << QStringList{} << QStringList{} << "none"
                                    << "refused self-call locally";
        QTest::newRow("place while calling")
            << QStringList{"place P", "place Q"} << CallPhase::calling << ""
            << "You are already in a call." << QStringList{} << QStringList{"call"} << "prepared"
            << "refused call, already in a call";
        QTest::newRow("calling accepted") << QStringList{"place P", "accepted"} << CallPhase::connected << ""
                                          << "" << QStringList{} << QStringList{"call"} << "caller"
                                          << "call accepted by peer";
        QTest::newRow("calling rejected")
            << QStringList{"place P", "rejected"} << CallPhase::idle << "EndReason.rejected"
            << "" << QStringList{"stopLoop"} << QStringList{"call"} << "prepared"
            << "call rejected by peer";
        QTest::newRow("calling hang up") << QStringList{"place P", "hangUp"} << CallPhase::idle
                                         << "EndReason.localHangup"
                                         << "" << QStringList{"stopLoop"} << QStringList{"call", "hangup"} << "prepared"
                                         << "hanging up";
        QTest::newRow("calling target_busy")
            << QStringList{"place P", "error target_busy"} << CallPhase::idle << "EndReason.callFailed"
            << "detail" << QStringList{"stopLoop"} << QStringList{"call"} << "prepared"
            << "server error, code=target_busy";
        QTest::newRow("idle target_busy") << QStringList{"error target_busy"} << CallPhase::idle << ""
                                          << "detail" << QStringList{} << QStringList{} << "none"
                                          << "";
        QTest::newRow("ringing stale_call")
            << QStringList{"incoming", "error stale_call"} << CallPhase::idle << "EndReason.callFailed"
            << "detail" << toneAfterRing << QStringList{} << "none"
            << "call end tone played reason=EndReason.callFailed";
        QTest::newRow("incoming") << QStringList{"incoming"} << CallPhase::ringingIncoming << ""
                                  << "" << ring << QStringList{} << "none"
                                  << "incoming call, fromId=P, callId=c1";
        QTest::newRow("accept") << QStringList{"incoming", "accept"} << CallPhase::connected << ""
                                << "" << QStringList{"loop Sound.ringtone", "stopLoop"} << QStringList{"accept"}
                                << "callee"
                                << "accepting call, callId=c1";
        QTest::newRow("reject") << QStringList{"incoming", "reject"} << CallPhase::idle << "EndReason.localHangup"
                                << "" << toneAfterRing << QStringList{"reject"} << "none"
                                << "rejecting call, callId=c1";
        QTest::newRow("caller gave up") << QStringList{"incoming", "hangup"} << CallPhase::idle
                                        << "EndReason.remoteHangup"
                                        << "" << toneAfterRing << QStringList{} << "none"
                                        << "call end tone played reason=EndReason.remoteHangup";
        QTest::newRow("connected hang up")
            << QStringList{"place P", "accepted", "hangUp"} << CallPhase::idle << "EndReason.localHangup"
            << "" << QStringList{"stopLoop", "play Sound.callEnd"} << QStringList{"call", "hangup"} << "caller"
            << "hanging up";
        QTest::newRow("connected remote hangup")
            << QStringList{"incoming", "accept", "hangup"} << CallPhase::idle << "EndReason.remoteHangup"
            << "" << QStringList{"loop Sound.ringtone", "stopLoop", "stopLoop", "play Sound.callEnd"}
            << QStringList{"accept"} << "callee"
            << "peer hung up";
        QTest::newRow("media failed") << QStringList{"place P", "accepted", "mediaFailed"} << CallPhase::idle
                                      << "EndReason.mediaFailed"
                                      << "" << QStringList{"stopLoop", "play Sound.callEnd"}
                                      << QStringList{"call", "hangup"} << "caller"
                                      << "call end tone played reason=EndReason.mediaFailed";
        QTest::newRow("failed before it connected")
            << QStringList{"place P", "accepted", "neverConnected"} << CallPhase::idle << "EndReason.notConnected"
            << "" << QStringList{"stopLoop", "play Sound.callEnd"} << QStringList{"call", "hangup"} << "caller"
            << "call set-up failed, hanging up reason=SetupFailure.notConnected";
        QTest::newRow("media failed while calling") << QStringList{"place P", "mediaFailed"} << CallPhase::calling << ""
                                                    << "" << QStringList{} << QStringList{"call"} << "prepared"
                                                    << "";
        QTest::newRow("peer gone calling")
            << QStringList{"place P", "peerGone"} << CallPhase::idle << "EndReason.peerGone"
            << "" << QStringList{"stopLoop"} << QStringList{"call"} << "prepared"
            << "peer disconnected";
        QTest::newRow("replaced ringing")
            << QStringList{"incoming", "error replaced"} << CallPhase::idle << "EndReason.replaced"
            << "" << toneAfterRing << QStringList{} << "none"
            << "call end tone played reason=EndReason.replaced";
        QTest::newRow("unknown code connected")
            << QStringList{"place P", "accepted", "error other"} << CallPhase::connected << ""
            << "detail" << QStringList{} << QStringList{"call"} << "caller"
            << "";
        QTest::newRow("hang up idle") << QStringList{"hangUp"} << CallPhase::idle << "EndReason.localHangup"
                                      << "" << QStringList{"stopLoop"} << QStringList{"hangup"} << "none"
                                      << "";
        // Answers that do not belong to the current call.
        QTest::newRow("calls that cross keep the ring")
            << QStringList{"place P", "incoming", "error target_busy"} << CallPhase::ringingIncoming << ""
            << "" << ring << QStringList{"call"} << "prepared"
            << "server error, code=target_busy";
        QTest::newRow("refusal after the ring was accepted")
            << QStringList{"place P", "incoming", "accept", "error already_in_call"} << CallPhase::connected << ""
            << "" << QStringList{"loop Sound.ringtone", "stopLoop"} << QStringList{"call", "accept"} << "callee"
            << "";
        QTest::newRow("accepted by someone else") << QStringList{"place P", "accepted Q"} << CallPhase::calling << ""
                                                  << "" << QStringList{} << QStringList{"call", "hangup"} << "prepared"
                                                  << "accepted without a matching call, fromId=Q";
        QTest::newRow("accepted after hanging up")
            << QStringList{"place P", "hangUp", "accepted"} << CallPhase::idle << "EndReason.localHangup"
            << "" << QStringList{"stopLoop"} << QStringList{"call", "hangup", "hangup"} << "prepared"
            << "accepted without a matching call, fromId=P";
        QTest::newRow("accepted while ringing")
            << QStringList{"incoming", "accepted"} << CallPhase::ringingIncoming << ""
            << "" << ring << QStringList{"hangup"} << "none"
            << "accepted without a matching call, fromId=P";
        QTest::newRow("rejected by someone else") << QStringList{"place P", "rejected Q"} << CallPhase::calling << ""
                                                  << "" << QStringList{} << QStringList{"call"} << "prepared"
                                                  << "rejected without a matching call, fromId=Q";
        QTest::newRow("rejected while ringing")
            << QStringList{"incoming", "rejected"} << CallPhase::ringingIncoming << ""
            << "" << ring << QStringList{} << "none"
            << "rejected without a matching call, fromId=P";
        QTest::newRow("someone else gone") << QStringList{"place P", "peerGone Q"} << CallPhase::calling << ""
                                           << "" << QStringList{} << QStringList{"call"} << "prepared"
                                           << "peer gone without a matching call, peerId=Q";
        QTest::newRow("hangup without a call") << QStringList{"hangup"} << CallPhase::idle << ""
                                               << "" << QStringList{} << QStringList{} << "none"
                                               << "hangup without a call";
        QTest::newRow("welcome clears without ending") << QStringList{"incoming", "welcome"} << CallPhase::idle << ""
                                                       << "" << ring << QStringList{} << "none"
                                                       << "";
    }

    void callStateMachine()
    {
        QFETCH(QStringList, steps);
        QFETCH(CallPhase, phase);
        QFETCH(QString, reason);
        QFETCH(QString, error);
        QFETCH(QStringList, sounds);
        QFETCH(QStringList, sent);
        QFETCH(QString, started);
        QFETCH(QString, logLine);
        LogCapture logs;
        Harness h;
        h.signIn();
        int attention = 0;
        for (const QString &step : steps) {
            const int before = h.notifications;
            if (step.startsWith("place")) {
                h.state.placeCall(step.mid(6));
            } else if (step == "incoming") {
                h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})");
                ++attention;
            } else if (step.startsWith("accepted")) {
                h.deliver(QStringLiteral("{\"type\":\"accepted\",\"from_id\":\"%1\"}").arg(peerOf(step)));
            } else if (step.startsWith("rejected")) {
                h.deliver(QStringLiteral("{\"type\":\"rejected\",\"from_id\":\"%1\"}").arg(peerOf(step)));
            } else if (step == "hangup") {
                h.deliver(R"({"type":"hangup"})");
            } else if (step.startsWith("peerGone")) {
                h.deliver(QStringLiteral("{\"type\":\"peer_gone\",\"peer_id\":\"%1\"}").arg(peerOf(step)));
            } else if (step == "welcome") {
                h.deliver(R"({"type":"welcome","id":"ME"})");
            } else if (step.startsWith("error ")) {
                h.deliver(
                    QStringLiteral("{\"type\":\"error\",\"code\":\"%1\",\"detail\":\"detail\"}").arg(step.mid(6)));
            } else if (step == "accept") {
                h.state.acceptIncoming();
            } else if (step == "reject") {
                h.state.rejectIncoming();
            } else if (step == "hangUp") {
                h.state.hangUp();
            } else if (step == "neverConnected") {
                QVERIFY(waitUntil([&] { return !h.api.connections.isEmpty(); }));
                QVERIFY(waitUntil([&] { return bool(h.api.connections.last()->onConnectionState); }));
                h.api.connections.last()->onConnectionState(PeerConnectionState::failed);
                // The controller reports it after the event that brought it.
                QVERIFY(waitUntil([&] { return h.state.callPhase() == CallPhase::idle; }));
            } else if (step == "mediaFailed") {
                if (h.state.callPhase() == CallPhase::connected) {
                    QVERIFY(waitUntil([&] { return !h.api.connections.isEmpty(); }));
                    QVERIFY(waitUntil([&] { return bool(h.api.connections.last()->onConnectionState); }));
                    h.api.connections.last()->onConnectionState(PeerConnectionState::connected);
                    h.api.connections.last()->onConnectionState(PeerConnectionState::failed);
                } else {
                    h.controller.onConnectionFailed();
                }
            }
            if (step == "place   ")
                QCOMPARE(h.notifications, before);
        }
        QCOMPARE(toString(h.state.callPhase()), toString(phase));
        QCOMPARE(h.state.lastEndReason() ? toString(*h.state.lastEndReason()) : QString(), reason);
        QCOMPARE(h.state.lastError().value_or(QString()), error);
        QCOMPARE(h.sound.calls, sounds);
        QCOMPARE(h.sentTypes(), sent);
        QCOMPARE(h.badge.calls.count("attention"), attention);
        if (!logLine.isEmpty())
            QVERIFY2(logs.count(channel, logLine) == 1, qPrintable(logs.messages(channel).join('\n')));
        const QStringList &journal = *h.api.journal;
        if (started == "none") {
            QTest::qWait(20);
            QVERIFY(journal.isEmpty());
        } else if (started == "prepared") {
            // A placed call gets its media ready while it rings, and offers nothing.
            QVERIFY(waitUntil([&] { return journal.contains("setStream:local:stream"); }));
            QTest::qWait(50);
            QVERIFY(!journal.contains("createOffer"));
        } else {
            QVERIFY(waitUntil([&] { return journal.contains("createPeerConnection"); }));
            // Only the calling side makes the offer.
            QTest::qWait(50);
            QCOMPARE(journal.contains("createOffer"), started == "caller");
        }
        if (started != "none" && phase == CallPhase::idle)
            QVERIFY(waitUntil([&] { return journal.contains("close"); }));
        QVERIFY(waitUntil([&] { return h.state.peerConnectionState() != PeerConnectionState::connecting; }));
    }

    // A ring that arrives during a call is turned down for its own call id and
    // leaves the call alone, unless it comes from the peer being called.
    void ringDuringACall_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("ringFrom");
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<QString>("incomingCallId");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("sounds");
        QTest::newRow("calling, someone else rings") << QStringList{"place"} << "Q" << CallPhase::calling << ""
                                                     << QStringList{"call", "reject"} << QStringList{};
        QTest::newRow("ringing, someone else rings")
            << QStringList{"incoming"} << "Q" << CallPhase::ringingIncoming << "c1" << QStringList{"reject"}
            << QStringList{"loop Sound.ringtone"};
        QTest::newRow("connected, someone else rings")
            << QStringList{"place", "accepted"} << "Q" << CallPhase::connected << "" << QStringList{"call", "reject"}
            << QStringList{};
        QTest::newRow("connected, the partner rings again")
            << QStringList{"place", "accepted"} << "P" << CallPhase::connected << "" << QStringList{"call", "reject"}
            << QStringList{};
        QTest::newRow("the peer we call rings us") << QStringList{"place"} << "P" << CallPhase::ringingIncoming << "c9"
                                                   << QStringList{"call"} << QStringList{"loop Sound.ringtone"};
    }
    void ringDuringACall()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, ringFrom);
        QFETCH(CallPhase, phase);
        QFETCH(QString, incomingCallId);
        QFETCH(QStringList, sent);
        QFETCH(QStringList, sounds);
        LogCapture logs;
        Harness h;
        h.signIn();
        for (const QString &step : before) {
            if (step == "place")
                h.state.placeCall("P");
            else if (step == "incoming")
                h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})");
            else if (step == "accepted")
                h.deliver(R"({"type":"accepted","from_id":"P"})");
        }
        const int attention = int(h.badge.calls.count("attention"));
        h.deliver(QStringLiteral(R"({"type":"incoming","from_id":"%1","call_id":"c9"})").arg(ringFrom));
        QCOMPARE(toString(h.state.callPhase()), toString(phase));
        QCOMPARE(h.state.callPeer(), std::optional<QString>("P"));
        QCOMPARE(h.state.incomingCallId().value_or(QString()), incomingCallId);
        QCOMPARE(h.sentTypes(), sent);
        QCOMPARE(h.sound.calls, sounds);
        const bool turnedDown = sent.last() == "reject";
        QCOMPARE(h.badge.calls.count("attention"), attention + (turnedDown ? 0 : 1));
        if (turnedDown) {
            QVERIFY2(h.channel->sent.last().contains(R"("call_id":"c9")"), qPrintable(h.channel->sent.last()));
            QCOMPARE(logs.count(channel, "rejecting ring during a call, fromId=" + ringFrom + ", callId=c9"), 1);
        }
        if (phase == CallPhase::ringingIncoming && incomingCallId == "c1") {
            // Accepting still answers the first ring.
            h.state.acceptIncoming();
            QVERIFY(h.channel->sent.last().contains(R"("call_id":"c1")"));
        }
    }

    // An unanswered call stops ringing by itself; the callee sees a hang-up.
    void unansweredCallGivesUp()
    {
        LogCapture logs;
        Harness h(std::chrono::milliseconds(200));
        h.signIn();
        h.state.placeCall(QStringLiteral("P"));
        QVERIFY(waitUntil([&] { return h.state.callPhase() == CallPhase::idle; }));
        QCOMPARE(toString(*h.state.lastEndReason()), QStringLiteral("EndReason.noAnswer"));
        QCOMPARE(h.sentTypes(), (QStringList{"call", "hangup"}));
        QCOMPARE(logs.count(channel, "call not answered, hanging up"), 1);
    }

    void answeredCallDoesNotGiveUp()
    {
        Harness h(std::chrono::milliseconds(100));
        h.signIn();
        h.state.placeCall(QStringLiteral("P"));
        h.deliver(R"({"type":"accepted","from_id":"P"})");
        QTest::qWait(300);
        QCOMPARE(toString(h.state.callPhase()), toString(CallPhase::connected));
        QCOMPARE(h.sentTypes(), (QStringList{"call"}));
    }

    void badgeGetsTheTotalBeforeListeners()
    {
        Harness h;
        QStringList seen;
        QObject::connect(&h.state, &AppState::changed, [&] {
            seen.append(h.badge.calls.filter("setUnread").last() + " total=" + QString::number(h.state.totalUnread()));
        });
        h.signIn();
        h.state.setWindowFocused(false);
        h.chat("m1", "P", "ME");
        h.deliver(R"({"type":"presence_join","id":"Z"})");
        QVERIFY(!seen.isEmpty());
        for (const QString &line : seen)
            QCOMPARE(line.section(' ', 1, 1), line.section('=', 1));
        QCOMPARE(seen.last(), "setUnread 1 total=1");
        QCOMPARE(h.badge.calls.filter("setUnread").size(), h.notifications);
        // Offer, Answer and Ice go to the controller without a notification.
        const int before = h.notifications;
        h.deliver(R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":0})");
        QCOMPARE(h.notifications, before);
    }
};

QTEST_MAIN(AppStateCallsTest)
#include "tst_app_state_calls.moc"
