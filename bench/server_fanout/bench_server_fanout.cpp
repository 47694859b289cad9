// Lobby fan-out of halvern-server: N clients on loopback, messages sent from
// the clients in turn with a fixed number in flight. Prints messages per
// second delivered to every client and the latency from `chat_send` to the
// last `chat` of each message. The server runs on the main thread, the
// clients on a second one.

#include "common/figures.h"
#include "core/json.h"
#include "core/log.h"
#include "server_settings.h"
#include "open_store.h"
#include "signaling_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace halvern;
using bench::percentile;

namespace {

constexpr int clientCount = 200;

struct Round {
    const char *name;
    int inFlight;
    int messages;
};

} // namespace

// Every client, its sign-in and the bookkeeping of the messages in flight.
class Fleet : public QObject {
public:
    explicit Fleet(QUrl url) : m_url(std::move(url)) {}

    void connectAll()
    {
        for (int i = 0; i < clientCount; ++i) {
            auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            socket->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
            connect(socket, &QWebSocket::connected, socket, [socket] {
                socket->sendTextMessage(QStringLiteral(R"({"type":"hello","id":null,"secret":null})"));
            });
            connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) { receive(text); });
            m_sockets.push_back(socket);
            socket->open(m_url);
        }
    }

    void run(Round round)
    {
        m_round = round;
        m_sent = 0;
        m_done = 0;
        m_inFlight = 0;
        m_sentAt.assign(size_t(round.messages), 0);
        m_received.assign(size_t(round.messages), 0);
        m_latenciesMs.clear();
        m_clock.start();
        while (m_inFlight < round.inFlight && m_sent < round.messages)
            sendNext();
    }

    const std::vector<double> &latenciesMs() const { return m_latenciesMs; }
    double seconds() const { return m_seconds; }

    // Called on the fleet's thread when every client has signed in, and when
    // every message of a round has reached every client.
    std::function<void()> signedIn;
    std::function<void()> roundDone;

private:
    void sendNext()
    {
        const int index = m_sent++;
        ++m_inFlight;
        m_sentAt[size_t(index)] = m_clock.nsecsElapsed();
        const QString id = QString::fromLatin1(m_round.name) + QString::number(index);
        m_sockets[size_t(index % clientCount)]->sendTextMessage(
            QStringLiteral(R"({"type":"chat_send","msg_id":"%1","to":null,"text":"fan-out message %2"})")
                .arg(id)
                .arg(index));
    }

    void receive(const QString &text)
    {
        if (text.startsWith(QLatin1String(R"({"type":"chat_history")"))) {
            if (++m_signedIn == clientCount)
                signedIn();
            return;
        }
        // The server writes members in a fixed order: the identifier follows at once.
        const QLatin1String chatStart(R"({"type":"chat","msg_id":")");
        if (!text.startsWith(chatStart))
            return;
        const qsizetype start = chatStart.size();
        const qsizetype end = text.indexOf(QLatin1Char('"'), start);
        const QStringView id = QStringView(text).sliced(start, end - start);
        const qsizetype nameLength = qsizetype(qstrlen(m_round.name));
        if (!id.startsWith(QLatin1String(m_round.name)))
            return;
        const int index = id.sliced(nameLength).toInt();
        if (++m_received[size_t(index)] != clientCount)
            return;
        m_latenciesMs.push_back(double(m_clock.nsecsElapsed() - m_sentAt[size_t(index)]) / 1e6);
        --m_inFlight;
        if (++m_done == m_round.messages) {
            m_seconds = double(m_clock.nsecsElapsed()) / 1e9;
            roundDone();
        } else if (m_sent < m_round.messages) {
            sendNext();
        }
    }

    QUrl m_url;
    std::vector<QWebSocket *> m_sockets;
    int m_signedIn = 0;
    Round m_round{"", 0, 0};
    int m_sent = 0;
    int m_done = 0;
    int m_inFlight = 0;
    std::vector<qint64> m_sentAt;
    std::vector<int> m_received;
    std::vector<double> m_latenciesMs;
    QElapsedTimer m_clock;
    double m_seconds = 0;
};

namespace {

// Runs `work` on the fleet's thread and the main event loop until the fleet
// reports through `done`.
template<typename Work>
void runUntil(Fleet *fleet, std::function<void()> Fleet::*done, Work work)
{
    QEventLoop loop;
    fleet->*done = [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); };
    QMetaObject::invokeMethod(fleet, work, Qt::QueuedConnection);
    loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // The event dispatcher halvern-server runs on (see server/main.cpp).
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogHandler([](const QString &, const QString &) {});

    QTemporaryDir dir;
    ServerSettings settings;
    settings.port = 0;
    settings.dbPath = dir.filePath(QStringLiteral("bench.sqlite"));
    // Every client comes from 127.0.0.1, signs in at once and sends as fast
    // as the fan-out goes; the per-address and per-client bounds would
    // measure themselves.
    settings.identityBurst = clientCount;
    settings.connectionsPerSecond = clientCount;
    settings.maxConnectionsPerAddress = clientCount;
    settings.ratePerSecond = 1e6;
    settings.rateBurst = 1'000'000;
    settings.identityLobbyBytesPerSecond = qint64(1) << 30;
    settings.addressLobbyBytesPerSecond = qint64(1) << 30;
    settings.lobbyBytesPerSecond = qint64(1) << 30;
    const std::unique_ptr<ServerStore> store = openStore(settings);
    SignalingServer server(settings, *store);
    server.listen();

    QThread clientThread;
    auto *fleet = new Fleet(server.url());
    fleet->moveToThread(&clientThread);
    QObject::connect(&clientThread, &QThread::finished, fleet, &QObject::deleteLater);
    clientThread.start();

    QElapsedTimer signInClock;
    signInClock.start();
    runUntil(fleet, &Fleet::signedIn, [fleet] { fleet->connectAll(); });
    std::printf("clients: %d signed in in %.0f ms\n", clientCount, double(signInClock.elapsed()));

    const Round rounds[] = {{"warmup", 8, 200}, {"serial", 1, 300}, {"window8", 8, 2000}, {"window32", 32, 4000}};
    for (const Round &round : rounds) {
        runUntil(fleet, &Fleet::roundDone, [fleet, round] { fleet->run(round); });
        if (QLatin1String(round.name) == QLatin1String("warmup"))
            continue;
        const double perSecond = round.messages / fleet->seconds();
        std::printf("%-9s in flight %2d: %6.0f messages/s to all, %8.0f deliveries/s, latency p50 %.2f ms, "
                    "p99 %.2f ms, max %.2f ms\n",
                    round.name, round.inFlight, perSecond, perSecond * clientCount,
                    percentile(fleet->latenciesMs(), 0.50), percentile(fleet->latenciesMs(), 0.99),
                    percentile(fleet->latenciesMs(), 1.0));
    }

    clientThread.quit();
    clientThread.wait();
    return 0;
}
