// Two call controllers on the real engine with test sources, wired back to back.

#include "call/call_controller.h"
#include "call/engine_webrtc_api.h"
#include "common/log_capture.h"
#include "core/async.h"
#include "common/wait.h"
#include "frame_registry.h"

#include <QImage>
#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using namespace std::chrono_literals;

namespace {

bool isBlack(const QImage &frame)
{
    if (frame.isNull())
        return false;
    for (const QPoint point : {QPoint(frame.width() / 2, frame.height() / 2), QPoint(5, 5),
                               QPoint(frame.width() - 5, frame.height() - 5)}) {
        if (qGray(frame.pixel(point)) > 40)
            return false;
    }
    return true;
}

QImage frameOf(const std::shared_ptr<VideoRenderer> &renderer)
{
    return renderer && renderer->textureId() ? FrameRegistry::instance().latestFrame(*renderer->textureId())
                                             : QImage();
}

bool receivingMedia(const CallController &controller, qint64 audioAbove, qint64 framesAbove)
{
    const auto video = controller.inboundVideo();
    return controller.inboundAudioBytes().value_or(0) > audioAbove && video
        && video->framesDecoded.value_or(0) > framesAbove && video->bytesReceived.value_or(0) > 0;
}

} // namespace

class TstCallEngine : public QObject {
    Q_OBJECT

private slots:
    void loopbackCall();
    void noDevices();
    void encoderThreads_data();
    void encoderThreads();
    void cleanupTestCase();
};

void TstCallEngine::loopbackCall()
{
    EngineWebRtcApi api;
    std::unique_ptr<CallController> caller;
    std::unique_ptr<CallController> callee;
    // Messages travel asynchronously, as through the server; the relay goes
    // first at the end, so none reaches a controller that is gone.
    QObject relay;
    int candidates = 0;
    int candidatesWithoutMid = 0;
    const auto relayTo = [&](std::unique_ptr<CallController> &peer) {
        return [&relay, &peer, &candidates, &candidatesWithoutMid](const SignalingMessage &message) {
            if (const auto *ice = std::get_if<Ice>(&message)) {
                ++candidates;
                candidatesWithoutMid += !ice->sdpMid || !ice->sdpMLineIndex;
            }
            QMetaObject::invokeMethod(&relay, [&peer, message] { peer->handleMessage(message); }, Qt::QueuedConnection);
        };
    };
    const QList<IceServer> noServers;
    caller = std::make_unique<CallController>(api, noServers, relayTo(callee), 200ms);
    callee = std::make_unique<CallController>(api, noServers, relayTo(caller), 200ms);
    int failures = 0;
    caller->onConnectionFailed = [&failures] { ++failures; };
    callee->onConnectionFailed = [&failures] { ++failures; };

    // The callee starts on its user's accept, the caller when told of it.
    const QFuture<void> calleeStarted = callee->start(false);
    const QFuture<void> callerStarted = caller->start(true);
    testing::await(calleeStarted);
    testing::await(callerStarted);
    QVERIFY(caller->hasLocalVideo());
    QVERIFY(callee->hasLocalVideo());

    QVERIFY(testing::waitUntil([&] {
        return caller->peerConnectionState() == PeerConnectionState::connected
            && callee->peerConnectionState() == PeerConnectionState::connected;
    }, 15000));
    QVERIFY(testing::waitUntil([&] { return receivingMedia(*caller, 0, 0) && receivingMedia(*callee, 0, 0); }, 10000));
    const qint64 callerAudio = *caller->inboundAudioBytes();
    const qint64 callerFrames = *caller->inboundVideo()->framesDecoded;
    const qint64 calleeAudio = *callee->inboundAudioBytes();
    const qint64 calleeFrames = *callee->inboundVideo()->framesDecoded;
    QVERIFY(testing::waitUntil([&] {
        return receivingMedia(*caller, callerAudio, callerFrames) && receivingMedia(*callee, calleeAudio, calleeFrames);
    }));
    QVERIFY(caller->hasRemoteVideo());
    QVERIFY(callee->hasRemoteVideo());
    QCOMPARE(caller->mediaError(), std::nullopt);
    QCOMPARE(callee->mediaError(), std::nullopt);

    // Renderers deliver frames of the test source into their textures.
    for (const auto &renderer : {caller->localRenderer(), caller->remoteRenderer(), callee->remoteRenderer()}) {
        QVERIFY(testing::waitUntil([&] { return !frameOf(renderer).isNull(); }));
        QCOMPARE(frameOf(renderer).size(), QSize(320, 240));
    }

    // The camera toggle blanks the picture at the far end without renegotiation.
    QVERIFY(!isBlack(frameOf(callee->remoteRenderer())));
    caller->setCameraEnabled(false);
    QVERIFY(testing::waitUntil([&] { return isBlack(frameOf(callee->remoteRenderer())); }));
    QVERIFY(isBlack(frameOf(caller->localRenderer())));
    caller->setCameraEnabled(true);
    QVERIFY(testing::waitUntil([&] { return !isBlack(frameOf(callee->remoteRenderer())); }));
    QVERIFY(callee->peerConnectionState() == PeerConnectionState::connected);

    const std::optional<qint64> texture = caller->remoteRenderer()->textureId();
    const QFuture<void> callerStopped = caller->stop();
    const QFuture<void> calleeStopped = callee->stop();
    testing::await(callerStopped);
    testing::await(calleeStopped);
    for (const CallController *controller : {caller.get(), callee.get()}) {
        QVERIFY(controller->peerConnectionState() == PeerConnectionState::closed);
        QVERIFY(!controller->localRenderer());
        QVERIFY(!controller->remoteRenderer());
        QVERIFY(!controller->hasLocalVideo());
        QVERIFY(!controller->hasRemoteVideo());
        QCOMPARE(controller->inboundAudioBytes(), std::nullopt);
    }
    QVERIFY(FrameRegistry::instance().latestFrame(*texture).isNull());
    QCOMPARE(failures, 0);
    QVERIFY(candidates > 0);
    QCOMPARE(candidatesWithoutMid, 0);
    QTest::qWait(300); // late events of the closed connections find nothing
}

