// 1,000 direct messages from 20 peers, sent by a loopback server as fast as
// the socket takes them, through the real client, application state and
// history files. Prints the time until every history file holds its
// messages and the longest turn of the event loop meanwhile. With --window
// the main window is shown too, open on the conversation with P0.
// With --lobby N the lobby already holds N messages (the last 1,000 from
// its file, the rest from the server's history) and the 1,000 arrive in the
// lobby instead (open in the window with --window): the cost of a message
// must not grow with the lobby's length.

#include "chat/chat_history_store.h"
#include "common/bench_state.h"
#include "common/wait.h"
#include "core/log.h"
#include "main.h"
#include "storage/pending_saves.h"
#include "ui/chat/message_list.h"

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

QList<ChatMessage> earlierLobby(int first, int count)
{
    QList<ChatMessage> messages;
    messages.reserve(count);
    for (int m = first; m < first + count; ++m)
        messages.append(ChatMessage(QStringLiteral("h%1").arg(m), QStringLiteral("P%1").arg(m % 7), std::nullopt,
                                    QStringLiteral("earlier message %1 with a few words of text").arg(m),
                                    UtcTime{1765800000000000 + qint64(m) * 1000}, ChatStatus::accepted));
    return messages;
}

// A history file keeps the newest 1,000 messages of the lobby.
void storeLobby(const QString &profileDir, int count)
{
    IoFileStore files(profileDir);
    ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
    const int kept = std::min<int>(count, ChatHistoryStore::maxMessages);
    testing::await(lobby.save(earlierLobby(count - kept, kept)), 120000);
}

// The older ones come as the server's history, in frames of 1,000.
void sendEarlierLobby(bench::BenchState &b, int count)
{
    const int older = count - std::min<int>(count, ChatHistoryStore::maxMessages);
    for (int first = 0; first < older; first += 1000) {
        QString frame = QStringLiteral("{\"type\":\"chat_history\",\"messages\":[");
        for (const ChatMessage &m : earlierLobby(first, std::min(1000, older - first)))
            frame += QStringLiteral("{\"msg_id\":\"%1\",\"from_id\":\"%2\",\"to\":null,\"text\":\"%3\","
                                    "\"ts\":\"2026-01-01T09:00:00Z\"},")
                         .arg(m.msgId(), m.fromId(), m.text());
        frame.chop(1);
        b.socket()->sendTextMessage(frame + QStringLiteral("]}"));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    constexpr int peers = 20;
    constexpr int messages = 1000;

    QCommandLineParser parser;
    const QCommandLineOption windowOption("window", "Show the main window.");
    const QCommandLineOption lobbyOption("lobby", "Stored lobby messages; the messages arrive in the lobby.", "N");
    parser.addOptions({windowOption, lobbyOption});
    parser.process(app);
    const bool withWindow = parser.isSet(windowOption);
    const bool inLobby = parser.isSet(lobbyOption);
    const int stored = parser.value(lobbyOption).toInt();

    bench::BenchState b;
    AppState &state = b.state;
    if (inLobby)
        storeLobby(b.profile.dir.path(), stored);
    state.setWindowFocused(false);
    if (!b.signIn(QStringLiteral("ME"))) {
        std::fprintf(stderr, "chat_ingest: sign-in failed\n");
        return 1;
    }
    if (inLobby) {
        sendEarlierLobby(b, stored);
        if (!bench::waitFor([&] { return state.lobbyMessages().size() >= stored; }, 120000)) {
            std::fprintf(stderr, "chat_ingest: the lobby's history did not arrive\n");
            return 1;
        }
    }
    std::unique_ptr<HalvernApp> window;
    if (withWindow) {
        window = std::make_unique<HalvernApp>(state);
        window->resize(1280, 720);
        window->show();
        const std::optional<QString> open = inLobby ? std::nullopt : std::optional<QString>(QStringLiteral("P0"));
        testing::await(state.selectConversation(open));
        bench::waitFor([] { return false; }, 200);
        // The rows the conversation opened with are measured in the background first.
        bench::waitFor(
            [&] {
                const QList<MessageList *> lists = window->findChildren<MessageList *>();
                return std::none_of(lists.begin(), lists.end(), [](MessageList *l) { return l->isMeasuring(); });
            },
            120000);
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
                QStringLiteral("{\"type\":\"chat\",\"msg_id\":\"m%1\",\"from_id\":\"P%2\",\"to\":%3,\"text\":"
                               "\"message number %1\",\"ts\":\"2026-01-01T10:00:00Z\"}")
                    .arg(next)
                    .arg(next % peers)
                    .arg(inLobby ? QStringLiteral("null") : QStringLiteral("\"ME\"")));
        }
        if (next == messages)
            sender.stop();
    });
    sender.start();
    const auto filesComplete = [&] {
        if (inLobby)
            return state.lobbyMessages().size() >= stored + messages;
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
    const QString where = inLobby ? QStringLiteral(" into a lobby of %1").arg(stored) : QString();
    const char *open = !withWindow ? ""
                       : inLobby   ? " with the window open on the lobby"
                                   : " with the window open on P0";
    std::printf("chat_ingest%s%s: %d messages from %d peers, %s in %lld ms (%.2f ms per message)\n", qPrintable(where),
                open, messages, peers,
                done ? (inLobby ? "all in the lobby" : "all history files complete") : "INCOMPLETE", qint64(elapsedMs),
                double(elapsedMs) / messages);
    std::printf("chat_ingest: longest event-loop turn %.1f ms (target 16 ms); unread total %d, sounds %d\n",
                turns.longestMs(), state.totalUnread(), b.sound.plays);
    // The last saves finish before the profile folder goes.
    PendingSaves::instance().drain(std::chrono::seconds(10));
    return done ? 0 : 1;
}
