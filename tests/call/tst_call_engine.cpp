// Two call controllers on the real engine with test sources, wired back to back.

#include "call/call_controller.h"
#include "call/engine_peer_connection.h"
#include "call/engine_webrtc_api.h"
#include "call_pair.h"
#include "common/inspected_api.h"
#include "common/log_capture.h"
#include "core/async.h"
#include "common/wait.h"
#include "frame_registry.h"

#include <QImage>
#include <QSet>
#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using halvern::testing::InspectedApi;

namespace {

// Runs two CallControllers back to back as a CallPair on the engine, with test sources as media,
// and checks connection, media flow, camera toggling, release on stop and echo cancellation. Media
// arrives asynchronously, so the tests poll through helpers: frameOf reads a renderer's latest
// frame from FrameRegistry by texture id, receivingMedia and hearEachOther compare inbound
// statistics with earlier readings, and voicePathOf walks a connection's GStreamer pipeline for
// its echo canceller and probe. isBlack samples the centre and two corners and calls a frame black
// only when all three have a gray level of at most 40; a null frame never counts as black.
bool isBlack(const QImage &frame)
{
    if (frame.isNull())
        return false;
    for (const QPoint point :
         {QPoint(frame.width() / 2, frame.height() / 2), QPoint(5, 5), QPoint(frame.width() - 5, frame.height() - 5)}) {
        if (qGray(frame.pixel(point)) > 40)
            return false;
    }
    return true;
}

QImage frameOf(const std::shared_ptr<VideoRenderer> &renderer)
{
    // A null image while there is no renderer or it has no texture yet, so a size comparison
    // simply fails until frames arrive.
    return renderer && renderer->textureId() ? FrameRegistry::instance().latestFrame(*renderer->textureId()) : QImage();
}

bool receivingMedia(const CallController &controller, qint64 audioAbove, qint64 framesAbove)
{
    const auto video = controller.inboundVideo();
    // Missing values count as zero; passing earlier readings as thresholds proves media is still
    // flowing rather than that it once arrived.
    return controller.inboundAudioBytes().value_or(0) > audioAbove && video
           && video->framesDecoded.value_or(0) > framesAbove && video->bytesReceived.value_or(0) > 0;
}

// Both sides receive more audio than they had.
bool hearEachOther(const testing::CallPair &call, qint64 callerAbove, qint64 calleeAbove)
{
    return call.caller->inboundAudioBytes().value_or(0) > callerAbove
           && call.callee->inboundAudioBytes().value_or(0) > calleeAbove;
}

// The voice processing found in one call's pipeline.
struct VoicePath {
    int cancellers = 0;
    int probes = 0;
    QString cancellerProbe; // the probe the canceller takes, by name
    QString probe;
    bool probePlaying = false; // remote audio reached it
};

VoicePath voicePathOf(const EnginePeerConnectionSeam &seam)
{
    VoicePath path;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(seam.pipeline()));
    GValue item = G_VALUE_INIT;
    // Recursive iteration also visits elements nested in bins. Each item holds a reference to its
    // element, released by the reset at the end of the loop.
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *made = gst_element_get_factory(element); // none for bins
        const QByteArray factory = made ? gst_plugin_feature_get_name(made) : "";
        if (factory == "webrtcdsp") {
            ++path.cancellers;
            gchar *probe = nullptr;
            g_object_get(element, "probe", &probe, nullptr);
            path.cancellerProbe = QString::fromUtf8(probe);
            g_free(probe);
        } else if (factory == "webrtcechoprobe") {
            ++path.probes;
            path.probe = QString::fromUtf8(GST_OBJECT_NAME(element));
            GstPad *pad = gst_element_get_static_pad(element, "src");
            // Linked with negotiated caps on its source pad means audio has actually reached the
            // probe.
            path.probePlaying = gst_pad_is_linked(pad) && gst_pad_has_current_caps(pad);
            gst_object_unref(pad);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return path;
}

// One canceller and one probe that remote audio reaches, the canceller taking
// that probe, whose name is not in `seen` yet; adds it.
bool pairedProbe(const EnginePeerConnectionSeam &connection, QSet<QString> &seen)
{
    // Waits for remote audio to reach a probe; without it the canceller would have nothing to
    // take.
    if (!testing::waitUntil([&] { return voicePathOf(connection).probePlaying; }))
        return false;
    const VoicePath path = voicePathOf(connection);
    // Exactly one canceller and one probe, the canceller naming that probe, and a name not used by
    // any connection checked before; the counts are logged on failure to show which condition
    // failed.
    if (path.cancellers != 1 || path.probes != 1 || path.cancellerProbe != path.probe || seen.contains(path.probe)) {
        qWarning("cancellers %d, probes %d, canceller takes %s, probe %s", path.cancellers, path.probes,
                 qPrintable(path.cancellerProbe), qPrintable(path.probe));
        return false;
    }
    seen.insert(path.probe);
    return true;
}

} // namespace

