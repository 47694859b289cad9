// CallController against a scripted engine, where orderings and failures are forced.

#include "call/call_controller.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "common/fake_webrtc_api.h"

#include <QTest>

using namespace halvern;
using namespace halvern::testing;
using namespace std::chrono_literals;

namespace {

// Drives CallController over FakeWebRtcApi, which records each engine call as a string in its
// journal, can pause a step behind a Gate until the test opens it, and can make a named call fail
// through a failures map. Tests use these to force an ordering of start, prepare, stop and relay
// messages, then compare the exact journal slice, the messages captured in Rig::sent and the
// callback counters. Log lines are matched with LogCapture on this channel.
const QString channel = QStringLiteral("call.controller");

// One controller over a fake engine, recording what it sends and how often it notifies.
struct Rig {
    FakeWebRtcApi api;
    QList<SignalingMessage> sent;
    int notifications = 0;
    int connectionFailures = 0;
    // Declared after sent and the counters, and members initialize in declaration order, so the
    // relay lambda and the callbacks set in the constructor only ever touch fields that already
    // exist.
    CallController controller{api,
                              {IceServer{{"stun:stun.example.org:3478"}, std::nullopt, std::nullopt}},
                              [this](const SignalingMessage &message) { sent.append(message); },
                              50ms,
                              20ms};

    Rig()
    {
        // Counts every change notification, so a test can read the count before a step and compare
        // afterwards to prove the step notified once, or not at all.
        controller.onChanged = [this] { ++notifications; };
        controller.onConnectionFailed = [this] { ++connectionFailures; };
    }

    // The fake connection created most recently, so it exists only after a start or prepare has
    // created one. After a stop and a new start it is the new call's connection.
    FakePeerConnection &connection() { return *api.connections.last(); }
    // Type names of the relayed messages in send order, via typeOf, so a test checks what went out
    // without unpacking each variant.
    QStringList typesSent() const
    {
        QStringList types;
        for (const auto &message : sent)
            types.append(typeOf(message));
        return types;
    }
    // Drops the set-up calls before the first occurrence of an entry, so a comparison starts at
    // the step under test.
    QStringList journalFrom(const QString &first) const { return api.journal->mid(api.journal->indexOf(first)); }
};

// Remote candidate for media section "0" at index 0, so each test varies only the candidate line.
Ice ice(const QString &line)
{
    return Ice{line, QStringLiteral("0"), 0};
}

} // namespace

class TstCallController : public QObject {
    Q_OBJECT

private slots:
    void callerStartsInOrder();
    void calleeBuffersEarlyCandidates();
    void offerBeforeStartIsDropped();
    void offerDuringCaptureWaitsForStart();
    void secondAnswerAndRenegotiationDropped();
    void failedRemoteDescriptionKeepsBuffer();
    void failedCandidateDoesNotStopOthers();
    void stopAtEachCheckPoint_data();
    void stopAtEachCheckPoint();
    void stopBeforeOfferIsSent();
    void secondStartIgnored();
    void audioOnlyWithoutCamera();
    void noMicrophone();
    void failuresAfterConnectionKeepCallRunning();
    void togglesSurviveCalls();
    void secondStopDoesNothing();
    void staleConnectionStateIgnored();
    void statisticsChangeDetection();
    void lateStatisticsDiscarded();
    void localCandidates();
    void stopReleasesEverything();
    void preparedCallerOnlyOffersAtStart_data();
    void preparedCallerOnlyOffersAtStart();
    void stopReleasesPreparedCall();
    void setUpIsTimedFromStartNotPrepare();
};

