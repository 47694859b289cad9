// 1,000 direct messages from 20 peers, sent by a loopback server as fast as
// the socket takes them, through the real client, application state and
// history files. Prints the time until every history file holds its
// messages and the longest turn of the event loop meanwhile. With --window
// the main window is shown too, open on the conversation with P0.

#include "common/bench_state.h"
#include "common/wait.h"
#include "core/log.h"
#include "main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace halvern;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    constexpr int peers = 20;
    constexpr int messages = 1000;

    bench::BenchState b;
    AppState &state = b.state;
    state.setWindowFocused(false);
    if (!b.signIn(QStringLiteral("ME")))
        return 1;
    const bool withWindow = app.arguments().contains(QStringLiteral("--window"));
    std::unique_ptr<HalvernApp> window;
    if (withWindow) {
        window = std::make_unique<HalvernApp>(state);
        window->resize(1280, 720);
        window->show();
        testing::await(state.selectConversation(QStringLiteral("P0")));
        bench::waitFor([] { return false; }, 200);
    }

    bench::TurnWatch turns;
    QElapsedTimer total;
    total.start();
    turns.start();
    // The server shares this thread: it writes a few frames per turn so that
    // its own sending is not counted as a stall of the application.
    int next = 0;
    QTimer sender;
    sender.setInterval(0);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        for (int k = 0; k < 5 && next < messages; ++k, ++next) {
            b.socket()->sendTextMessage(
                QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"m%1\",\"from_id\":\"P%2\",\"to\":\"ME\",\"text\":"
                               "\"message number %1\",\"ts\":\"2026-01-01T10:00:00Z\"}")
                    .arg(next)
                    .arg(next % peers));
        }
        if (next == messages)
            sender.stop();
    });
    sender.start();
    const auto filesComplete = [&] {
        for (int p = 0; p < peers; ++p) {
            QFile file(b.profile.dir.filePath(QStringLiteral("history-P%1.json").arg(p)));
            if (!file.open(QIODevice::ReadOnly) || file.readAll().count("\"msg_id\"") < messages / peers)
                return false;
        }
        return true;
    };
    const bool done = bench::waitFor(filesComplete, 120000);
    const qint64 elapsedMs = total.elapsed();
    turns.stop();
    std::printf("chat_ingest%s: %d messages from %d peers, %s in %lld ms (%.2f ms per message)\n",
                withWindow ? " with the window open on P0" : "", messages, peers,
                done ? "all history files complete" : "INCOMPLETE", qint64(elapsedMs), double(elapsedMs) / messages);
    std::printf("chat_ingest: longest event-loop turn %.1f ms (target 16 ms); unread total %d, sounds %d\n",
                turns.longestMs(), state.totalUnread(), b.sound.plays);
    return done ? 0 : 1;
}
