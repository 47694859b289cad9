// Small lobby messages from a loopback server as fast as the running client
// takes them in, with the window open on the lobby, up to 200,000. Every
// tenth of them: the intake rate over it, the process's CPU time per 1,000
// messages (steadier than the rate on a busy machine), the longest
// event-loop turn and the resident memory. Both should stay flat: no work
// per message may grow with the messages held.
// Options: --messages N (default 200000), --no-window.

#include "common/bench_state.h"
#include "common/process_usage.h"
#include "core/log.h"
#include "main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace halvern;

namespace {

// Messages sent ahead of those taken in: the socket always has work.
constexpr int ahead = 2'000;

QString chatFrame(int n)
{
    return QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"f%1\",\"from_id\":\"P%2\",\"to\":null,\"text\":\"message "
                          "number %1\",\"ts\":\"2026-01-01T10:00:00Z\"}")
        .arg(n)
        .arg(n % 7);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogHandler([](const QString &, const QString &) {});
    QCommandLineParser parser;
    const QCommandLineOption messagesOption("messages", "Lobby messages in all (default 200000).", "N", "200000");
    const QCommandLineOption noWindowOption("no-window", "Without the window.");
    parser.addOptions({messagesOption, noWindowOption});
    parser.process(app);
    const int total = parser.value(messagesOption).toInt();
    const int step = std::max(total / 10, 1);

    bench::BenchState b;
    AppState &state = b.state;
    if (!b.signIn(QStringLiteral("ME"))) {
        std::fprintf(stderr, "lobby_intake: sign-in failed\n");
        return 1;
    }
    std::unique_ptr<HalvernApp> window;
    if (!parser.isSet(noWindowOption)) {
        window = std::make_unique<HalvernApp>(state);
        window->resize(1280, 720);
        window->show();
    }
    bench::pause(300);

    int sent = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const int taken = int(state.lobbyMessages().size());
        while (sent < total && sent < taken + ahead)
            b.socket()->sendTextMessage(chatFrame(sent++));
    });
    bench::TurnWatch turns;
    std::printf("lobby_intake: %d lobby messages as fast as they are taken in, window %s\n", total,
                window ? "open on the lobby" : "closed");
    QElapsedTimer clock;
    clock.start();
    turns.start();
    feeder.start(2);
    double firstRate = 0;
    double lastRate = 0;
    qint64 stepStart = 0;
    double cpuStart = bench::processCpuSeconds();
    for (int mark = step; mark <= total; mark += step) {
        if (!bench::waitFor([&] { return state.lobbyMessages().size() >= mark; }, 600000)) {
            std::fprintf(stderr, "lobby_intake: stuck below %d messages\n", mark);
            return 1;
        }
        const qint64 now = clock.elapsed();
        const double rate = step * 1000.0 / double(std::max<qint64>(now - stepStart, 1));
        stepStart = now;
        const double cpu = bench::processCpuSeconds();
        const double cpuMsPerThousand = (cpu - cpuStart) * 1e6 / step;
        cpuStart = cpu;
        if (mark == step)
            firstRate = rate;
        lastRate = rate;
        std::printf("%7d messages  %7.0f a second  CPU %6.1f ms per 1,000  longest turn %6.1f ms  resident %6.1f MB\n",
                    mark, rate, cpuMsPerThousand, turns.takeLongestMs(),
                    bench::memoryMegabytes("/proc/self/status", "VmRSS:"));
    }
    feeder.stop();
    turns.stop();
    const QString last = QStringLiteral("\"f%1\"").arg(total - 1);
    const bool saved = bench::waitFor(
        [&] {
            QFile file(b.profile.dir.filePath(QStringLiteral("history-lobby.json")));
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(last.toUtf8());
        },
        30000);
    std::printf("lobby_intake: %.0f a second over the first %d, %.0f over the last %d (%.0f%%); lobby file %s\n",
                firstRate, step, lastRate, step, 100.0 * lastRate / firstRate,
                saved ? "holds the last message" : "MISSES the last message");
    return saved ? 0 : 1;
}
