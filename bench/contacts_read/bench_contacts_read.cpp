// The contact list with 100 conversations of 1,000 messages each, read the
// way the sidebar reads it on every redraw. Prints the time per read.

#include "common/bench_state.h"
#include "common/wait.h"
#include "core/log.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace halvern;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setLogHandler([](const QString &, const QString &) {});
    constexpr int conversations = 100;
    constexpr int messagesEach = 1000;
    constexpr int reads = 2000;

    bench::BenchState b;
    AppState &state = b.state;
    // Messages alternate between ME and the peer. Stamps c*1000000+m keep each conversation
    // ordered and distinct from the others.
    for (int c = 0; c < conversations; ++c) {
        const QString peer = QStringLiteral("P%1").arg(c);
        QList<ChatMessage> messages;
        for (int m = 0; m < messagesEach; ++m) {
            messages.append(ChatMessage(QStringLiteral("%1-%2").arg(peer).arg(m), m % 2 ? peer : QStringLiteral("ME"),
                                        m % 2 ? QStringLiteral("ME") : peer,
                                        QStringLiteral("text of message %1").arg(m), UtcTime{qint64(c) * 1000000 + m},
                                        ChatStatus::accepted));
        }
        testing::await(b.profile.lobby.forPeer(peer).save(messages));
    }
    // The 20 aliases have no messages of their own. The exit check expects 100+20 = 120 rows per
    // read.
    for (int a = 0; a < 20; ++a)
        testing::await(b.profile.contacts.setAlias(QStringLiteral("A%1").arg(a), QStringLiteral("Alias %1").arg(a)));
    // Read without a connection, as at start-up.
    testing::await(state.loadChatHistory(), 120000);

    QElapsedTimer timer;
    timer.start();
    qsizetype rows = 0;
    // Summing the sizes keeps the reads in use. The nanoseconds over 2,000 reads, divided by
    // 1,000, give microseconds per read.
    for (int i = 0; i < reads; ++i)
        rows += state.contacts().size();
    const qint64 ns = timer.nsecsElapsed();
    std::printf("contacts_read: %d conversations x %d messages, %lld rows per read, %.1f us per read (%d reads)\n",
                conversations, messagesEach, qint64(rows / reads), double(ns) / reads / 1000.0, reads);
    // Exit status is 0 only if every read returned 120 rows.
    return rows == qsizetype(reads) * (conversations + 20) ? 0 : 1;
}