void TstCallController::callerStartsInOrder()
{
    Rig rig;
    await(rig.controller.start(true));
    // The caller's whole start: capture, connection, media attached, the current mute and camera
    // values pushed to the stream, both renderers created and then initialized, the local stream
    // shown, and only after all of that the offer.
    QCOMPARE(*rig.api.journal, (QStringList{"getUserMedia:1", "createPeerConnection", "addLocalMedia",
                                            "setAudioMuted:0", "setVideoEnabled:1", "createVideoRenderer:local",
                                            "createVideoRenderer:remote", "initialize:local", "initialize:remote",
                                            "setStream:local:stream", "createOffer", "setLocalDescription:offer"}));
    QCOMPARE(rig.api.lastServers.size(), 1);
    QCOMPARE(rig.typesSent(), QStringList{"offer"});
    QCOMPARE(std::get<Offer>(rig.sent.first()).sdp, QStringLiteral("v=0 offer"));
    QVERIFY(rig.controller.hasLocalVideo());
    QVERIFY(rig.controller.localRenderer() && rig.controller.localRenderer()->textureId());
    QVERIFY(rig.controller.remoteRenderer() && rig.controller.remoteRenderer()->textureId());
    // Nothing has reported a state to the fake connection yet, so the controller still shows the
    // state of a fresh connection.
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::newConnection);
    QVERIFY(!rig.controller.mediaError());

    // The answer goes in, later candidates at once.
    await(rig.controller.handleMessage(Answer{"v=0 answer"}));
    await(rig.controller.handleMessage(ice("candidate:1 typ host")));
    QCOMPARE(rig.journalFrom("setRemoteDescription:answer:v=0 answer"),
             (QStringList{"setRemoteDescription:answer:v=0 answer", "addIceCandidate:candidate:1 typ host"}));
}

void TstCallController::calleeBuffersEarlyCandidates()
{
    Rig rig;
    await(rig.controller.start(false));
    QVERIFY(rig.sent.isEmpty());
    // Not awaited: a candidate needs a remote description first, so these two are held. The
    // journal shows them replayed in arrival order right after the offer is applied and before the
    // answer is created, while candidate 3, arriving later, is added at once.
    rig.controller.handleMessage(ice("candidate:1 typ host"));
    rig.controller.handleMessage(ice("candidate:2 typ srflx"));
    await(rig.controller.handleMessage(Offer{"v=0 offer"}));
    await(rig.controller.handleMessage(ice("candidate:3 typ relay")));
    QCOMPARE(rig.journalFrom("setRemoteDescription:offer:v=0 offer"),
             (QStringList{"setRemoteDescription:offer:v=0 offer", "addIceCandidate:candidate:1 typ host",
                          "addIceCandidate:candidate:2 typ srflx", "createAnswer", "setLocalDescription:answer",
                          "addIceCandidate:candidate:3 typ relay"}));
    QCOMPARE(rig.typesSent(), QStringList{"answer"});
    QCOMPARE(std::get<Answer>(rig.sent.first()).sdp, QStringLiteral("v=0 answer"));
}

void TstCallController::offerBeforeStartIsDropped()
{
    Rig rig;
    LogCapture logs;
    // With no call there is nothing to apply the offer to: it is logged with its type and no
    // connection is created.
    await(rig.controller.handleMessage(Offer{"v=0 offer"}));
    QCOMPARE(logs.count(channel, "dropped relay message, no active call, type=offer"), 1);
    QVERIFY(rig.api.connections.isEmpty());
    // Other messages are not queued at all.
    QVERIFY(rig.controller.handleMessage(Hangup{}).isFinished());
}

void TstCallController::offerDuringCaptureWaitsForStart()
{
    Rig rig;
    rig.api.captureGate = std::make_shared<Gate>();
    auto gate = rig.api.captureGate;
    const QFuture<void> started = rig.controller.start(false);
    // start is now paused inside media capture; the offer is sent while it is still running.
    QVERIFY(waitUntil([&] { return gate->entered(); }));
    const QFuture<void> handled = rig.controller.handleMessage(Offer{"v=0 offer"});
    gate->open();
    // The offer waits for the start to finish instead of being dropped as arriving with no call,
    // so once the gate opens the start completes first and the offer is answered.
    await(handled);
    QVERIFY(started.isFinished());
    QCOMPARE(rig.typesSent(), QStringList{"answer"});
}

