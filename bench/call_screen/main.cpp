// The call screen's cost during a running call seen from one side. This
// process runs the signaling server and the calling client; a child process
// (this program with --peer) is the callee and accepts. Both send the
// 640×480 30 fps test source.
//
// Prints the CPU time per second of call with the call screen shown at
// 1280×720 and without it, for the whole process and for the threads that
// draw, and the time from a remote frame's arrival in the frame registry to
// the end of the paint that shows it.
//
//   bench_call_screen [seconds per phase]   (default 10)

#include "app_state.h"
#include "call/engine_webrtc_api.h"
#include "common/event_loop.h"
#include "common/figures.h"
#include "common/process_usage.h"
#include "common/profile_state.h"
#include "common/quiet_collaborators.h"
#include "core/async.h"
#include "core/log.h"
#include "frame_registry.h"
#include "server_settings.h"
#include "open_store.h"
#include "signaling_server.h"
#include "ui/call/call_screen.h"
#include "ui/call/video_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace halvern;
using bench::median;
using bench::pause;
using bench::percentile;
using bench::processCpuSeconds;

namespace {

// CPU seconds of each thread that draws: the GUI thread and the pooled
// helpers Qt's raster engine hands parts of large fills to.
QHash<QString, double> drawingThreads()
{
    QHash<QString, double> seconds;
    const QString gui = QString::number(QCoreApplication::applicationPid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(tid + QLatin1String("/comm")));
        QFile times(tasks.filePath(tid + QLatin1String("/schedstat")));
        if (!name.open(QIODevice::ReadOnly) || !times.open(QIODevice::ReadOnly))
            continue; // the thread has just ended
        if (tid == gui || name.readAll().startsWith("Thread (pooled)"))
            seconds.insert(tid, times.readAll().split(' ').value(0).toDouble() / 1e9);
    }
    return seconds;
}

// What the drawing threads spent since `before`; a pooled thread that ended
// meanwhile takes its share with it, one that started counts whole.
double drawingCpuSince(const QHash<QString, double> &before)
{
    double seconds = 0;
    const QHash<QString, double> now = drawingThreads();
    for (auto it = now.begin(); it != now.end(); ++it)
        seconds += it.value() - before.value(it.key(), 0);
    return seconds;
}

QCoro::Task<> loadHistory(AppState &state, bool &loaded)
{
    co_await state.loadChatHistory();
    loaded = true;
}

// One profile as start-up builds it, over the real client and engine.
struct Client {
    bench::CountingSound sound;
    bench::CountingBadge badge;
    testing::ProfileState profile;
    AppState &state = profile.state;

    Client(const QUrl &url, WebRtcApi &api) : profile(url, api, sound, badge, QStringLiteral("bench"))
    {
        bool loaded = false;
        spawn(loadHistory(state, loaded), QStringLiteral("history load"), QStringLiteral("bench"));
        bench::waitFor([&loaded] { return loaded; });
        profile.client.start();
    }
};

// The callee: accepts every call until it is stopped.
int runPeer(const QUrl &url)
{
    EngineWebRtcApi api;
    Client peer(url, api);
    QObject::connect(&peer.state, &AppState::changed, &peer.state, [&peer] {
        if (peer.state.callPhase() == CallPhase::ringingIncoming)
            QTimer::singleShot(0, &peer.state, [&peer] { peer.state.acceptIncoming(); });
    });
    return QCoreApplication::exec();
}

// Times the paints of one widget and notes which frame each one drew.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    QElapsedTimer clock;
    const QWidget *watched = nullptr;
    qint64 texture = 0;
    std::vector<std::pair<qint64, qint64>> paints; // frame key, end of paint (ns)

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!watched || receiver != watched || event->type() != QEvent::Paint)
            return QApplication::notify(receiver, event);
        const qint64 key = FrameRegistry::instance().latestFrame(texture).cacheKey();
        const bool handled = QApplication::notify(receiver, event);
        paints.emplace_back(key, clock.nsecsElapsed());
        return handled;
    }
};

