// What our side offers and answers, on the real engine with test sources:
// against another implementation's numbering, without a camera, and against
// a video codec we cannot decode.

#include "failing_api.h"
#include "foreign_peer.h"

#include "call/call_controller.h"
#include "call/engine_webrtc_api.h"
#include "call/sdp_codecs.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/async.h"

#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using namespace halvern::testing;
using namespace std::chrono_literals;

namespace {

// Two controllers of one call; `rewrite` may change what travels.
struct CallPair {
    // Queued calls aimed at this object deliver each message from the event loop after the sending
    // call has returned, never inside it.
    QObject relay;
    std::unique_ptr<CallController> caller;
    std::unique_ptr<CallController> callee;
    QList<SignalingMessage> fromCaller;
    QList<SignalingMessage> fromCallee;
    // Applied before logging, so fromCaller and fromCallee record what was actually delivered, not
    // what was sent.
    std::function<SignalingMessage(SignalingMessage)> rewrite = [](SignalingMessage m) { return m; };

    CallPair(WebRtcApi &callerApi, WebRtcApi &calleeApi)
    {
        // Captures `peer` as a reference to the unique_ptr, not its value: the caller's callback
        // is built while `callee` is still null and only dereferences it when a queued message
        // arrives, after both exist.
        const auto relayTo = [this](std::unique_ptr<CallController> &peer, QList<SignalingMessage> &log) {
            return [this, &peer, &log](const SignalingMessage &sent) {
                const SignalingMessage message = rewrite(sent);
                log.append(message);
                QMetaObject::invokeMethod(
                    &relay, [&peer, message] { peer->handleMessage(message); }, Qt::QueuedConnection);
            };
        };
        caller = std::make_unique<CallController>(callerApi, QList<IceServer>(), relayTo(callee, fromCaller), 200ms);
        callee = std::make_unique<CallController>(calleeApi, QList<IceServer>(), relayTo(caller, fromCallee), 200ms);
    }
    // Both stops are started before either is awaited, so the two controllers shut down together
    // rather than one after the other.
    ~CallPair()
    {
        const QFuture<void> callerStopped = caller->stop();
        const QFuture<void> calleeStopped = callee->stop();
        await(callerStopped);
        await(calleeStopped);
    }
    void start()
    {
        // The callee starts first, with false; the caller starts second, with true.
        callee->start(false);
        caller->start(true);
    }
};

// Returns the SDP of the first message holding alternative T, or an empty string if there is none.
template<typename T>
QString sdpOf(const QList<SignalingMessage> &messages)
{
    for (const SignalingMessage &message : messages) {
        if (const auto *description = std::get_if<T>(&message))
            return description->sdp;
    }
    return {};
}

QString directionOf(const QString &sdp, const QString &kind)
{
    for (const MediaSection &section : mediaSectionsOf(sdp)) {
        if (section.kind == kind)
            return section.direction;
    }
    // A missing section reads "absent", so a comparison against any direction fails and shows why.
    return QStringLiteral("absent");
}

qint64 framesDecoded(const CallController &controller)
{
    const auto video = controller.inboundVideo();
    // Zero until inbound video stats exist, so waits can poll before video has started.
    return video ? video->framesDecoded.value_or(0) : 0;
}

} // namespace

class TstCallNegotiation : public QObject {
    Q_OBJECT

private slots:
    void foreignNumberingAnsweredInKind();
    void audioOnlyCallerSeesTheCallee();
    void undecodableVideoKeepsTheSound();
    void cleanupTestCase();
};

