// Prints the cost of chat history files: load and save of a 1000-message
// file, memory held per 1000 messages, and the start-up read of a profile
// with 100 such files (the lobby's and 99 direct conversations).

#include "chat/chat_history_store.h"
#include "chat/chat_state.h"
#include "core/async.h"
#include "storage/file_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace halvern;

namespace {

constexpr int messagesPerFile = 1000;
constexpr int rounds = 30;
constexpr int profileFiles = 100;
constexpr int startupRuns = 7;

// About 100 characters, every fourth message with emoji.
QList<ChatMessage> sampleConversation(const QString &peer)
{
    // Each text is the first 90 filler characters plus the message number.
    static const QString filler = QStringLiteral(
        "Sounds good, I will bring the slides and the notes from the last meeting so we can go through ");
    QList<ChatMessage> messages;
    messages.reserve(messagesPerFile);
    // Message i is stamped start + i*61,000,123, so the stamps rise strictly.
    const qint64 start = 1'797'322'921'000'000;
    for (int i = 0; i < messagesPerFile; ++i) {
        const bool mine = i % 2 == 0;
        QString text = filler.left(90) + QString::number(i);
        // Messages 0, 4, 8 and so on get the emoji suffix. Even-numbered ones are sent by "me" to
        // the peer. Every third is marked delivered.
        if (i % 4 == 0)
            text += QString::fromUtf8(" \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
        messages.append(ChatMessage(newMessageId(), mine ? QStringLiteral("me") : peer,
                                    mine ? std::optional<QString>(peer) : std::optional<QString>(QStringLiteral("me")),
                                    text, UtcTime{start + i * 61'000'123LL},
                                    i % 3 == 0 ? ChatStatus::delivered : ChatStatus::accepted));
    }
    return messages;
}

qint64 heapInUse()
{
#ifdef __GLIBC__
    // Bytes in allocated heap blocks. Elsewhere -1, which makes heapHeld meaningless.
    return qint64(mallinfo2().uordblks);
#else
    return -1;
#endif
}

QCoro::Task<> run(QString folder)
{
    IoFileStore files(folder);
    ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
    const QList<ChatMessage> conversation = sampleConversation(QStringLiteral("peer"));

    ChatHistoryStore one = lobby.forPeer(QStringLiteral("peer"));
    QElapsedTimer timer;
    timer.start();
    // The same file is rewritten 30 times. The mean per save is total nanoseconds / 1000 / 30.
    for (int i = 0; i < rounds; ++i)
        co_await one.save(conversation);
    const double saveMicros = double(timer.nsecsElapsed()) / 1000.0 / rounds;

    timer.restart();
    qsizetype loaded = 0;
    for (int i = 0; i < rounds; ++i)
        loaded += (co_await one.load()).size();
    const double loadMicros = double(timer.nsecsElapsed()) / 1000.0 / rounds;
    // Thirty loads of 1,000 messages must total 30,000.
    if (loaded != qsizetype(rounds) * messagesPerFile)
        throw std::runtime_error("load gave the wrong number of messages");

    // Held in the model as the application holds them, after the load's own buffers are gone.
    const qint64 heapBefore = heapInUse();
    auto held = std::make_unique<ChatState>();
    // The loaded list is a temporary freed at the end of this statement, so the difference counts
    // only what ChatState keeps; `held` lives on until run() ends.
    held->applyHistory(co_await one.load(), QStringLiteral("peer"));
    const qint64 heapHeld = heapInUse() - heapBefore;

    // Files peer000 to peer098 (width 3, zero-padded) plus the lobby's make 100. Removing
    // history-peer.json leaves exactly those for the start-up read.
    for (int i = 0; i < profileFiles - 1; ++i)
        co_await lobby.forPeer(QStringLiteral("peer%1").arg(i, 3, 10, QLatin1Char('0')))
            .save(sampleConversation(QStringLiteral("p%1").arg(i)));
    co_await lobby.save(sampleConversation(QStringLiteral("lobby")));
    QFile::remove(folder + QLatin1String("/history-peer.json"));

    // What the start-up does before the client connects: the lobby, then
    // every peer file in turn. Repeated, since other work shares the machine.
    std::vector<double> wallMillis;
    std::vector<double> cpuMillis;
    int peerFiles = 0;
    qsizetype messagesRead = 0;
    // A fresh ChatState each run means every run reads all 100 files from scratch.
    for (int run = 0; run < startupRuns; ++run) {
        timer.restart();
        const std::clock_t cpuStart = std::clock();
        ChatState chat;
        chat.applyHistory(co_await lobby.load());
        // Takes the peer from "history-<peer>.json". The lobby file, already applied above, and
        // names that do not match are skipped.
        static const QRegularExpression historyFileName(QStringLiteral("^history-(.+)\\.json$"));
        peerFiles = 0;
        messagesRead = chat.messages().size();
        for (const QString &name : co_await lobby.list()) {
            const QRegularExpressionMatch match = historyFileName.match(name);
            if (!match.hasMatch() || match.captured(1) == QLatin1String("lobby"))
                continue;
            const QString peer = match.captured(1);
            // The count adds the size of what applyHistory() returns for each peer file.
            messagesRead += chat.applyHistory(co_await lobby.forPeer(peer).load(), peer).size();
            ++peerFiles;
        }
        wallMillis.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpuMillis.push_back(double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC);
    }
    // Sorted, so front() is the best run and index size/2 (3 of 7) the median.
    std::sort(wallMillis.begin(), wallMillis.end());
    std::sort(cpuMillis.begin(), cpuMillis.end());

    // peer000 stands for any of the equally built files.
    const qint64 fileBytes = QFileInfo(folder + QLatin1String("/history-peer000.json")).size();
    std::printf("history file of %d messages: %lld bytes\n", messagesPerFile, static_cast<long long>(fileBytes));
    std::printf("save (encode, write, fsync, rename): %.0f us per save (mean of %d)\n", saveMicros, rounds);
    std::printf("load (read, decode, convert):        %.0f us per load (mean of %d)\n", loadMicros, rounds);
    std::printf("memory held per %d messages:        %lld bytes (%.0f per message)\n", messagesPerFile,
                static_cast<long long>(heapHeld), double(heapHeld) / messagesPerFile);
    std::printf("start-up read of %d files (%d peers + lobby, %lld messages), %d runs:\n", peerFiles + 1, peerFiles,
                static_cast<long long>(messagesRead), startupRuns);
    std::printf("  wall %.1f ms best, %.1f ms median; CPU %.1f ms best, %.1f ms median\n", wallMillis.front(),
                wallMillis[wallMillis.size() / 2], cpuMillis.front(), cpuMillis[cpuMillis.size() / 2]);
}

QCoro::Task<> runAndQuit(QString folder)
{
    int status = 0;
    try {
        // Any exception from run() is caught, so the application still exits, with status 1.
        co_await run(folder);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Deferred to the first event-loop turn because run() co_awaits work that needs the loop
    // running. `dir` outlives exec(), so the folder stays until the benchmark ends.
    QTimer::singleShot(0, &app,
                       [&dir] { spawn(runAndQuit(dir.path()), QStringLiteral("benchmark"), QStringLiteral("bench")); });
    return app.exec();
}