void TstCallController::secondAnswerAndRenegotiationDropped()
{
    Rig rig;
    LogCapture logs;
    await(rig.controller.start(true));
    await(rig.controller.handleMessage(Answer{"v=0 answer"}));
    await(rig.controller.handleMessage(Answer{"v=0 answer again"}));
    await(rig.controller.handleMessage(Offer{"v=0 renegotiate"}));
    // The first answer is applied; a second answer and any offer on a call already set up are each
    // logged once and dropped, leaving one remote description in the journal.
    QCOMPARE(logs.count(channel, "dropped extra answer"), 1);
    QCOMPARE(logs.count(channel, "dropped renegotiation offer"), 1);
    QCOMPARE(rig.api.journal->filter("setRemoteDescription").size(), 1);
}

void TstCallController::failedRemoteDescriptionKeepsBuffer()
{
    Rig rig;
    await(rig.controller.start(false));
    // A callee start already creates the connection, so the failure can be set on it before the
    // offer arrives.
    rig.connection().failures["setRemoteDescription"] = "bad sdp";
    await(rig.controller.handleMessage(ice("candidate:1 typ host")));
    await(rig.controller.handleMessage(Offer{"v=0 offer"}));
    // The failure becomes the media error, and candidates from before and after the failed offer
    // both stay buffered: none is added and no answer goes out.
    QCOMPARE(rig.controller.mediaError(), QStringLiteral("Could not apply the remote description: bad sdp"));
    await(rig.controller.handleMessage(ice("candidate:2 typ host")));
    QVERIFY(rig.api.journal->filter("addIceCandidate").isEmpty());
    QVERIFY(rig.sent.isEmpty());

    // A later offer that applies takes both buffered candidates.
    rig.connection().failures.clear();
    // Resending the offer once it can apply replays both buffered candidates in arrival order.
    await(rig.controller.handleMessage(Offer{"v=0 offer"}));
    QCOMPARE(rig.api.journal->filter("addIceCandidate"),
             (QStringList{"addIceCandidate:candidate:1 typ host", "addIceCandidate:candidate:2 typ host"}));
}

void TstCallController::failedCandidateDoesNotStopOthers()
{
    Rig rig;
    await(rig.controller.start(true));
    rig.connection().failures["addIceCandidate"] = "bad candidate";
    rig.controller.handleMessage(ice("candidate:1 typ host"));
    rig.controller.handleMessage(ice("candidate:2 typ host"));
    // Both buffered candidates are tried although the first one fails; the failure only sets the
    // media error.
    await(rig.controller.handleMessage(Answer{"v=0 answer"}));
    QCOMPARE(rig.api.journal->filter("addIceCandidate").size(), 2);
    QCOMPARE(rig.controller.mediaError(), QStringLiteral("Could not apply the remote ICE candidate: bad candidate"));
}

void TstCallController::stopAtEachCheckPoint_data()
{
    // Each row names the start step where a gate pauses the caller, the log line the abandoned
    // start writes and the release calls expected once the gate opens, in order. The order differs
    // per row: after capture only the stream goes, after attach the connection closes before the
    // stream is disposed, and after renderers both renderers are cleared and disposed first.
    QTest::addColumn<QString>("point");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("releases");
    QTest::newRow("capture") << "capture"
                             << "start abandoned after mic capture, call already ended" << QStringList{"disposeStream"};
    QTest::newRow("connection") << "connection"
                                << "start abandoned after peer connection creation, call already ended"
                                << QStringList{"disposeStream", "close"};
    QTest::newRow("attach") << "attach"
                            << "start abandoned after attaching local media, call already ended"
                            << QStringList{"close", "disposeStream"};
    QTest::newRow("renderers") << "renderers"
                               << "start abandoned after renderer initialization, call already ended"
                               << QStringList{"setStream:local:none",
                                              "disposeRenderer:local",
                                              "setStream:remote:none",
                                              "disposeRenderer:remote",
                                              "close",
                                              "disposeStream"};
}

