#include "app_state.h"
#include "common/loopback_server.h"
#include "common/wait.h"
#include "engine.h"
#include "main.h"
#include "storage/file_store.h"
#include "view_controller.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <signal.h>
#include <sys/types.h>

using namespace halvern;
using testing::LoopbackServer;
using testing::waitUntil;

namespace {

const QString peer = QStringLiteral("P");

// A stored conversation as long as a user's, so that the save that follows
// a new message takes a while.
void storePeerHistory(const QString &folder, int count)
{
    QVERIFY(QDir().mkpath(folder));
    IoFileStore files(folder);
    ChatHistoryStore history(files, QStringLiteral("history-P.json"));
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.append(ChatMessage(QStringLiteral("old%1").arg(i), peer, QStringLiteral("ME"),
                                    QStringLiteral("earlier message %1").arg(i), UtcTime{1'000'000 + i},
                                    ChatStatus::accepted));
    testing::await(history.save(messages));
}

QString chatFrame(const QString &msgId)
{
    return QStringLiteral(
               "{\"type\":\"chat\",\"msg_id\":\"%1\",\"from_id\":\"P\",\"to\":\"ME\",\"text\":\"last words\","
               "\"ts\":\"2026-01-01T10:00:00Z\"}")
        .arg(msgId);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Quitting the moment a direct message has been taken in: by closing the
// window, as the host's event loop then ends, and by SIGTERM to the real
// host program. The message must be in the history file afterwards.
class QuitTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_data;

    QString profileFolder() const { return m_home->path() + QLatin1String("/Tessaly/halvern/profiles/quit"); }
    QString historyFile() const { return profileFolder() + QLatin1String("/history-P.json"); }

    void writeConfig(const QUrl &server)
    {
        QFile file(m_data->filePath(QStringLiteral("assets/config.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"server_url\":\"" + server.toString().toUtf8() + "\",\"ice_servers\":[]}");
    }

    // One run as the host makes it: a window around the view the
    // application draws into; signed in, then a message arrives and the
    // window closes at once. Gives the event loop's exit code.
    int closeOnArrival(LoopbackServer &server, const QString &msgId, bool &fileHadItAtClose)
    {
        QWidget window;
        window.setLayout(new QVBoxLayout);
        ViewController view;
        window.layout()->addWidget(view.view());
        Engine engine(m_data->path());
        // Counted before the start: the client may connect before it returns.
        const qsizetype connection = server.connections().size() + 1;
        Application *app = testing::await(
            startApplication({QStringLiteral("--profile=quit")}, AppServices{m_data->filePath(QStringLiteral("assets")),
                                                                             view.view(), &engine.messenger()}));
        // A run that fails before quitting must not leave the application
        // behind on the window and engine that go now.
        const QPointer<AppState> running = app->appState.get();
        const auto release = qScopeGuard([&] {
            if (running)
                shutDownApplication(app);
        });
        window.show();
        if (!server.waitForFrames(connection, 1))
            return -1;
        server.latest()->sendTextMessage(QStringLiteral("{\"type\":\"welcome\",\"id\":\"ME\",\"secret\":\"s\"}"));
        if (!waitUntil([&] { return app->appState->myId().has_value(); }))
            return -1;

        bool closed = false;
        QObject::connect(app->appState.get(), &AppState::changed, &window, [&, app] {
            const QList<ChatMessage> messages = app->appState->conversation(peer);
            if (closed || messages.isEmpty() || messages.last().msgId() != msgId)
                return;
            closed = true;
            fileHadItAtClose = readAll(historyFile()).contains(msgId.toUtf8());
            window.close();
        });
        QTimer::singleShot(0, &server, [&] { server.latest()->sendTextMessage(chatFrame(msgId)); });
        // As in the host: closing the last window ends the event loop.
        return QApplication::exec();
    }

private slots:
    void initTestCase()
    {
        QApplication::setOrganizationName(QStringLiteral("Tessaly"));
        QApplication::setApplicationName(QStringLiteral("halvern"));
    }

    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        m_data = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", m_home->path().toUtf8());
        QVERIFY(QDir(m_data->path()).mkdir(QStringLiteral("assets")));
        storePeerHistory(profileFolder(), 1000);
    }
    void cleanup() { testing::drainEvents(); }

    // 100 runs in a row by default: each one quits through the whole
    // tear-down, which the address sanitizer watches.
    void closingTheWindowKeepsTheLastMessage()
    {
        LoopbackServer server;
        writeConfig(server.url());
        const int rounds = qEnvironmentVariableIntValue("HALVERN_QUIT_ROUNDS") > 0
                               ? qEnvironmentVariableIntValue("HALVERN_QUIT_ROUNDS")
                               : 100;
        for (int round = 0; round < rounds; ++round) {
            const QString msgId = QStringLiteral("last%1").arg(round);
            bool fileHadItAtClose = true;
            QCOMPARE(closeOnArrival(server, msgId, fileHadItAtClose), 0);
            // The window closed before the save could have run.
            QVERIFY(!fileHadItAtClose);
            QVERIFY2(readAll(historyFile()).contains(msgId.toUtf8()), qPrintable(msgId));
            QVERIFY(readAll(historyFile()).contains("\"old999\""));
        }
    }

    // The real host program, stopped by SIGTERM (and SIGINT) the moment its
    // log says the message was taken in: it finishes the save and exits 0.
    void signalKeepsTheLastMessage_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void signalKeepsTheLastMessage()
    {
        QFETCH(int, signal);
        LoopbackServer server;
        writeConfig(server.url());
        // The host finds its application beside it, in data/.
        QTemporaryDir install;
        const QString program = install.filePath(QStringLiteral("halvern"));
        QVERIFY(QFile::copy(QStringLiteral(HALVERN_HOST_PROGRAM), program));
        QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner));
        QVERIFY(QFile::link(m_data->path(), install.filePath(QStringLiteral("data"))));
        QVERIFY(QFile::link(QStringLiteral(HALVERN_APP_LIBRARY), m_data->filePath(QStringLiteral("app.so"))));

        QProcess host;
        host.setProgram(program);
        host.setArguments({QStringLiteral("--profile=quit")});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home->path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        host.setProcessEnvironment(environment);
        QByteArray output;
        bool signalled = false;
        connect(&host, &QProcess::readyReadStandardError, this, [&] {
            output += host.readAllStandardError();
            if (!signalled && output.contains("chat received from=P msg_id=last")) {
                signalled = true;
                ::kill(pid_t(host.processId()), signal);
            }
        });
        host.start();
        QVERIFY(host.waitForStarted());
        QVERIFY(server.waitForFrames(1, 1, 60000));
        server.latest()->sendTextMessage(QStringLiteral("{\"type\":\"welcome\",\"id\":\"ME\",\"secret\":\"s\"}"));
        QVERIFY(waitUntil([&] { return output.contains("welcome received, id=ME"); }, 30000));
        server.latest()->sendTextMessage(chatFrame(QStringLiteral("last")));
        QVERIFY2(waitUntil([&] { return host.state() == QProcess::NotRunning; }, 30000), output.constData());
        QVERIFY(signalled);
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0, output.constData());
        QVERIFY2(readAll(historyFile()).contains("\"last\""), output.constData());
        QVERIFY(output.contains("quit complete"));
    }
};

QTEST_MAIN(QuitTest)
#include "tst_quit.moc"
