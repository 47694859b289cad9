// Two clients in one process call each other through the real server on the
// real media engine with test sources, and see each other on their screens.

#include "app_state/app_state_harness.h"
#include "screen_support.h"
#include "server/server_harness.h"

#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "ui/call/call_button.h"
#include "ui/call/call_screen.h"
#include "ui/call/incoming_screen.h"
#include "ui/call/video_view.h"

#include <QTest>

#include <gst/gst.h>

using namespace halvern;
using namespace halvern::testing;

namespace {

// True when both sample points are at grey level 40 or below: the image centre, and a quarter of
// the way across on row 10. For a 640x360 grab these are (320,180) and (160,10). Any one brighter
// point makes the image count as not dark.
bool dark(const QImage &image)
{
    for (const QPoint point : {QPoint(image.width() / 2, image.height() / 2), QPoint(image.width() / 4, 10)}) {
        if (qGray(image.pixel(point)) > 40)
            return false;
    }
    return true;
}

// The remote view has the engine's texture and paints something that is not black.
bool showsRemoteVideo(CallScreen &screen)
{
    // The first view that is not mirrored is taken as the remote one, and it alone decides the
    // result. A screen with only mirrored views gives false.
    for (VideoStreamView *view : screen.findChildren<VideoStreamView *>()) {
        if (!view->isMirrored())
            return view->textureId() && !dark(view->grab().toImage());
    }
    return false;
}

// Finds a button by its shown text and returns null when none matches, which is why the Accept
// lookup is verified before it is clicked.
CallButton *button(const QWidget *screen, const QString &label)
{
    for (CallButton *candidate : screen->findChildren<CallButton *>()) {
        if (candidate->text() == label)
            return candidate;
    }
    return nullptr;
}

// Reads the number after ", frames: " in the inbound video line, or -1 when that line is absent. A
// dash there parses as 0, so a count above zero needs real decoded frames.
qint64 framesShown(const CallScreen &screen)
{
    for (const QLabel *label : screen.findChildren<QLabel *>()) {
        if (label->text().startsWith("Inbound video bytes: "))
            return label->text().section(", frames: ", 1).toLongLong();
    }
    return -1;
}

} // namespace

class CallLoopbackTest : public QObject {
    Q_OBJECT

private slots:
    void bothSidesSeeEachOther()
    {
        TestServer server;
        // Both clients share this one engine API in the same process.
        EngineWebRtcApi api;
        StartedClient caller(server.url(), api);
        StartedClient callee(server.url(), api);
        QVERIFY(waitUntil([&] { return caller.state.myId() && callee.state.myId(); }));
        const QString calleeId = *callee.state.myId();
        // The caller must have seen a peer in presence before it can place the call.
        QVERIFY(waitUntil([&] { return !caller.state.peers().isEmpty(); }));

        caller.state.placeCall(calleeId);
        QVERIFY(waitUntil([&] { return callee.state.callPhase() == CallPhase::ringingIncoming; }));
        {
            // The incoming screen lives only in this block, so it is destroyed before the call
            // screens are built.
            IncomingScreen incoming(callee.state);
            incoming.show();
            redrawn();
            QVERIFY(button(&incoming, "Accept"));
            QTest::mouseClick(button(&incoming, "Accept"), Qt::LeftButton);
        }
        QVERIFY(waitUntil([&] { return caller.state.callPhase() == CallPhase::connected; }));
        QCOMPARE(toString(callee.state.callPhase()), toString(CallPhase::connected));

        CallScreen callerScreen(caller.state);
        CallScreen calleeScreen(callee.state);
        for (CallScreen *screen : {&callerScreen, &calleeScreen}) {
            screen->resize(640, 360);
            screen->show();
        }
        // The long wait allows for real media negotiation between both clients before either
        // remote view paints a non-dark frame.
        QVERIFY(waitUntil([&] { return showsRemoteVideo(callerScreen) && showsRemoteVideo(calleeScreen); }, 30000));
        // The statistics box counts the frames as they come.
        QVERIFY(waitUntil([&] { return framesShown(callerScreen) > 0 && framesShown(calleeScreen) > 0; }));
        // A frame count taken once and then required to grow shows that frames keep arriving, not
        // just that one arrived.
        const qint64 seen = framesShown(calleeScreen);
        QVERIFY(waitUntil([&] { return framesShown(calleeScreen) > seen; }));
        // Voice goes both ways, through the echo canceller and its probe.
        const auto heard = [](const StartedClient &client) {
            return client.profile.controller.inboundAudioBytes().value_or(0);
        };
        // Baselines taken now; both must grow, so audio flows in each direction.
        const qint64 callerHeard = heard(caller);
        const qint64 calleeHeard = heard(callee);
        QVERIFY(waitUntil([&] { return heard(caller) > callerHeard && heard(callee) > calleeHeard; }));

        // Either side's hang-up ends the call on both.
        QTest::mouseClick(button(&callerScreen, "Hang up"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return callee.state.callPhase() == CallPhase::idle; }));
        QCOMPARE(toString(caller.state.callPhase()), toString(CallPhase::idle));
        // Only the callee learns of the end from the other side, so its reason is a remote
        // hang-up.
        QCOMPARE(toString(*callee.state.lastEndReason()), QString("EndReason.remoteHangup"));
    }

    void cleanupTestCase()
    {
        // Pending media jobs finish before GStreamer is shut down, so none of them runs on a
        // deinitialised library.
        mediaPool()->waitForDone();
        gst_deinit();
    }
};

QTEST_MAIN(CallLoopbackTest)
#include "tst_call_loopback.moc"