void TstCallController::stopAtEachCheckPoint()
{
    QFETCH(QString, point);
    QFETCH(QString, line);
    QFETCH(QStringList, releases);
    Rig rig;
    LogCapture logs;
    auto gate = std::make_shared<Gate>();
    if (point == "capture")
        rig.api.captureGate = gate;
    else if (point == "connection")
        rig.api.connectionGate = gate;
    else if (point == "attach")
        rig.api.attachGate = gate;
    else
        rig.api.rendererGate = gate;

    const QFuture<void> started = rig.controller.start(true);
    QVERIFY(waitUntil([&] { return gate->entered(); }));
    // The stop is queued behind the paused start; opening the gate lets the start notice the call
    // has ended and release what it acquired itself.
    const QFuture<void> stopped = rig.controller.stop();
    const int notificationsBefore = rig.notifications;
    const qsizetype journalBefore = rig.api.journal->size();
    gate->open();
    await(stopped);
    // The stop waits for the start, so once it finishes the start is finished too.
    QVERIFY(started.isFinished());
    QCOMPARE(logs.count(channel, line), 1);
    QStringList after = rig.api.journal->mid(journalBefore);
    // Set-up steps that may still run after the gate opens are removed, leaving only the release
    // calls to compare with the row.
    after.removeAll("setAudioMuted:0");
    after.removeAll("setVideoEnabled:1");
    after.removeAll("initialize:remote");
    after.removeAll("setStream:local:stream");
    QCOMPARE(after, releases);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(!rig.controller.localRenderer());
    // The queued stop finds nothing: no field changes, no notification.
    QCOMPARE(rig.notifications, notificationsBefore);
    // The start did its own releasing, so the queued stop found no call and never reported the
    // connection as closed.
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::newConnection);
}

void TstCallController::stopBeforeOfferIsSent()
{
    Rig rig;
    LogCapture logs;
    rig.api.offerGate = std::make_shared<Gate>();
    auto gate = rig.api.offerGate;
    // The gate sits in offer creation, so every earlier set-up step has completed before the stop
    // is queued.
    rig.controller.start(true);
    QVERIFY(waitUntil([&] { return gate->entered(); }));
    const QFuture<void> stopped = rig.controller.stop();
    gate->open();
    await(stopped);
    // The finished offer is logged and never relayed, and the stop releases the connection, stream
    // and both renderers. Unlike the check-point rows, the state ends closed.
    QCOMPARE(logs.count(channel, "offer suppressed, call already ended"), 1);
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(rig.connection().closed);
    QVERIFY(rig.api.streams.first()->disposed);
    QVERIFY(rig.api.renderers.at(0)->disposed && rig.api.renderers.at(1)->disposed);
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::closed);
}

void TstCallController::secondStartIgnored()
{
    Rig rig;
    LogCapture logs;
    await(rig.controller.start(true));
    rig.connection().failures["addIceCandidate"] = "x";
    await(rig.controller.handleMessage(Answer{"v=0 answer"}));
    await(rig.controller.handleMessage(ice("candidate:1 typ host")));
    // A media error left by a failing candidate, to show that the ignored second start leaves it
    // in place.
    const auto error = rig.controller.mediaError();
    QVERIFY(error);
    await(rig.controller.start(true));
    QCOMPARE(logs.count(channel, "start ignored, already active"), 1);
    // The call is active, so the start changes nothing: the error is not cleared and no second
    // connection is created.
    QCOMPARE(rig.controller.mediaError(), error);
    QCOMPARE(rig.api.connections.size(), 1);
}

void TstCallController::audioOnlyWithoutCamera()
{
    Rig rig;
    LogCapture logs;
    rig.api.cameraError = "NotFoundError: no camera found";
    await(rig.controller.start(true));
    QVERIFY(rig.controller.cameraFailure() == CameraFailureReason::noCamera);
    // A camera error makes start retry with audio only; the failure is kept as its reason, no
    // media error is set and the offer still goes out.
    QCOMPARE(logs.count(channel, "camera capture failed, retrying audio only: NotFoundError: no camera found"), 1);
    QVERIFY(!rig.controller.hasLocalVideo());
    QVERIFY(!rig.controller.mediaError());
    QCOMPARE(rig.typesSent(), QStringList{"offer"});
    rig.controller.setCameraEnabled(false);
    // The camera toggle still reaches the audio-only stream.
    QVERIFY(!rig.api.streams.first()->videoEnabled);
}