// Without the test sources this machine has no microphone and no camera.
void TstCallEngine::noDevices()
{
    const QByteArray source = qgetenv("HALVERN_MEDIA_SOURCE");
    qunsetenv("HALVERN_MEDIA_SOURCE");
    EngineWebRtcApi api;
    QList<SignalingMessage> sent;
    CallController controller(api, {}, [&sent](const SignalingMessage &message) { sent.append(message); });
    testing::await(controller.start(true));
    qputenv("HALVERN_MEDIA_SOURCE", source);

    QVERIFY(controller.cameraFailure() == CameraFailureReason::noCamera);
    QVERIFY(controller.mediaError());
    QVERIFY2(controller.mediaError()->startsWith(QLatin1String("Microphone unavailable: NotFoundError: ")),
             qPrintable(*controller.mediaError()));
    QVERIFY(!controller.localRenderer());
    QVERIFY(sent.isEmpty());
    testing::await(controller.stop());
    QVERIFY(controller.cameraFailure() == CameraFailureReason::noCamera);
}

void TstCallEngine::encoderThreads_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<unsigned>("cores");
    QTest::addColumn<int>("threads");
    // libvpx's extra threads spin: they pay only for large frames on spare cores.
    QTest::newRow("test source, 2 cores") << 320 << 240 << 2u << 1;
    QTest::newRow("VGA, 2 cores") << 640 << 480 << 2u << 1;
    QTest::newRow("VGA, 16 cores") << 640 << 480 << 16u << 1;
    QTest::newRow("720p, 2 cores") << 1280 << 720 << 2u << 1;
    QTest::newRow("720p, 4 cores") << 1280 << 720 << 4u << 2;
    QTest::newRow("1080p, 32 cores") << 1920 << 1080 << 32u << 4;
    QTest::newRow("core count unknown") << 1920 << 1080 << 0u << 1;
}

void TstCallEngine::encoderThreads()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(unsigned, cores);
    QFETCH(int, threads);
    QCOMPARE(engine::vp8EncoderThreads(width, height, cores), threads);
}

void TstCallEngine::cleanupTestCase()
{
    ioPool()->waitForDone();
    gst_deinit();
}

QTEST_MAIN(TstCallEngine)
#include "tst_call_engine.moc"