// The peer numbers Opus 109 and VP8 120: we answer both lines sendrecv under
// those numbers, decode its video, and our packets carry its numbers.
void TstCallNegotiation::foreignNumberingAnsweredInKind()
{
    EngineWebRtcApi api;
    QList<SignalingMessage> toForeign;
    std::unique_ptr<CallController> ours;
    QObject relay;
    // `ours` is captured by reference and assigned only afterwards; the queued hop means the
    // foreign peer's messages reach it from the event loop.
    ForeignPeer foreign([&](const SignalingMessage &message) {
        QMetaObject::invokeMethod(
            &relay, [&ours, message] { ours->handleMessage(message); }, Qt::QueuedConnection);
    });
    ours = std::make_unique<CallController>(
        api, QList<IceServer>(), [&](const SignalingMessage &message) { toForeign.append(message); }, 200ms);
    LogCapture logs;
    // Our side is started and settled before the foreign peer calls, so its offer finds a running
    // controller.
    await(ours->start(false));
    QVERIFY(waitUntil([&] { return foreign.ready(); }));
    foreign.call();

    // std::exchange hands over the whole list and leaves it empty, so each message goes to the
    // foreign peer exactly once.
    const auto pump = [&] {
        foreign.flushCandidates();
        for (const SignalingMessage &message : std::exchange(toForeign, {}))
            foreign.receive(message);
    };
    QString answer;
    QVERIFY(waitUntil(
        [&] {
            // The answer is picked out before pump() empties toForeign; the last Answer seen wins.
            for (const SignalingMessage &message : toForeign) {
                if (const auto *sent = std::get_if<Answer>(&message))
                    answer = sent->sdp;
            }
            pump();
            return ours->peerConnectionState() == PeerConnectionState::connected && foreign.connected();
        },
        15000));
    QVERIFY2(!answer.isEmpty(), "no answer");
    QCOMPARE(directionOf(answer, "audio"), QString("sendrecv"));
    QCOMPARE(directionOf(answer, "video"), QString("sendrecv"));
    const QList<MediaSection> sections = mediaSectionsOf(answer);
    // The sections are read by position: audio first, then video, matching the directions checked
    // above.
    QCOMPARE(sections[0].payloadOf("OPUS", 48000), 109);
    QCOMPARE(sections[1].payloadOf("VP8", 90000), 120);

    QVERIFY(waitUntil(
        [&] {
            pump();
            return framesDecoded(*ours) > 0 && ours->inboundAudioBytes().value_or(0) > 0 && foreign.audioPackets() > 0
                   && foreign.videoPackets() > 0;
        },
        15000));
    // These are the payload types on the packets the foreign peer received from us, so our sending
    // uses its numbering.
    QCOMPARE(foreign.audioPayload(), 109);
    QCOMPARE(foreign.videoPayload(), 120);
    QCOMPARE(ours->mediaError(), std::nullopt);
    await(ours->stop());
}

// Without a camera the caller still offers to receive video, and sees the callee.
void TstCallNegotiation::audioOnlyCallerSeesTheCallee()
{
    FailingApi noCamera;
    // Only the caller lacks a camera; the callee runs the real engine and sends video.
    noCamera.failing = {QStringLiteral("camera")};
    EngineWebRtcApi api;
    CallPair call(noCamera, api);
    call.start();
    QVERIFY(waitUntil([&] { return framesDecoded(*call.caller) > 0; }, 20000));
    QVERIFY(!call.caller->hasLocalVideo());
    QVERIFY(call.caller->hasRemoteVideo());
    QCOMPARE(directionOf(sdpOf<Offer>(call.fromCaller), "video"), QString("recvonly"));
    QCOMPARE(directionOf(sdpOf<Offer>(call.fromCaller), "audio"), QString("sendrecv"));
    // The callee answers recvonly with sendonly: it sends video but expects none back.
    QCOMPARE(directionOf(sdpOf<Answer>(call.fromCallee), "video"), QString("sendonly"));
    QVERIFY(waitUntil([&] { return call.callee->inboundAudioBytes().value_or(0) > 0; }));
    // The caller sends no video, so the callee decodes no frames.
    QCOMPARE(framesDecoded(*call.callee), 0);
}

// An offer whose only video codec is H264: the callee says so on screen and
// the call carries sound both ways.
void TstCallNegotiation::undecodableVideoKeepsTheSound()
{
    EngineWebRtcApi api;
    CallPair call(api, api);
    // Only offers are rewritten; every VP8/90000 becomes H264/90000, which leaves H264 as the
    // offer's only video codec.
    call.rewrite = [](SignalingMessage message) {
        if (auto *offer = std::get_if<Offer>(&message))
            offer->sdp.replace(QStringLiteral("VP8/90000"), QStringLiteral("H264/90000"));
        return message;
    };
    call.start();
    // Both sides still reach connected, even though the callee cannot decode the offered video.
    QVERIFY(waitUntil(
        [&] {
            return call.caller->peerConnectionState() == PeerConnectionState::connected
                   && call.callee->peerConnectionState() == PeerConnectionState::connected;
        },
        15000));
    QVERIFY(call.callee->mediaError());
    QVERIFY2(call.callee->mediaError()->contains("H264"), qPrintable(*call.callee->mediaError()));
    const auto heard = [](const CallController &side) { return side.inboundAudioBytes().value_or(0); };
    QVERIFY(waitUntil([&] { return heard(*call.caller) > 0 && heard(*call.callee) > 0; }));
    // Two snapshots: the byte counts must keep rising on both sides, not merely have been nonzero
    // once.
    const qint64 callerHeard = heard(*call.caller);
    const qint64 calleeHeard = heard(*call.callee);
    QVERIFY(waitUntil([&] { return heard(*call.caller) > callerHeard && heard(*call.callee) > calleeHeard; }));
    QVERIFY(call.caller->peerConnectionState() == PeerConnectionState::connected);
}

void TstCallNegotiation::cleanupTestCase()
{
    // Waits for every task on mediaPool() to finish before GStreamer is deinitialised after the
    // last test.
    mediaPool()->waitForDone();
    gst_deinit();
}

QTEST_MAIN(TstCallNegotiation)
#include "tst_call_negotiation.moc"
