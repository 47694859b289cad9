// A lobby flood into the running client with its window open on the lobby:
// a loopback server sends 30 lobby messages a second of 4,000 characters
// each (the longest a user can write) for 30 s, on top of a lobby of 1,000
// messages. Every second: the longest event-loop turn and the resident
// memory. At the end: whether the lobby file holds the last message.
// Options: --rate N (messages a second), --size N (characters), --seconds N.

#include "common/bench_state.h"
#include "common/process_usage.h"
#include "core/log.h"
#include "main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>

#include <cstdio>

using namespace halvern;

namespace {

// Message n comes from P(n % 7) to the lobby; its text is `size` copies of one letter cycling from
// a to z.
QString chatFrame(int n, int size)
{
    return QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"f%1\",\"from_id\":\"P%2\",\"to\":null,\"text\":\"%3\","
                          "\"ts\":\"2026-01-01T10:00:00Z\"}")
        .arg(n)
        .arg(n % 7)
        .arg(QString(size, QChar(u'a' + n % 26)));
}

// Every entry but the first is preceded by a comma, giving a valid JSON array.
QString lobbyHistoryFrame(int count)
{
    QString entries;
    for (int i = 0; i < count; ++i)
        entries +=
            QStringLiteral("%1{\"msg_id\":\"h%2\",\"from_id\":\"P%3\",\"to\":null,\"text\":\"earlier message %2\","
                           "\"ts\":\"2026-01-01T09:00:00Z\"}")
                .arg(i == 0 ? QString() : QStringLiteral(","))
                .arg(i)
                .arg(i % 7);
    return QStringLiteral("{\"type\":\"chat_history\",\"messages\":[%1]}").arg(entries);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Line buffering makes each per-second line appear at once, even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogHandler([](const QString &, const QString &) {});
    QCommandLineParser parser;
    const QCommandLineOption rateOption("rate", "Lobby messages a second (default 30).", "N", "30");
    const QCommandLineOption sizeOption("size", "Characters a message (default 4000).", "N", "4000");
    const QCommandLineOption secondsOption("seconds", "Seconds of flood (default 30).", "N", "30");
    parser.addOptions({rateOption, sizeOption, secondsOption});
    parser.process(app);
    const int rate = parser.value(rateOption).toInt();
    const int size = parser.value(sizeOption).toInt();
    const int seconds = parser.value(secondsOption).toInt();

    bench::BenchState b;
    AppState &state = b.state;
    if (!b.signIn(QStringLiteral("ME"))) {
        std::fprintf(stderr, "lobby_flood: sign-in failed\n");
        return 1;
    }
    HalvernApp window(state);
    window.resize(1280, 720);
    window.show();
    b.socket()->sendTextMessage(lobbyHistoryFrame(1000));
    // The window is already open on the lobby, so taking in the 1,000 messages includes drawing
    // them.
    if (!bench::waitFor([&] { return state.lobbyMessages().size() >= 1000; }, 60000)) {
        std::fprintf(stderr, "lobby_flood: the lobby history was not taken in\n");
        return 1;
    }
    // Half a second lets the window settle before anything is measured.
    bench::pause(500);

    bench::TurnWatch turns;

    int sent = 0;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    // Integer milliseconds: a rate of 30 gives 33 ms, slightly over 30 a second.
    sender.setInterval(1000 / rate);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        b.socket()->sendTextMessage(chatFrame(sent++, size));
        // With the defaults it stops after 30*30 = 900 messages.
        if (sent == rate * seconds)
            sender.stop();
    });

    const double startMb = bench::memoryMegabytes("/proc/self/status", "VmRSS:");
    std::printf("lobby_flood: %d messages a second of %d characters for %d s, window open on a lobby of 1,000 "
                "messages; resident %.1f MB before\n",
                rate, size, seconds, startMb);
    double worstMs = 0;
    turns.start();
    sender.start();
    for (int second = 1; second <= seconds; ++second) {
        // The sender keeps firing during the pause, because pause() runs the event loop.
        bench::pause(1000);
        // takeLongestMs() resets the figure, so each line shows only that second's worst turn,
        // while worstMs keeps the overall maximum.
        const double turnMs = turns.takeLongestMs();
        worstMs = std::max(worstMs, turnMs);
        std::printf("t=%2d s  longest turn %6.1f ms  resident %6.1f MB  lobby %lld messages\n", second, turnMs,
                    bench::memoryMegabytes("/proc/self/status", "VmRSS:"), qint64(state.lobbyMessages().size()));
    }
    // The quotes keep "f899" from matching inside a longer id such as "f8990".
    const QString last = QStringLiteral("\"f%1\"").arg(rate * seconds - 1);
    // The lobby file may trail the flood, so the end waits up to 30 s for it to hold the last
    // message. Turns in this wait do not reach worstMs.
    const bool saved = bench::waitFor(
        [&] {
            QFile file(b.profile.dir.filePath(QStringLiteral("history-lobby.json")));
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(last.toUtf8());
        },
        30000);
    turns.stop();
    std::printf("lobby_flood: longest event-loop turn %.1f ms (target 16 ms); resident %.1f MB after; lobby file "
                "%s\n",
                worstMs, bench::memoryMegabytes("/proc/self/status", "VmRSS:"),
                saved ? "holds the last message" : "MISSES the last message");
    // Exit status 0 only when the lobby file holds the last message.
    return saved ? 0 : 1;
}