// Notes when each new frame of a texture lands in the registry.
class ArrivalWatch {
public:
    ArrivalWatch(qint64 texture, const QElapsedTimer &clock)
        : m_thread(QThread::create([this, texture, &clock] {
              qint64 last = 0;
              while (!m_stop) {
                  const qint64 key = FrameRegistry::instance().latestFrame(texture).cacheKey();
                  if (key != last) {
                      last = key;
                      QMutexLocker lock(&m_mutex);
                      m_arrivals.insert(key, clock.nsecsElapsed());
                  }
                  QThread::usleep(100);
              }
          }))
    {
        m_thread->start();
    }
    ~ArrivalWatch()
    {
        m_stop = true;
        m_thread->wait();
    }
    QHash<qint64, qint64> arrivals() const
    {
        QMutexLocker lock(&m_mutex);
        return m_arrivals;
    }

private:
    std::atomic<bool> m_stop = false;
    mutable QMutex m_mutex;
    QHash<qint64, qint64> m_arrivals;
    std::unique_ptr<QThread> m_thread;
};

struct Phase {
    double cpuPerSecond = 0;
    double drawingCpuPerSecond = 0;
    double remoteFramesPerSecond = 0;
    double framesShownPerSecond = 0;
};

// Holds the call for `seconds` and measures it, with the screen shown or not.
Phase measure(TimedApplication &app, AppState &state, bool withScreen, int seconds)
{
    std::unique_ptr<CallScreen> screen;
    if (withScreen) {
        screen = std::make_unique<CallScreen>(state);
        screen->resize(1280, 720);
        screen->show();
        pause(1000);
    }
    int frames = 0;
    const auto remote = state.remoteRenderer();
    const qint64 texture = remote && remote->textureId() ? *remote->textureId() : -1;
    app.texture = texture;
    if (screen) {
        for (const VideoStreamView *view : screen->findChildren<VideoStreamView *>()) {
            if (!view->isMirrored())
                app.watched = view;
        }
    }
    QObject counter;
    QObject::connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, &counter,
                     [&frames, texture](qint64 id) { frames += id == texture; });
    app.paints.clear();
    const double cpuBefore = processCpuSeconds();
    const QHash<QString, double> drawingBefore = drawingThreads();
    QElapsedTimer held;
    held.start();
    pause(seconds * 1000);
    const double elapsed = double(held.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    const double drawing = drawingCpuSince(drawingBefore);
    app.watched = nullptr;
    QHash<qint64, bool> shown;
    for (const auto &paint : app.paints)
        shown.insert(paint.first, true);
    return Phase{cpu / elapsed, drawing / elapsed, frames / elapsed, double(shown.size()) / elapsed};
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("HALVERN_MEDIA_SOURCE", "test");
    qputenv("HALVERN_TEST_VIDEO_SIZE", "640x480");
    if (qEnvironmentVariableIsEmpty("GST_AUDIOSINK"))
        qputenv("GST_AUDIOSINK", "fakesink");
    if (argc > 2 && qstrcmp(argv[1], "--peer") == 0) {
        QCoreApplication app(argc, argv);
        setLogHandler([](const QString &, const QString &) {});
        return runPeer(QUrl(QString::fromUtf8(argv[2])));
    }
    TimedApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    app.clock.start();

    QTemporaryDir serverDir;
    ServerSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.port = 0;
    settings.dbPath = serverDir.filePath(QStringLiteral("server.sqlite"));
    const std::unique_ptr<ServerStore> store = openStore(settings);
    SignalingServer server(settings, *store);
    server.listen();

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peer"), server.url().toString()});

    EngineWebRtcApi api;
    Client me(server.url(), api);
    if (!bench::waitFor([&] { return me.state.myId() && !me.state.peers().isEmpty(); })) {
        std::printf("call_screen: the peer did not sign in\n");
        return 1;
    }
    me.state.placeCall(me.state.peers().constFirst().id());
    const auto receiving = [&] {
        const auto video = me.state.inboundVideo();
        const auto remote = me.state.remoteRenderer();
        return me.state.callPhase() == CallPhase::connected && video && video->framesDecoded.value_or(0) > 30 && remote
               && remote->textureId()
               && FrameRegistry::instance().latestFrame(*remote->textureId()).size() == QSize(640, 480);
    };
    if (!bench::waitFor(receiving)) {
        std::printf("call_screen: no 640x480 video arrived\n");
        return 1;
    }
    pause(2000);

    std::vector<double> without, with, drawingWithout, drawingWith, perFrame;
    for (int round = 0; round < 3; ++round) {
        const Phase bare = measure(app, me.state, false, seconds);
        const Phase shown = measure(app, me.state, true, seconds);
        without.push_back(bare.cpuPerSecond);
        with.push_back(shown.cpuPerSecond);
        drawingWithout.push_back(bare.drawingCpuPerSecond);
        drawingWith.push_back(shown.drawingCpuPerSecond);
        // The machine may not keep up 30 frames/s: the cost of one frame shown tells what 30 would cost.
        perFrame.push_back((shown.drawingCpuPerSecond - bare.drawingCpuPerSecond) / shown.framesShownPerSecond * 1000);
        std::printf("round %d: CPU-s/s without screen %.3f (GUI and Qt pool threads %.3f), with screen %.3f (%.3f); "
                    "remote %.1f frames/s, %.1f of them painted/s\n",
                    round + 1, bare.cpuPerSecond, bare.drawingCpuPerSecond, shown.cpuPerSecond,
                    shown.drawingCpuPerSecond, shown.remoteFramesPerSecond, shown.framesShownPerSecond);
    }
    std::printf("call_screen: CPU-s/s of the call, median of 3 x %d s: whole process without screen %.3f, with screen "
                "(1280x720, every frame) %.3f; GUI and Qt pool threads %.3f -> %.3f: drawing adds %.3f "
                "(target < 0.05); %.2f ms per remote frame shown, %.3f CPU-s/s at 30 frames/s\n",
                seconds, median(without), median(with), median(drawingWithout), median(drawingWith),
                median(drawingWith) - median(drawingWithout), median(perFrame), median(perFrame) * 30 / 1000);

    // Latency: a poller notes each frame's arrival; the paints note which frame they drew.
    {
        CallScreen screen(me.state);
        screen.resize(1280, 720);
        screen.show();
        pause(500);
        const qint64 texture = *me.state.remoteRenderer()->textureId();
        for (const VideoStreamView *view : screen.findChildren<VideoStreamView *>()) {
            if (!view->isMirrored())
                app.watched = view;
        }
        app.texture = texture;
        app.paints.clear();
        QHash<qint64, qint64> arrivals;
        {
            ArrivalWatch watch(texture, app.clock);
            pause(seconds * 1000);
            app.watched = nullptr;
            arrivals = watch.arrivals();
        }
        std::vector<double> latencies;
        QHash<qint64, bool> shown;
        for (const auto &[key, paintedAt] : app.paints) {
            const auto arrived = arrivals.constFind(key);
            if (arrived == arrivals.constEnd() || shown.contains(key))
                continue;
            shown.insert(key, true);
            latencies.push_back(double(paintedAt - *arrived) / 1e6);
        }
        std::printf("call_screen: frame arrival in the registry to end of its paint, %zu frames (%lld arrived): "
                    "median %.2f ms, p90 %.2f ms, max %.2f ms (target median < 16 ms)\n",
                    latencies.size(), qint64(arrivals.size()), median(latencies), percentile(latencies, 0.9),
                    percentile(latencies, 1.0));
    }

    me.state.hangUp();
    bench::waitFor([&] { return me.profile.controller.peerConnectionState() == PeerConnectionState::closed; }, 5000);
    peer.terminate();
    peer.waitForFinished(5000);
    return 0;
}
