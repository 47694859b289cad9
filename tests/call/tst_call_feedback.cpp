// Loss recovery and dead-media handling on the real engine with test sources:
// two call controllers back to back on this machine's interfaces.

#include "call/engine_peer_connection.h"
#include "call/engine_webrtc_api.h"
#include "call_pair.h"
#include "common/inspected_api.h"
#include "common/wait.h"

#include <QTest>

#include <gst/gst.h>
#include <gst/video/video.h>

using namespace halvern;
using halvern::testing::InspectedApi;

namespace {

// A call connected with pictures flowing, on an engine whose pipelines the test can see.
struct ConnectedCall : testing::CallPair {
    InspectedApi &api;

    explicit ConnectedCall(InspectedApi &engine) : CallPair(engine), api(engine) {}
    bool connect()
    {
        start();
        return testing::waitUntil(
            [&] {
                const auto video = callee->inboundVideo();
                return bothIn(PeerConnectionState::connected) && video && video->framesDecoded.value_or(0) > 10;
            },
            20000);
    }
    EnginePeerConnectionSeam &callerSeam() { return *api.connections.at(0); }
    EnginePeerConnectionSeam &calleeSeam() { return *api.connections.at(1); }
};

QList<GstElement *> elementsMadeBy(GstElement *pipeline, const char *factory)
{
    QList<GstElement *> found;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *made = gst_element_get_factory(element);
        if (made && qstrcmp(GST_OBJECT_NAME(made), factory) == 0)
            found.append(element);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

GstPadProbeReturn dropAll(GstPad *, GstPadProbeInfo *, gpointer)
{
    return GST_PAD_PROBE_DROP;
}

// Cuts everything both pipelines send, as a dead path does; gives the probes to lift it.
QList<std::pair<GstPad *, gulong>> cutMedia(std::initializer_list<EnginePeerConnectionSeam *> seams)
{
    QList<std::pair<GstPad *, gulong>> cuts;
    for (EnginePeerConnectionSeam *seam : seams) {
        for (GstElement *sink : elementsMadeBy(seam->pipeline(), "nicesink")) {
            GstPad *pad = gst_element_get_static_pad(sink, "sink");
            cuts.append({pad, gst_pad_add_probe(
                                  pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  dropAll, nullptr, nullptr)});
        }
    }
    return cuts;
}

void restore(const QList<std::pair<GstPad *, gulong>> &cuts)
{
    for (const auto &[pad, probe] : cuts) {
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
    }
}

QString offerOf(EnginePeerConnectionSeam &seam)
{
    return testing::await(seam.createOffer()).sdp;
}

} // namespace

class TstCallFeedback : public QObject {
    Q_OBJECT

private slots:
    void negotiatesRecovery();
    void keyFrameRequestsReachTheEncoderRateLimited();
    void deadMediaEndsTheCall();
    void mediaBackWithinTheGraceKeepsTheCall();
};

// Retransmission for video and Opus FEC are offered and set up on both sides.
void TstCallFeedback::negotiatesRecovery()
{
    InspectedApi api;
    ConnectedCall call(api);
    QVERIFY(call.connect());
    const QString offer = offerOf(call.callerSeam());
    QVERIFY2(offer.contains(QLatin1String("a=rtcp-fb:96 nack\r\n")), qPrintable(offer));
    QVERIFY2(offer.contains(QLatin1String(" rtx/90000")), qPrintable(offer));
    QVERIFY2(offer.contains(QLatin1String("useinbandfec=1")), qPrintable(offer));
    for (EnginePeerConnectionSeam *seam : {&call.callerSeam(), &call.calleeSeam()}) {
        QVERIFY(!elementsMadeBy(seam->pipeline(), "rtprtxsend").isEmpty());
        QVERIFY(!elementsMadeBy(seam->pipeline(), "rtprtxreceive").isEmpty());
        for (GstElement *decoder : elementsMadeBy(seam->pipeline(), "opusdec")) {
            gboolean fec = FALSE;
            g_object_get(decoder, "use-inband-fec", &fec, nullptr);
            QVERIFY(fec);
        }
    }
}

// A burst of requests from the receiver's depayloader (what it sends on a
// decode error) travels as RTCP to the sender and forces key frames there,
// no more than two a second.
void TstCallFeedback::keyFrameRequestsReachTheEncoderRateLimited()
{
    InspectedApi api;
    ConnectedCall call(api);
    QVERIFY(call.connect());
    const auto *feedback = call.callerSeam().feedback();
    const int requestsBefore = feedback->keyFrameRequests();
    const int forcedBefore = feedback->keyFramesForced();
    const QList<GstElement *> depayloaders = elementsMadeBy(call.calleeSeam().pipeline(), "rtpvp8depay");
    QCOMPARE(depayloaders.size(), 1);
    GstPad *sink = gst_element_get_static_pad(depayloaders.first(), "sink");
    QElapsedTimer clock;
    clock.start();
    // A request every 50 ms for at least 2 s, and on (up to 12 s) until four
    // have crossed: a busy machine delays the RTCP that carries them.
    for (int i = 0; i < 240 && (i < 40 || feedback->keyFrameRequests() - requestsBefore < 4); ++i) {
        gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        QTest::qWait(50);
    }
    gst_object_unref(sink);
    QVERIFY(feedback->keyFrameRequests() - requestsBefore >= 4);
    const int forced = feedback->keyFramesForced() - forcedBefore;
    const double seconds = clock.elapsed() / 1000.0;
    QVERIFY2(forced >= 2 && forced <= 1 + int(seconds / 0.5),
             qPrintable(QStringLiteral("%1 forced of %2 requests in %3 s")
                            .arg(forced)
                            .arg(feedback->keyFrameRequests() - requestsBefore)
                            .arg(seconds)));
}

// No packet either way: both sides show the stall after 5 s, and after 15 s
// report the connection failed, which ends a connected call.
void TstCallFeedback::deadMediaEndsTheCall()
{
    InspectedApi api;
    ConnectedCall call(api);
    QVERIFY(call.connect());
    QElapsedTimer clock;
    clock.start();
    const auto cuts = cutMedia({&call.callerSeam(), &call.calleeSeam()});
    QVERIFY(testing::waitUntil([&] { return call.bothIn(PeerConnectionState::disconnected); }, 8000));
    QVERIFY2(clock.elapsed() >= 4000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(call.failures, 0);
    QVERIFY(testing::waitUntil([&] { return call.failures == 2; }, 14000));
    QVERIFY2(clock.elapsed() >= 14000 && clock.elapsed() <= 18000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(call.bothIn(PeerConnectionState::failed));
    restore(cuts);
}

// Media that comes back after the stall but within the grace: connected again,
// pictures flowing, nothing failed.
void TstCallFeedback::mediaBackWithinTheGraceKeepsTheCall()
{
    InspectedApi api;
    ConnectedCall call(api);
    QVERIFY(call.connect());
    const auto cuts = cutMedia({&call.callerSeam(), &call.calleeSeam()});
    QVERIFY(testing::waitUntil([&] { return call.bothIn(PeerConnectionState::disconnected); }, 8000));
    restore(cuts);
    QVERIFY(testing::waitUntil([&] { return call.bothIn(PeerConnectionState::connected); }, 4000));
    const qint64 frames = call.callee->inboundVideo()->framesDecoded.value_or(0);
    QVERIFY(testing::waitUntil([&] { return call.callee->inboundVideo()->framesDecoded.value_or(0) > frames + 10; }));
    QTest::qWait(11000); // past the time the dead call would have ended
    QCOMPARE(call.failures, 0);
    QVERIFY(call.bothIn(PeerConnectionState::connected));
}

QTEST_MAIN(TstCallFeedback)
#include "tst_call_feedback.moc"
