// The running client, as start-up builds it with the real media engine, on a
// real WebSocket to a scripted hostile server that sends 100,000 generated
// frames, while a scripted user places, answers and ends calls and writes.
// Run under ASan and UBSan: no crash and no leak; besides, no GUI-thread turn
// with over 100 ms of work, no log line split by an id, no file outside the
// profile folder, no lost connection, and memory that grows no faster than
// the messages kept.
#include "app_state.h"
#include "call/engine_webrtc_api.h"
#include "core/async.h"
#include "core/log.h"
#include "hostile_frames.h"

#include "common/wait.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own interface; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace halvern;
using namespace std::chrono_literals;
using testing::HostileFrames;

namespace {

constexpr int framesPerBurst = 500;

// 100,000 frames unless HALVERN_HOSTILE_FRAMES says otherwise (CI runs fewer).
int burstCount()
{
    const int frames = qEnvironmentVariableIsSet("HALVERN_HOSTILE_FRAMES")
                           ? qEnvironmentVariableIntValue("HALVERN_HOSTILE_FRAMES")
                           : 100'000;
    return std::max(20, frames / framesPerBurst);
}

class QuietSound final : public SoundApi {
public:
    void play(Sound) override {}
    void loop(Sound) override {}
    void stopLoop() override {}
};

class QuietBadge final : public BadgeApi {
public:
    void setUnread(int) override {}
    void requestAttention() override {}
};

// Lives on its own thread, so that making and sending frames costs the
// client's GUI thread nothing. Answers pings, ignores what the client sends.
class HostileServer : public QObject {
public:
    HostileServer() : m_server(new QWebSocketServer(QStringLiteral("hostile"), QWebSocketServer::NonSecureMode, this))
    {
        m_server->listen(QHostAddress::LocalHost, 0);
        connect(m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                m_socket = socket;
                ++connections;
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_server->serverPort())); }

    // On the server's thread: one burst, then a frame the test waits for.
    void sendBurst(quint32 seed, int count, int sync)
    {
        if (!m_socket)
            return;
        HostileFrames frames(seed);
        for (int i = 0; i < count; ++i) {
            const HostileFrames::Frame frame = frames.next();
            if (frame.binary)
                m_socket->sendBinaryMessage(frame.bytes);
            else
                m_socket->sendTextMessage(QString::fromUtf8(frame.bytes));
        }
        m_socket->sendTextMessage(QStringLiteral(R"({"type":"presence_join","id":"~sync-%1"})").arg(sync));
    }
    void send(const QString &text)
    {
        if (m_socket)
            m_socket->sendTextMessage(text);
    }
    // On the server's thread: `count` copies of `frame`, each as soon as the
    // one before has left this process, so a client that stops reading
    // stalls the flood instead of this server's buffers growing.
    void flood(const QString &frame, int count)
    {
        if (!m_socket)
            return;
        auto sent = std::make_shared<int>(0);
        auto unwritten = std::make_shared<qint64>(0);
        const qint64 size = frame.toUtf8().size();
        const auto next = [this, frame, count, sent, unwritten, size] {
            while (*sent < count && *unwritten < size) {
                ++*sent;
                *unwritten += size;
                m_socket->sendTextMessage(frame);
            }
        };
        connect(m_socket, &QWebSocket::bytesWritten, this, [unwritten, next](qint64 bytes) {
            *unwritten -= bytes;
            next();
        });
        next();
    }

    std::atomic<int> connections{0};

private:
    QWebSocketServer *m_server;
    QWebSocket *m_socket = nullptr;
};

// CPU time of the calling thread: on a machine shared with other work, wall
// time also counts the waits for a core.
qint64 threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits in a real event loop, beating every 5 ms; a late beat is a GUI-thread
// turn that long, and the thread's CPU time between two beats is its work.
class TurnWatch {
public:
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
    {
        QEventLoop loop;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 lastCpu = threadCpuMs();
        QObject::connect(&beat, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.elapsed();
            const qint64 cpu = threadCpuMs();
            longestTurnMs = std::max(longestTurnMs, now - last - 5);
            longestWorkMs = std::max(longestWorkMs, cpu - lastCpu);
            last = now;
            lastCpu = cpu;
            if (done() || now > timeout.count())
                loop.quit();
        });
        beat.start(5);
        loop.exec();
        return done();
    }
    qint64 longestTurnMs = 0;
    qint64 longestWorkMs = 0;
};

