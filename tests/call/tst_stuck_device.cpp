// A stuck audio device blocks whatever media work touches it. That work runs
// on the media pool alone: while every media worker is stuck, the event loop
// keeps turning, files are saved, and sounds and calls are asked for without
// waiting; once the device answers, the media work that waited goes on.

#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "notifications/playbin_player.h"
#include "storage/file_store.h"
#include "common/wait.h"

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace halvern;

class StuckDeviceTest : public QObject {
    Q_OBJECT

private slots:
    void aStuckDeviceHoldsUpNeitherTheLoopNorASave()
    {
        EngineWebRtcApi api;
        PlaybinPlayer player(QStringLiteral("fakesink"));
        mediaPool()->waitForDone();

        // Every media worker waits on the device.
        QSemaphore device;
        const int workers = mediaPool()->maxThreadCount();
        for (int i = 0; i < workers; ++i)
            mediaPool()->start([&device] { device.acquire(); });

        // Neither opening a device nor starting a call's pipeline runs on this thread.
        const QFuture<std::shared_ptr<LocalMediaStream>> stream = share(api.getUserMedia(false));
        const QFuture<std::shared_ptr<PeerConnectionSeam>> connection = share(api.createPeerConnection({}));
        spawn(player.setLooping(), QStringLiteral("looping"), QStringLiteral("test"));
        spawn(player.play(QFINDTESTDATA("../../assets/sounds/ringtone.wav")), QStringLiteral("play"),
              QStringLiteral("test"));
        spawn(player.stop(), QStringLiteral("stop"), QStringLiteral("test"));

        // The loop turns and a save goes through while the device is stuck.
        int beats = 0;
        QTimer beat;
        connect(&beat, &QTimer::timeout, this, [&] { ++beats; });
        beat.start(5);
        QTemporaryDir dir;
        IoFileStore files(dir.path());
        testing::await(files.write(QStringLiteral("history-lobby.json"), QStringLiteral("[]")));
        QFile saved(dir.filePath(QStringLiteral("history-lobby.json")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("[]"));
        QVERIFY(testing::waitUntil([&] { return beats >= 20; }));
        QVERIFY(!stream.isFinished());
        QVERIFY(!connection.isFinished());

        // The device answers: what waited goes on.
        device.release(workers);
        const std::shared_ptr<LocalMediaStream> opened = testing::await(stream, 30000);
        const std::shared_ptr<PeerConnectionSeam> started = testing::await(connection, 30000);
        QVERIFY(opened);
        QVERIFY(started);
        testing::await(started->close());
        testing::await(opened->dispose());
        mediaPool()->waitForDone();
        testing::drainEvents();
    }
};

QTEST_MAIN(StuckDeviceTest)
#include "tst_stuck_device.moc"
