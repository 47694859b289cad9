// Calls between two clients through the real server on the real engine with
// test sources, where one step of the set-up is made to fail: the call must
// end on both sides with a reason, never leave the peer waiting.

#include "app_state/app_state_harness.h"
#include "failing_api.h"
#include "server/server_harness.h"

#include "call/engine_webrtc_api.h"
#include "common/log_capture.h"
#include "core/async.h"

#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using namespace halvern::testing;
using namespace std::chrono_literals;

namespace {

// Places a call from `caller` to `callee` and accepts it; a set-up that fails
// at once may end it before the caller is seen connected.
bool connectCall(StartedClient &caller, StartedClient &callee)
{
    // Returns false on a timeout; the caller needs both ids and at least one listed peer before it
    // can place the call.
    if (!waitUntil([&] { return caller.state.myId() && callee.state.myId() && !caller.state.peers().isEmpty(); }))
        return false;
    caller.state.placeCall(*callee.state.myId());
    // acceptIncoming() only makes sense once the callee is ringing.
    if (!waitUntil([&] { return callee.state.callPhase() == CallPhase::ringingIncoming; }))
        return false;
    callee.state.acceptIncoming();
    return true;
}

QString reasonOf(const StartedClient &client)
{
    // "none" when no end reason was recorded, so a comparison failure still prints something
    // readable.
    return client.state.lastEndReason() ? toString(*client.state.lastEndReason()) : QStringLiteral("none");
}

} // namespace

class TstCallSetup : public QObject {
    Q_OBJECT

private slots:
    void failureEndsTheCallOnBothSides_data();
    void failureEndsTheCallOnBothSides();
    void connectedCallHasNoSetupFailure();
    void cleanupTestCase();
};

// callerFails chooses which side gets the broken engine; failing lists the FailingApi operations
// made to fail; detail is the expected lastError, empty when none is shown.
void TstCallSetup::failureEndsTheCallOnBothSides_data()
{
    QTest::addColumn<bool>("callerFails");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<bool>("dropCandidates");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("detail");
    const QString setupFailed = QStringLiteral("EndReason.setupFailed");
    const QString noMicrophone = QStringLiteral("The call could not be set up: no microphone could be opened.");
    QTest::newRow("caller's microphone") << true << QStringList{"getUserMedia"} << false << setupFailed << noMicrophone;
    QTest::newRow("callee's microphone") << false << QStringList{"getUserMedia"} << false << setupFailed
                                         << noMicrophone;
    QTest::newRow("offer") << true << QStringList{"createOffer"} << false << setupFailed << "";
    QTest::newRow("answer") << false << QStringList{"createAnswer"} << false << setupFailed << "";
    // A failing setRemoteDescription on the callee rejects the offer; the same failure on the
    // caller rejects the answer in the next row.
    QTest::newRow("the offer does not apply")
        << false << QStringList{"setRemoteDescription"} << false << setupFailed << "";
    QTest::newRow("the answer does not apply")
        << true << QStringList{"setRemoteDescription"} << false << setupFailed << "";
    // No operation fails; candidates are dropped on both sides, so the call never connects and
    // ends as notConnected.
    QTest::newRow("never connected") << true << QStringList{} << true << "EndReason.notConnected"
                                     << "";
}

void TstCallSetup::failureEndsTheCallOnBothSides()
{
    QFETCH(bool, callerFails);
    QFETCH(QStringList, failing);
    QFETCH(bool, dropCandidates);
    QFETCH(QString, reason);
    QFETCH(QString, detail);

    TestServer server;
    EngineWebRtcApi healthy;
    FailingApi broken;
    broken.failing = QSet<QString>(failing.begin(), failing.end());
    broken.dropCandidates = dropCandidates;
    // Without candidates neither side can connect: the broken side's shorter
    // limit decides which one gives up.
    FailingApi silent;
    silent.dropCandidates = dropCandidates;
    // When candidates are dropped, the other side uses `silent` so that neither side sends any;
    // otherwise it uses the working engine.
    WebRtcApi &other = dropCandidates ? static_cast<WebRtcApi &>(silent) : healthy;
    StartedClient caller(server.url(), callerFails ? static_cast<WebRtcApi &>(broken) : other);
    StartedClient callee(server.url(), callerFails ? other : static_cast<WebRtcApi &>(broken));
    StartedClient &failed = callerFails ? caller : callee;
    StartedClient &peer = callerFails ? callee : caller;
    // The peer keeps its default limit, so the failed side is the one that hangs up.
    failed.profile.controller.setSetupTimeout(3s);
    LogCapture logs;

    QVERIFY(connectCall(caller, callee));
    QVERIFY(waitUntil([&] { return failed.state.callPhase() == CallPhase::idle; }, 15000));
    QCOMPARE(reasonOf(failed), reason);
    // value_or turns a missing error into an empty string, matching rows with no detail.
    QCOMPARE(failed.state.lastError().value_or(QString()), detail);
    QVERIFY(failed.sound.calls.contains("play Sound.callEnd"));
    // Exactly one log line: the failed side hangs up once, not once per failing step.
    QCOMPARE(logs.messages("app.state").filter("call set-up failed, hanging up reason=").size(), 1);

    // The hang-up reaches the peer through the server.
    QVERIFY(waitUntil([&] { return peer.state.callPhase() == CallPhase::idle; }, 5000));
    // The peer does not report the failure as its own, only the remote hang-up.
    QCOMPARE(reasonOf(peer), QStringLiteral("EndReason.remoteHangup"));
    // The failed side has already released its local renderer; the peer may release its own a
    // little later, hence the wait.
    QVERIFY(!failed.profile.controller.localRenderer());
    QVERIFY(waitUntil([&] { return !peer.profile.controller.localRenderer(); }));
}

// A call that connects is not ended by the set-up limit afterwards.
void TstCallSetup::connectedCallHasNoSetupFailure()
{
    TestServer server;
    EngineWebRtcApi api;
    StartedClient caller(server.url(), api);
    StartedClient callee(server.url(), api);
    // Both sides get a 4 s limit so the 4.5 s wait below runs past it.
    caller.profile.controller.setSetupTimeout(4s);
    callee.profile.controller.setSetupTimeout(4s);
    QVERIFY(connectCall(caller, callee));
    QVERIFY(waitUntil([&] { return caller.state.callPhase() == CallPhase::connected; }));
    QVERIFY(waitUntil([&] {
        return caller.state.peerConnectionState() == PeerConnectionState::connected
               && callee.state.peerConnectionState() == PeerConnectionState::connected;
    }));
    // Longer than the 4 s limit: a timer still armed after connecting would have ended the call by
    // now.
    QTest::qWait(4500);
    // Compared through toString so a failure prints the phase names.
    QCOMPARE(toString(caller.state.callPhase()), toString(CallPhase::connected));
    QCOMPARE(toString(callee.state.callPhase()), toString(CallPhase::connected));
    // Hanging up ends the call on the callee as well, which also shows the call was still live.
    caller.state.hangUp();
    QVERIFY(waitUntil([&] { return callee.state.callPhase() == CallPhase::idle; }));
}

void TstCallSetup::cleanupTestCase()
{
    // Waits for every task on mediaPool() to finish before GStreamer is deinitialised after the
    // last test.
    mediaPool()->waitForDone();
    gst_deinit();
}

QTEST_MAIN(TstCallSetup)
#include "tst_call_setup.moc"