void TstCallController::noMicrophone()
{
    Rig rig;
    rig.api.cameraError = "NotAllowedError: camera refused";
    rig.api.microphoneError = "NotFoundError: no microphone found";
    await(rig.controller.start(true));
    // The camera failure reason follows the error name: a NotAllowedError gives cameraDenied here,
    // where a NotFoundError gave noCamera.
    QVERIFY(rig.controller.cameraFailure() == CameraFailureReason::cameraDenied);
    QCOMPARE(rig.controller.mediaError(), QStringLiteral("Microphone unavailable: NotFoundError: no microphone found"));
    // Without a microphone the start ends before any connection is created.
    QVERIFY(rig.api.connections.isEmpty());
    const int before = rig.notifications;
    await(rig.controller.stop());
    // Stopping after a failed start finds no call: it does not notify, and both failure fields
    // stay readable until the next start.
    QCOMPARE(rig.notifications, before);
    QVERIFY(rig.controller.cameraFailure() == CameraFailureReason::cameraDenied);
    QVERIFY(rig.controller.mediaError());

    // The next start clears both.
    rig.api.cameraError.reset();
    rig.api.microphoneError.reset();
    await(rig.controller.start(false));
    QVERIFY(!rig.controller.cameraFailure());
    QVERIFY(!rig.controller.mediaError());
}

void TstCallController::failuresAfterConnectionKeepCallRunning()
{
    Rig rig;
    rig.api.attachGate.reset();
    rig.api.rendererError = "no texture";
    await(rig.controller.start(true));
    // A renderer failure comes after the connection exists, so it only sets the media error: the
    // call carries on and the offer is sent.
    QCOMPARE(rig.controller.mediaError(), QStringLiteral("Could not start the video preview: no texture"));
    QVERIFY(rig.controller.localRenderer());
    // The remote renderer was created but never initialized, so it has no texture, and stop still
    // disposes it.
    QVERIFY(rig.controller.remoteRenderer()); // created, not initialized
    QVERIFY(!rig.controller.remoteRenderer()->textureId());
    QCOMPARE(rig.typesSent(), QStringList{"offer"});
    await(rig.controller.stop());
    QVERIFY(rig.api.renderers.at(1)->disposed);

    Rig attach;
    await(attach.controller.start(false));
    attach.connection().failures["createAnswer"] = "no codecs";
    await(attach.controller.handleMessage(Offer{"v=0 offer"}));
    // A failed answer creation sets the media error and relays nothing.
    QCOMPARE(attach.controller.mediaError(), QStringLiteral("Could not create the answer: no codecs"));
    QVERIFY(attach.sent.isEmpty());
}

void TstCallController::togglesSurviveCalls()
{
    Rig rig;
    // Toggles can be set before any call; start applies them to the stream it captures.
    rig.controller.setMuted(true);
    await(rig.controller.start(true));
    QVERIFY(rig.api.streams.at(0)->audioMuted);
    rig.controller.setCameraEnabled(false);
    QVERIFY(!rig.api.streams.at(0)->videoEnabled);
    await(rig.controller.stop());
    QVERIFY(rig.controller.isMuted());
    QVERIFY(!rig.controller.isCameraEnabled());
    await(rig.controller.start(false));
    // The second call captures a new stream, and both toggles carried over from the first call are
    // applied to it.
    QVERIFY(rig.api.streams.at(1)->audioMuted);
    QVERIFY(!rig.api.streams.at(1)->videoEnabled);
    const int before = rig.notifications;
    rig.controller.setMuted(false);
    QVERIFY(!rig.api.streams.at(1)->audioMuted);
    // A toggle changed during a call reaches the stream and notifies exactly once.
    QCOMPARE(rig.notifications, before + 1);
}

