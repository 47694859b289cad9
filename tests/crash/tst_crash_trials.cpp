#include "chat/chat_history_store.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "contacts/contacts_store.h"
#include "crash_files.h"
#include "identity/identity_store.h"
#include "storage/file_store.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace halvern;
using testing::await;
using testing::LogCapture;

namespace {

// The round whose complete content a history file holds; fails the test otherwise.
int historyRound(ChatHistoryStore &store, bool direct, int acked)
{
    const QList<ChatMessage> loaded = await(store.load());
    if (loaded.isEmpty()) {
        if (acked > 0)
            QTest::qFail(qPrintable(store.fileName() + " lost after round " + QString::number(acked)), __FILE__,
                         __LINE__);
        return 0;
    }
    const int round = loaded.last().msgId().mid(1).toInt();
    if (loaded != crash::history(round, direct))
        QTest::qFail(qPrintable(store.fileName() + " is not whole"), __FILE__, __LINE__);
    return round;
}

} // namespace

class CrashTrialsTest : public QObject {
    Q_OBJECT

private slots:
    // A saver killed at any moment leaves each file as it was before the
    // interrupted write or as that write made it: never empty, never half, and
    // never older than what the saver was told is stored.
    void everyStartFindsEachFileWhole()
    {
        const int kills = qEnvironmentVariableIsSet("HALVERN_CRASH_KILLS")
                              ? qEnvironmentVariableIntValue("HALVERN_CRASH_KILLS")
                              : 100;
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        qInfo("kills=%d seed=%u", kills, seed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        int acked = 0;
        int next = 1;
        int acksSeen = 0;
        for (int kill = 1; kill <= kills; ++kill) {
            QProcess saver;
            saver.start(QStringLiteral(HALVERN_CRASH_SAVER), {dir.path(), QString::number(next)});
            QVERIFY(saver.waitForStarted());
            // "ready": its stores are set up, the first write comes next.
            QVERIFY(saver.waitForReadyRead(30'000));
            // From before its first write to many rounds in.
            QThread::msleep(random.bounded(0, 300));
            saver.kill();
            QVERIFY(saver.waitForFinished());
            for (const QByteArray &line : saver.readAllStandardOutput().split('\n')) {
                if (line.startsWith("ack ")) {
                    acked = std::max(acked, line.mid(4).toInt());
                    ++acksSeen;
                }
            }

            LogCapture logs;
            IoFileStore files(dir.path());
            ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
            ChatHistoryStore direct = lobby.forPeer(crash::peerId);
            const int lobbyRound = historyRound(lobby, false, acked);
            const int directRound = historyRound(direct, true, acked);
            ContactsStore contacts(files);
            await(contacts.load());
            const QString alias = contacts.aliasOf(crash::peerId).value_or(QString());
            const int aliasRound = alias.isEmpty() ? 0 : alias.section(QLatin1Char(' '), 1).toInt();
            QCOMPARE(alias, aliasRound == 0 ? QString() : crash::alias(aliasRound));
            IdentityStore identities(files);
            const std::optional<StoredIdentity> identity = await(identities.load());
            const int identityRound = identity ? identity->id.mid(2).toInt() : 0;
            QCOMPARE(identity, identityRound == 0 ? std::nullopt : std::optional(crash::identity(identityRound)));

            const QString where = QStringLiteral("kill %1, acked %2").arg(kill).arg(acked);
            QVERIFY2(std::min({lobbyRound, directRound, aliasRound, identityRound}) >= acked, qPrintable(where));
            QVERIFY2(logs.lines().isEmpty(), qPrintable(where + ": " + logs.lines().join('\n')));
            QCOMPARE(QDir(dir.path()).entryList({"*.corrupt-*"}, QDir::Files), QStringList());
            next = std::max({lobbyRound, directRound, aliasRound, identityRound}) + 1;
        }
        qInfo("rounds acknowledged=%d last=%d", acksSeen, acked);
        // The trial means something only if kills landed among stored rounds.
        QVERIFY(acked > 0);
    }
};

QTEST_GUILESS_MAIN(CrashTrialsTest)
#include "tst_crash_trials.moc"