class TstCallEngine : public QObject {
    Q_OBJECT

private slots:
    void loopbackCall();
    void noDevices();
    void encoderThreads_data();
    void encoderThreads();
    void everyCallCancelsEchoWithItsOwnProbe();
    void cleanupTestCase();
};

void TstCallEngine::loopbackCall()
{
    EngineWebRtcApi api;
    testing::CallPair call(api);
    int candidates = 0;
    int candidatesWithoutMid = 0;
    // Counts relayed candidates and those missing sdpMid or sdpMLineIndex; the call is expected to
    // produce candidates, none of them missing either.
    call.relayed = [&](const SignalingMessage &message) {
        if (const auto *ice = std::get_if<Ice>(&message)) {
            ++candidates;
            candidatesWithoutMid += !ice->sdpMid || !ice->sdpMLineIndex;
        }
    };
    CallController *caller = call.caller.get();
    CallController *callee = call.callee.get();

    call.start();
    QVERIFY(caller->hasLocalVideo());
    QVERIFY(callee->hasLocalVideo());

    // Longer waits here, since connecting and first media take longer than the later checks.
    QVERIFY(testing::waitUntil([&] { return call.bothIn(PeerConnectionState::connected); }, 15000));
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

    // Renderers deliver frames of the test source into their textures; the
    // remote ones at the source's size once the send rate has grown to it.
    for (const auto &renderer : {caller->localRenderer(), caller->remoteRenderer(), callee->remoteRenderer()}) {
        // All three renderers must reach the test source's 320x240; the remote ones only do so
        // once the send rate has grown.
        QVERIFY(testing::waitUntil([&] { return frameOf(renderer).size() == QSize(320, 240); }));
    }

    // The camera toggle blanks the picture at the far end without renegotiation.
    QVERIFY(!isBlack(frameOf(callee->remoteRenderer())));
    caller->setCameraEnabled(false);
    QVERIFY(testing::waitUntil([&] { return isBlack(frameOf(callee->remoteRenderer())); }));
    // The local preview goes black as well, and the callee's connection is still connected
    // afterwards.
    QVERIFY(isBlack(frameOf(caller->localRenderer())));
    caller->setCameraEnabled(true);
    QVERIFY(testing::waitUntil([&] { return !isBlack(frameOf(callee->remoteRenderer())); }));
    QVERIFY(callee->peerConnectionState() == PeerConnectionState::connected);

    // Kept before stop, which drops the renderers, so the registry can be checked for that texture
    // afterwards.
    const std::optional<qint64> texture = caller->remoteRenderer()->textureId();
    call.stop();
    for (const CallController *controller : {caller, callee}) {
        QVERIFY(controller->peerConnectionState() == PeerConnectionState::closed);
        QVERIFY(!controller->localRenderer());
        QVERIFY(!controller->remoteRenderer());
        QVERIFY(!controller->hasLocalVideo());
        QVERIFY(!controller->hasRemoteVideo());
        QCOMPARE(controller->inboundAudioBytes(), std::nullopt);
    }
    // The ended call's texture no longer has a frame in the registry.
    QVERIFY(FrameRegistry::instance().latestFrame(*texture).isNull());
    QCOMPARE(call.failures, 0);
    QVERIFY(candidates > 0);
    QCOMPARE(candidatesWithoutMid, 0);
    QTest::qWait(300); // late events of the closed connections find nothing
}