void TstCallController::secondStopDoesNothing()
{
    Rig rig;
    await(rig.controller.start(true));
    await(rig.controller.stop());
    const int before = rig.notifications;
    const QStringList journal = *rig.api.journal;
    // With nothing left to release, a repeated stop neither notifies nor calls the engine.
    await(rig.controller.stop());
    QCOMPARE(rig.notifications, before);
    QCOMPARE(*rig.api.journal, journal);
}

void TstCallController::staleConnectionStateIgnored()
{
    Rig rig;
    LogCapture logs;
    await(rig.controller.start(true));
    auto first = rig.api.connections.first();
    // A copy of the first connection's callback, kept so it can be called again after the
    // controller has cleared it.
    const auto report = first->onConnectionState;
    report(PeerConnectionState::connected);
    report(PeerConnectionState::failed);
    // Each failed report reaches onConnectionFailed, the repeated one included, so the count is 2.
    report(PeerConnectionState::failed);
    QCOMPARE(rig.connectionFailures, 2);
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::failed);

    await(rig.controller.stop());
    // stop empties the callback before closing the connection, so a state reported while closing
    // cannot reach the controller.
    QVERIFY(!first->onConnectionState); // emptied before close
    await(rig.controller.start(true));
    // The saved copy, called during the next call, is recognized as belonging to the ended call:
    // it is logged and changes neither the new call's state nor the failure count.
    report(PeerConnectionState::connected);
    QCOMPARE(logs.count(channel, "ignored connection state from an ended call, state=connected"), 1);
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::newConnection);
    QCOMPARE(rig.connectionFailures, 2);
}

void TstCallController::statisticsChangeDetection()
{
    Rig rig;
    await(rig.controller.start(true));
    auto &connection = rig.connection();
    // Builds an inbound-rtp stats entry with kind, bytes received and frames decoded, the fields
    // the controller reads.
    const auto inbound = [](const QString &kind, qint64 bytes, qint64 frames) {
        return StatsSnapshot{"inbound-rtp", {{"kind", kind}, {"bytesReceived", bytes}, {"framesDecoded", frames}}};
    };
    connection.stats = {inbound("audio", 100, 0), inbound("video", 1000, 5)};
    // The controller polls for statistics by itself; the test waits until a poll has taken the new
    // values.
    QVERIFY(waitUntil([&] { return rig.controller.inboundAudioBytes() == 100; }));
    QVERIFY(rig.controller.inboundVideo() == (InboundVideoStats{1000, 5}));

    // Unchanged samples: polls go on, nobody is told.
    const int requests = connection.statsRequests;
    const int before = rig.notifications;
    // Three more polls with identical samples leave the counter unchanged, so unchanged statistics
    // never notify.
    QVERIFY(waitUntil([&] { return connection.statsRequests >= requests + 3; }));
    QCOMPARE(rig.notifications, before);

    connection.stats = {inbound("audio", 100, 0), inbound("video", 1000, 6)};
    QVERIFY(waitUntil([&] { return rig.controller.inboundVideo() == (InboundVideoStats{1000, 6}); }));
    // Only the video frame count changed, from 5 to 6, and that single change notifies exactly
    // once.
    QCOMPARE(rig.notifications, before + 1);

    LogCapture logs;
    connection.failures["getStats"] = "engine busy";
    QVERIFY(waitUntil([&] { return logs.count(channel, "stats poll failed: engine busy") > 0; }));
    // A failed poll is logged and keeps the last values instead of clearing them.
    QVERIFY(rig.controller.inboundVideo() == (InboundVideoStats{1000, 6}));

    await(rig.controller.stop());
    // stop clears the statistics and ends polling: no request is made in the 150 ms that follow.
    QVERIFY(!rig.controller.inboundAudioBytes());
    const int stoppedAt = connection.statsRequests;
    QTest::qWait(150);
    QCOMPARE(connection.statsRequests, stoppedAt);
}

