// Process start to the first frame of the main window: a child built like
// the host (startup_child.cpp) loads the application library through the
// engine, shows the window at its first frame and reports the first paint.
// Runs an empty profile and one of 100 conversations x 1,000 messages, and
// reports each child's resident memory after 10 s idle.

#include "chat/chat_history_store.h"
#include "common/wait.h"
#include "storage/file_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace halvern;

namespace {

// The child's idle time before it reports its memory.
constexpr int idleSeconds = 10;

// Conversation c is with peer "P" plus c padded to five digits; odd m is a message from ME0000,
// even m one to it.
void writeHistories(const QString &profileDir, int conversations, int messagesEach)
{
    IoFileStore files(profileDir);
    ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
    for (int c = 0; c < conversations; ++c) {
        const QString peer = QStringLiteral("P%1").arg(c, 5, 10, QLatin1Char('0'));
        QList<ChatMessage> messages;
        for (int m = 0; m < messagesEach; ++m) {
            // Timestamps grow by 1000 per message and 10,000,000 per conversation, so
            // conversations stay apart while messagesEach is below 10,000: conversation 0's last
            // message of 1000 sits at base plus 999,000, conversation 1's first at base plus
            // 10,000,000.
            const bool mine = m % 2;
            messages.append(ChatMessage(QStringLiteral("%1-%2").arg(peer).arg(m),
                                        mine ? QStringLiteral("ME0000") : peer, mine ? peer : QStringLiteral("ME0000"),
                                        QStringLiteral("message %1 with a few words 🙂 of text").arg(m),
                                        UtcTime{1765800000000000 + qint64(c) * 10000000 + m * 1000},
                                        ChatStatus::delivered));
        }
        // Each conversation's save is awaited, with a 60,000 limit, before the next one is built.
        testing::await(lobby.forPeer(peer).save(messages), 60000);
    }
}

// -1 marks a figure the child never reported; main stops with 1 when no frame was reported.
struct ChildFigures {
    double frameMs = -1;
    qint64 rssKb = -1;
    qint64 pssKb = -1;
    qint64 anonKb = -1;
};

ChildFigures runOnce(const QString &program, const QString &dataDir, const QString &home)
{
    ChildFigures figures;
    QProcess child;
    // XDG_DATA_HOME points the child at this run's home; the offscreen platform is used only when
    // the caller's environment names none.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home);
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    QEventLoop loop;
    // The frame time is measured from just before child.start, so it includes process start. A
    // "memory" line carries RSS, PSS and anonymous PSS in kB, in that order; a missing field reads
    // as 0.
    QObject::connect(&child, &QProcess::readyReadStandardOutput, &loop, [&] {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line == "frame")
                figures.frameMs = double(clock.nsecsElapsed()) / 1e6;
            else if (line.startsWith("memory ")) {
                const QList<QByteArray> kb = line.split(' ');
                figures.rssKb = kb.value(1).toLongLong();
                figures.pssKb = kb.value(2).toLongLong();
                figures.anonKb = kb.value(3).toLongLong();
            }
        }
    });
    // The loop ends when the child exits, or after idleSeconds plus 30, 40 s, if it hangs.
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot((idleSeconds + 30) * 1000, &loop, &QEventLoop::quit);
    clock.start();
    child.start(program, {dataDir});
    loop.exec();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The first argument sets the number of runs per profile; the default is 3.
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
    QTemporaryDir data;
    // The data directory is laid out as the engine expects: an "assets" folder and "app.so" linked
    // to the built application library.
    QDir(data.path()).mkdir(QStringLiteral("assets"));
    QFile::link(QStringLiteral(HALVERN_APP_LIBRARY), data.filePath(QStringLiteral("app.so")));
    QFile config(data.filePath(QStringLiteral("assets/config.json")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    // Nothing listens there: start-up does not wait for the server.
    config.write(R"({"server_url":"ws://127.0.0.1:9/","ice_servers":[]})");
    config.close();

    // The empty home has no profile. The full one holds the bench profile under the organisation
    // and application names the child sets, readable by its owner only, with 100 conversations of
    // 1000 messages each.
    QTemporaryDir emptyHome;
    QTemporaryDir fullHome;
    const QString profile = QStringLiteral("/Tessaly/halvern/profiles/bench");
    QDir().mkpath(fullHome.path() + profile);
    QFile::setPermissions(fullHome.path() + profile,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeHistories(fullHome.path() + profile, 100, 1000);

    const QString program = QStringLiteral(HALVERN_STARTUP_CHILD);
    for (const auto &[name, home] :
         {std::pair{"empty profile", emptyHome.path()}, std::pair{"100 x 1000 messages", fullHome.path()}}) {
        std::vector<double> frames;
        std::vector<qint64> rss;
        std::vector<qint64> pss;
        std::vector<qint64> anon;
        for (int r = 0; r < runs; ++r) {
            const ChildFigures figures = runOnce(program, data.path(), home);
            // Any run without a first frame ends the benchmark with 1.
            if (figures.frameMs < 0)
                return 1;
            frames.push_back(figures.frameMs);
            rss.push_back(figures.rssKb);
            pss.push_back(figures.pssKb);
            anon.push_back(figures.anonKb);
        }
        // Sorts a copy and takes index size / 2, the middle of 3 runs and the upper middle of an
        // even count, then turns kB into MB.
        const auto median = [](std::vector<qint64> values) {
            std::sort(values.begin(), values.end());
            return double(values[values.size() / 2]) / 1024.0;
        };
        // After sorting, front and back are the minimum and maximum frame times.
        std::sort(frames.begin(), frames.end());
        std::printf("startup, %s: process start -> first frame median %.1f ms (min %.1f, max %.1f); after %d s idle "
                    "RSS %.1f MB, PSS %.1f MB of which anonymous %.1f MB (medians of %d runs)\n",
                    name, frames[frames.size() / 2], frames.front(), frames.back(), idleSeconds, median(rss),
                    median(pss), median(anon), runs);
    }
    return 0;
}