// The heap in use: under AddressSanitizer the resident figure also holds its
// quarantine of freed blocks, hundreds of megabytes that say nothing of ours.
qint64 memoryMiB()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes() / (1024 * 1024));
#else
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * 4096 / (1024 * 1024);
#endif
}

} // namespace

class HostileServerTest : public QObject {
    Q_OBJECT

private slots:
    // Frames of breadth ({"type":"presence","online":[{},{},...]}, 16 MiB
    // each) sent as fast as the client reads them: each is refused before a
    // tree is built, the frames waiting are bounded and the socket is not
    // read meanwhile, so the memory in use stays under 300 MB throughout.
    void breadthFloodStaysUnderThreeHundredMegabytes()
    {
        QTemporaryDir root;
        QThread serverThread;
        auto *server = new HostileServer;
        server->moveToThread(&serverThread);
        serverThread.start();
        const auto stopServer = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                server, [server] { delete server; }, Qt::BlockingQueuedConnection);
            serverThread.quit();
            serverThread.wait();
        });
        IoFileStore files(root.path());
        IdentityStore identities(files);
        SignalingClient client(identities, server->url());
        qint64 refused = 0;
        setLogHandler([&](const QString &, const QString &message) {
            if (message.startsWith(QLatin1String("dropped unparsable frame")))
                ++refused;
        });
        const auto quiet = qScopeGuard([] { setLogHandler({}); });
        client.start();
        TurnWatch watch;
        QVERIFY(watch.runUntil([&] { return client.status() == ConnectionStatus::connected; }, 10s));

        constexpr int frames = 20;
        QString breadth = QStringLiteral(R"({"type":"presence","online":[{})");
        const qsizetype target = 16 * 1024 * 1024 - 64;
        breadth.reserve(target + 8);
        while (breadth.size() < target)
            breadth += QStringLiteral(",{}");
        breadth += QStringLiteral("]}");
        QMetaObject::invokeMethod(
            server, [server, breadth] { server->flood(breadth, frames); }, Qt::QueuedConnection);
        breadth.clear();
        breadth.squeeze();

        qint64 peakMiB = memoryMiB();
        QVERIFY(watch.runUntil(
            [&] {
                peakMiB = std::max(peakMiB, memoryMiB());
                return refused == frames;
            },
            600s));
        qInfo("%d frames of 16 MiB refused; memory at most %lld MiB", frames, peakMiB);
        QVERIFY2(peakMiB < 300, qPrintable(QString::number(peakMiB)));
        QCOMPARE(client.status(), ConnectionStatus::connected);
        QCOMPARE(server->connections.load(), 1);
    }

    void survivesAHundredThousandHostileFrames()
    {
        // The profile sits three levels down: a file that escaped it would show in the folders above.
        QTemporaryDir root;
        const QString profileDir = root.path() + QLatin1String("/Tessaly/profiles/hostile");
        QVERIFY(QDir().mkpath(profileDir));

        QThread serverThread;
        auto *server = new HostileServer;
        server->moveToThread(&serverThread);
        serverThread.start();
        // Also when a check fails early: a running thread must not be destroyed.
        // The server and its sockets go on their own thread: a socket closes itself there.
        const auto stopServer = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                server, [server] { delete server; }, Qt::BlockingQueuedConnection);
            serverThread.quit();
            serverThread.wait();
        });
        const auto onServer = [server](auto f) {
            QMetaObject::invokeMethod(server, std::move(f), Qt::QueuedConnection);
        };

        // Ids with line breaks must not split a log line.
        qint64 logLines = 0;
        qint64 brokenLines = 0;
        setLogHandler([&](const QString &, const QString &message) {
            ++logLines;
            if (std::any_of(message.begin(), message.end(), [](QChar c) { return c.unicode() < 0x20; }))
                ++brokenLines;
        });
        QList<qint64> memory;
        TurnWatch watch;
        {
            IoFileStore files(profileDir);
            IdentityStore identities(files);
            ContactsStore contacts(files);
            ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
            SignalingClient client(identities, server->url());
            EngineWebRtcApi media;
            CallController controller(media, {}, [&client](const SignalingMessage &m) { client.send(m); });
            QuietSound sound;
            QuietBadge badge;
            AppState state(client, controller, badge, lobby, contacts, QStringLiteral("hostile"), sound);
            testing::await(contacts.load());
            testing::await(state.loadChatHistory());

            int lastSync = -1;
            qint64 delivered = 0;
            connect(&client, &SignalingClient::messageReceived, this, [&](const SignalingMessage &m) {
                ++delivered;
                if (const auto *join = std::get_if<PresenceJoin>(&m);
                    join && join->id.startsWith(QLatin1String("~sync-")))
                    lastSync = join->id.mid(6).toInt();
            });
            client.start();
            QVERIFY(watch.runUntil([&] { return client.status() == ConnectionStatus::connected; }, 10s));
            onServer([server] { server->send(QStringLiteral(R"({"type":"welcome","id":"ME","secret":"s"})")); });
            QVERIFY(watch.runUntil([&] { return state.myId().has_value(); }, 10s));

            const int bursts = burstCount();
            const int sampleEvery = bursts / 10;
            QRandomGenerator user(20261215);
            const QStringList peers = HostileFrames::peers();
            for (int burst = 0; burst < bursts; ++burst) {
                const quint32 seed = 1000 + quint32(burst);
                onServer([server, seed, burst] { server->sendBurst(seed, framesPerBurst, burst); });
                QVERIFY2(watch.runUntil([&] { return lastSync == burst; }, 120s),
                         qPrintable(QStringLiteral("burst %1 (seed %2) not handled").arg(burst).arg(seed)));
                // The user acts between bursts, in whatever state the frames left.
                const QString peer = peers[int(user.bounded(int(peers.size())))];
                switch (user.bounded(9)) {
                case 0:
                    state.placeCall(peer);
                    break;
                case 1:
                    state.acceptIncoming();
                    break;
                case 2:
                    state.rejectIncoming();
                    break;
                case 3:
                    state.hangUp();
                    break;
                case 4:
                    state.sendLobbyMessage(QStringLiteral("hi"));
                    break;
                case 5:
                    state.sendDirectMessage(peer, QStringLiteral("hi"));
                    break;
                case 6:
                    spawn(state.selectConversation(peer), QStringLiteral("select"), QStringLiteral("app.state"));
                    break;
                case 7:
                    spawn(state.renamePeer(peer, QStringLiteral("alias")), QStringLiteral("rename"),
                          QStringLiteral("app.state"));
                    break;
                default:
                    state.setWindowFocused(user.bounded(2) == 0);
                    break;
                }
                if (burst % sampleEvery == sampleEvery - 1) {
                    memory.append(memoryMiB());
                    qInfo("after %d frames: longest GUI turn %lld ms (%lld ms of CPU), memory %lld MiB",
                          (burst + 1) * framesPerBurst, watch.longestTurnMs, watch.longestWorkMs, memory.last());
                }
            }
            QCOMPARE(server->connections.load(), 1);
            qInfo("frames %d, messages published %lld", bursts * framesPerBurst, delivered);

            // Whatever is still in flight finishes while everything is alive.
            testing::await(controller.stop(), 30000);
            for (int round = 0; round < 3; ++round) {
                ioPool()->waitForDone();
                mediaPool()->waitForDone();
                testing::drainEvents();
            }
        }
        setLogHandler({});
        QCOMPARE(brokenLines, 0);
        QVERIFY(logLines > burstCount());

        // Memory grows with the messages kept, no faster: the second half of the frames adds no more than the first.
        QVERIFY2(memory.last() <= 2 * memory[memory.size() / 2 - 1], qPrintable(QString::number(memory.last())));

        static const QRegularExpression stored(QStringLiteral(R"(^(identity|contacts|history-.+)\.json$)"));
        QDirIterator all(root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
        while (all.hasNext()) {
            const QFileInfo entry(all.next());
            if (entry.isDir()) {
                QVERIFY2(profileDir.startsWith(entry.filePath()), qPrintable(entry.filePath()));
                continue;
            }
            QCOMPARE(entry.path(), profileDir);
            QVERIFY2(stored.match(entry.fileName()).hasMatch(), qPrintable(entry.fileName()));
        }

        // The GUI thread's own work between two beats; wall time on a shared
        // machine also holds waits for a core, so it is a figure only.
        qInfo("longest GUI turn: %lld ms of work, %lld ms of wall time", watch.longestWorkMs, watch.longestTurnMs);
        QVERIFY2(watch.longestWorkMs <= 100, qPrintable(QString::number(watch.longestWorkMs)));
    }
};

QTEST_MAIN(HostileServerTest)
#include "tst_hostile_server.moc"