void TstCallController::lateStatisticsDiscarded()
{
    Rig rig;
    await(rig.controller.start(true));
    auto &connection = rig.connection();
    auto gate = std::make_shared<Gate>();
    connection.gates["getStats"] = gate;
    connection.stats = {StatsSnapshot{"inbound-rtp", {{"kind", "audio"}, {"bytesReceived", 7}}}};
    // A poll is now paused inside getStats, with its result still to come.
    QVERIFY(waitUntil([&] { return gate->entered(); }));
    await(rig.controller.stop());
    const int before = rig.notifications;
    gate->open();
    QTest::qWait(50);
    // The result arrives after the stop and is discarded: the values stay empty and nobody is
    // notified.
    QVERIFY(!rig.controller.inboundAudioBytes());
    QCOMPARE(rig.notifications, before);
}

void TstCallController::localCandidates()
{
    Rig rig;
    LogCapture logs;
    await(rig.controller.start(false));
    const auto gathered = rig.connection().onIceCandidate;
    // An empty candidate line is neither relayed nor logged.
    gathered(IceCandidate{"", "0", 0});
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(logs.messages(channel).filter("local ICE").isEmpty());
    gathered(IceCandidate{"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", 0});
    gathered(IceCandidate{"candidate:2 1 udp 1 10.0.0.1 9", std::nullopt, std::nullopt});
    // The logged type is the token after "typ"; a line without one is logged as unknown.
    QCOMPARE(logs.count(channel, "local ICE candidate, type=host"), 1);
    QCOMPARE(logs.count(channel, "local ICE candidate, type=unknown"), 1);
    QCOMPARE(rig.typesSent(), (QStringList{"ice", "ice"}));
    const Ice first = std::get<Ice>(rig.sent.at(0));
    QCOMPARE(first.sdpMid, std::optional<QString>("0"));
    QCOMPARE(first.sdpMLineIndex, std::optional<qint64>(0));
    // sdpMid and sdpMLineIndex are relayed as gathered, so a missing value stays missing rather
    // than being filled in.
    QCOMPARE(std::get<Ice>(rig.sent.at(1)).sdpMid, std::nullopt);
}

void TstCallController::stopReleasesEverything()
{
    Rig rig;
    await(rig.controller.start(true));
    rig.connection().onRemoteStream(std::make_shared<FakeRemoteStream>(true));
    QVERIFY(rig.controller.hasRemoteVideo());
    // A remote stream arriving on the connection is attached to the remote renderer.
    QVERIFY(rig.api.renderers.at(1)->stream);
    const qsizetype at = rig.api.journal->size();
    await(rig.controller.stop());
    // The release order: close the connection, dispose the local stream, then for each renderer
    // clear its stream and dispose it.
    QCOMPARE(rig.api.journal->mid(at),
             (QStringList{"close", "disposeStream", "setStream:local:none", "disposeRenderer:local",
                          "setStream:remote:none", "disposeRenderer:remote"}));
    QVERIFY(!rig.controller.hasRemoteVideo());
    QVERIFY(!rig.controller.remoteRenderer());
    QVERIFY(rig.controller.peerConnectionState() == PeerConnectionState::closed);

    // Relay messages queued before a stop belong to the ended call.
    LogCapture logs;
    auto gate = std::make_shared<Gate>();
    rig.api.captureGate = gate;
    rig.controller.start(true);
    // The answer is queued while the new start is paused in capture; the stop then ends the call
    // it belongs to.
    const QFuture<void> late = rig.controller.handleMessage(Answer{"v=0 answer"});
    rig.controller.stop();
    gate->open();
    await(late);
    // Dropped with its own log line, distinct from the one for a message that arrives when no call
    // exists.
    QCOMPARE(logs.count(channel, "dropped relay message, call already ended, type=answer"), 1);
}

void TstCallController::preparedCallerOnlyOffersAtStart_data()
{
    // A callee start takes the prepared connection too: both sides called
    // each other at once, and this one ended up answering.
    QTest::addColumn<bool>("isCaller");
    QTest::newRow("accepted") << true;
    QTest::newRow("crossed, answering") << false;
}