// Without the test sources this machine has no microphone and no camera.
void TstCallEngine::noDevices()
{
    const QByteArray source = qgetenv("HALVERN_MEDIA_SOURCE");
    // Unset only for construction and start, then restored so later tests still get the test
    // sources.
    qunsetenv("HALVERN_MEDIA_SOURCE");
    EngineWebRtcApi api;
    QList<SignalingMessage> sent;
    CallController controller(api, {}, [&sent](const SignalingMessage &message) { sent.append(message); });
    testing::await(controller.start(true));
    qputenv("HALVERN_MEDIA_SOURCE", source);

    QVERIFY(controller.cameraFailure() == CameraFailureReason::noCamera);
    QVERIFY(controller.mediaError());
    // Only the prefix is checked, because the rest of the message comes from the device layer.
    QVERIFY2(controller.mediaError()->startsWith(QLatin1String("Microphone unavailable: NotFoundError: ")),
             qPrintable(*controller.mediaError()));
    QVERIFY(!controller.localRenderer());
    // The start ended before any renderer or offer; the camera failure reason outlives the stop.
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
    // A function of frame size and core count alone: the rows give one thread below 720p, on 2
    // cores, and when the core count is 0.
    QCOMPARE(engine::vp8EncoderThreads(width, height, cores), threads);
}

// Each side's canceller takes the probe on its own remote audio; a call set up
// while the previous one is still closing gets probes of its own.
void TstCallEngine::everyCallCancelsEchoWithItsOwnProbe()
{
    InspectedApi api;
    testing::CallPair first(api);
    first.start();
    QVERIFY(testing::waitUntil([&] { return hearEachOther(first, 0, 0); }, 20000));
    QCOMPARE(api.connections.size(), 2);
    QSet<QString> probes;
    for (const auto &connection : api.connections)
        QVERIFY(pairedProbe(*connection, probes));

    // Both stops are left running while the second pair starts, so the new calls are set up while
    // the old ones are still closing.
    const QFuture<void> callerStopped = first.caller->stop();
    const QFuture<void> calleeStopped = first.callee->stop();
    testing::CallPair second(api);
    second.start();
    testing::await(callerStopped);
    testing::await(calleeStopped);
    QVERIFY(testing::waitUntil([&] { return hearEachOther(second, 0, 0); }, 20000));
    // Four connections in all, the last two belonging to the second pair.
    QCOMPARE(api.connections.size(), 4);
    const qint64 callerHeard = *second.caller->inboundAudioBytes();
    const qint64 calleeHeard = *second.callee->inboundAudioBytes();
    QVERIFY(testing::waitUntil([&] { return hearEachOther(second, callerHeard, calleeHeard); }));

    for (const auto &connection : api.connections.mid(2))
        QVERIFY(pairedProbe(*connection, probes));
    // Four distinct probe names across both calls, and the closed connections no longer hold a
    // pipeline.
    QCOMPARE(probes.size(), 4);
    for (const auto &closed : api.connections.mid(0, 2))
        QVERIFY(!closed->pipeline());
}

void TstCallEngine::cleanupTestCase()
{
    // Waits for pending mediaPool work before gst_deinit, since no GStreamer call may follow it.
    mediaPool()->waitForDone();
    gst_deinit();
}

QTEST_MAIN(TstCallEngine)
#include "tst_call_engine.moc"