void TstCallController::preparedCallerOnlyOffersAtStart()
{
    QFETCH(bool, isCaller);
    Rig rig;
    await(rig.controller.prepare());
    // prepare runs the caller's set-up up to the local preview but stops short of the offer, and
    // relays nothing.
    QCOMPARE(*rig.api.journal,
             (QStringList{"getUserMedia:1", "createPeerConnection", "addLocalMedia", "setAudioMuted:0",
                          "setVideoEnabled:1", "createVideoRenderer:local", "createVideoRenderer:remote",
                          "initialize:local", "initialize:remote", "setStream:local:stream"}));
    QVERIFY(rig.sent.isEmpty());
    QVERIFY(rig.controller.hasLocalVideo());

    const qsizetype at = rig.api.journal->size();
    await(rig.controller.start(isCaller));
    // One connection in all: start takes over the prepared call instead of building a new one.
    QCOMPARE(rig.api.connections.size(), 1);
    if (isCaller) {
        // The caller start adds only the offer.
        QCOMPARE(rig.api.journal->mid(at), (QStringList{"createOffer", "setLocalDescription:offer"}));
        QCOMPARE(rig.typesSent(), QStringList{"offer"});
    } else {
        // A callee start adds no engine calls and answers the offer when it comes.
        QCOMPARE(rig.api.journal->mid(at), QStringList{});
        await(rig.controller.handleMessage(Offer{"v=0 offer"}));
        QCOMPARE(rig.typesSent(), QStringList{"answer"});
    }
    // Only one start takes it.
    LogCapture logs;
    await(rig.controller.start(isCaller));
    // The prepared call is taken once; the next start finds the call active and is ignored.
    QCOMPARE(logs.count(channel, "start ignored, already active"), 1);
}

void TstCallController::stopReleasesPreparedCall()
{
    Rig rig;
    await(rig.controller.prepare());
    await(rig.controller.stop());
    // Stopping a prepared call releases the connection, the stream and both renderers, just as
    // stopping a started one does.
    QVERIFY(rig.connection().closed);
    QVERIFY(rig.api.streams.first()->disposed);
    QVERIFY(rig.api.renderers.at(0)->disposed && rig.api.renderers.at(1)->disposed);

    // The next call starts from nothing, and a preparation overtaken by a stop
    // undoes itself.
    await(rig.controller.start(true));
    // Nothing of the prepared call is reused: the start creates a second connection.
    QCOMPARE(rig.api.connections.size(), 2);
    QCOMPARE(rig.typesSent(), QStringList{"offer"});
    await(rig.controller.stop());
    auto gate = std::make_shared<Gate>();
    rig.api.captureGate = gate;
    const QFuture<void> prepared = rig.controller.prepare();
    // The stop overtakes a preparation paused in capture.
    rig.controller.stop();
    gate->open();
    await(prepared);
    // The captured stream is disposed after the preparation finishes, hence the wait; no
    // connection is created for it.
    QVERIFY(waitUntil([&] { return rig.api.streams.last()->disposed; }));
    QCOMPARE(rig.api.connections.size(), 2);
}

void TstCallController::setUpIsTimedFromStartNotPrepare()
{
    Rig rig;
    QList<SetupFailure> failures;
    rig.controller.onSetupFailed = [&](SetupFailure failure) { failures.append(failure); };
    // 100 ms, so the 300 ms wait below is three times the set-up timeout.
    rig.controller.setSetupTimeout(100ms);
    await(rig.controller.prepare());
    // Ringing for longer than a set-up may take is no failure.
    QTest::qWait(300);
    QVERIFY(failures.isEmpty());
    // The timer starts here; the fake reports no state, so the call never connects and exactly one
    // notConnected failure follows.
    rig.controller.start(true);
    QVERIFY(waitUntil([&] { return !failures.isEmpty(); }));
    QCOMPARE(failures.size(), 1);
    QVERIFY(failures.first() == SetupFailure::notConnected);
}

QTEST_GUILESS_MAIN(TstCallController)
#include "tst_call_controller.moc"
