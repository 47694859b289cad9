/*
 * Starts the application library the way the host does and checks what each start leaves behind.
 * Every case gets fresh temporary home and data folders and a config in assets/config.json that
 * points at a loopback server or at an address that is never needed. The application is started
 * either through an Engine that loads the linked library, or by calling startApplication or
 * appMain in this process with an Engine used only for its messenger. Results are read from the
 * frames the server receives, files under the profile folder, the lock file, captured stderr and
 * captured log lines. Engines and views stay in member vectors for the whole run, so the case that
 * never shuts its application down is kept last.
 */
#include "app_state.h"
#include "common/log_capture.h"
#include "common/loopback_server.h"
#include "common/wait.h"
#include "engine.h"
#include "main.h"
#include "storage/file_store.h"
#include "view_controller.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace halvern;
using testing::LoopbackServer;
using testing::waitUntil;

// The host's path: the engine loads the real application library from a
// "data" folder and starts it with the command-line arguments.
class StartupTest : public QObject {
    Q_OBJECT

private:
    // Recreated in init; its path becomes XDG_DATA_HOME, so every case starts with no profile
    // folders at all.
    std::unique_ptr<QTemporaryDir> m_home;
    // Folder the engine is pointed at; holds assets/config.json and the app.so link made in init.
    std::unique_ptr<QTemporaryDir> m_data;

    // Truncate matters when a case writes the config twice. A failing QVERIFY here only returns
    // from this helper; the test is still marked failed.
    void writeConfig(const QByteArray &json)
    {
        QFile file(m_data->filePath(QStringLiteral("assets/config.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }
    QString profileFolder(const QString &name) const
    {
        // The names set in initTestCase are part of this path, so it matches where the application
        // puts profiles, e.g. "alice" gives <home>/<org>/<app>/profiles/alice.
        return m_home->path() + QLatin1String("/Tessaly/halvern/profiles/") + name;
    }
    // A started application keeps using the engine's messenger until the
    // process ends, as with the host: engines and views are never released.
    std::vector<std::unique_ptr<Engine>> m_engines;
    std::vector<std::unique_ptr<ViewController>> m_views;

    void start(const QStringList &arguments)
    {
        // The vectors hold unique_ptr, so the references taken here stay valid when later pushes
        // reallocate the vector.
        Engine &engine = *m_engines.emplace_back(std::make_unique<Engine>(m_data->path()));
        ViewController &view = *m_views.emplace_back(std::make_unique<ViewController>());
        // If loading fails, the macro returns before run, reporting the engine's own error text.
        QVERIFY2(engine.load(), qPrintable(engine.errorString()));
        // run is not awaited; callers wait on server frames or files instead.
        engine.run(arguments, view);
    }

private slots:
    // Runs once before any init, so every profile path below already includes these names.
    void initTestCase()
    {
        QApplication::setOrganizationName(QStringLiteral("Tessaly"));
        QApplication::setApplicationName(QStringLiteral("halvern"));
    }

    // The started applications live on, as in the host: let the replies to
    // their last badge calls arrive before the process ends.
    void cleanupTestCase() { testing::drainEvents(); }

    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        m_data = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", m_home->path().toUtf8());
        QVERIFY(QDir(m_data->path()).mkdir(QStringLiteral("assets")));
        // The engine finds the library in its data folder, as the host would;
        // missingLibraryIsReported points an engine at m_home, which has no such link.
        QVERIFY(QFile::link(QStringLiteral(HALVERN_APP_LIBRARY), m_data->filePath(QStringLiteral("app.so"))));
    }

    void signsInAndStoresTheIssuedIdentity()
    {
        LoopbackServer server;
        writeConfig("{\"server_url\":\"" + server.url().toString().toUtf8() + "\",\"ice_servers\":[]}");
        start({QStringLiteral("--profile"), QStringLiteral("alice")});

        QVERIFY(server.waitForFrames(1, 1));
        // No identity.json exists yet, so the first frame carries null id and secret.
        QCOMPARE(server.received(0), QStringList{QStringLiteral("{\"type\":\"hello\",\"id\":null,\"secret\":null}")});
        // The profile folder exists before the welcome arrives.
        QVERIFY(QFileInfo(profileFolder(QStringLiteral("alice"))).isDir());

        server.latest()->sendTextMessage(
            QStringLiteral("{\"type\":\"welcome\",\"id\":\"AL1CE0\",\"secret\":\"0123abcd\"}"));
        const QString identity = profileFolder(QStringLiteral("alice")) + QLatin1String("/identity.json");
        // The identity is saved asynchronously after the welcome, so it is polled for rather than
        // checked at once.
        QVERIFY(waitUntil([&] { return QFile::exists(identity); }));
        QFile file(identity);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Exact bytes: compact JSON, id before secret.
        QCOMPARE(file.readAll(), QByteArray("{\"id\":\"AL1CE0\",\"secret\":\"0123abcd\"}"));
    }

    void failingStepStopsStartUp_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("config");
        // Only the profile name is at fault here; the config is well formed.
        QTest::newRow("invalid profile") << QStringList{QStringLiteral("--profile=a/b")}
                                         << QByteArray("{\"server_url\":\"ws://127.0.0.1:1/\",\"ice_servers\":[]}");
        // No arguments, so the default profile is used, and only the server_url is at fault.
        QTest::newRow("invalid config") << QStringList{}
                                        << QByteArray("{\"server_url\":\"nohost\",\"ice_servers\":[]}");
    }
    void failingStepStopsStartUp()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, config);
        writeConfig(config);
        start(arguments);
        // The check is for something that must not happen, so a fixed wait gives the asynchronous
        // start time to go wrong instead of polling.
        QTest::qWait(300);
        // Nothing after the failing step ran: no profile folder was made.
        QVERIFY(!QFileInfo::exists(m_home->path() + QLatin1String("/Tessaly")));
    }

    // A second instance on a profile says so on the console and in a
    // dialog, touches nothing and ends the run with status 1.
    void secondInstanceOnAProfileIsRefused()
    {
        // A well-formed config, so the refusal can only come from the lock.
        writeConfig("{\"server_url\":\"ws://127.0.0.1:1/\",\"ice_servers\":[]}");
        const QString folder = profileFolder(QStringLiteral("busy"));
        QVERIFY(QDir().mkpath(folder));
        // Held by this process, which is running: what another instance's lock is.
        QLockFile other(folder + QLatin1String("/.lock"));
        // tryLock(0) returns at once; the owner's pid is alive, so the application cannot treat
        // the lock as stale.
        QVERIFY(other.tryLock(0));

        QTemporaryFile console;
        QVERIFY(console.open());
        // fd 2 is saved, then pointed at the temporary file so console output lands there; it is
        // restored after the run.
        const int savedStderr = ::dup(2);
        ::dup2(console.handle(), 2);
        QString dialogText;
        QTimer answer;
        // The dialog runs its own event loop, so a repeating timer is what finds and answers it;
        // the isEmpty check records and clicks only the first box seen.
        connect(&answer, &QTimer::timeout, this, [&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (box && box->isVisible() && dialogText.isEmpty()) {
                    dialogText = box->text();
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        answer.start(20);
        // No library is loaded; the engine is kept in m_engines so its messenger outlives the
        // call.
        QtBinaryMessenger &messenger = m_engines.emplace_back(std::make_unique<Engine>(m_data->path()))->messenger();
        appMain({QStringLiteral("--profile=busy")},
                AppServices{m_data->filePath(QStringLiteral("assets")), nullptr, &messenger});
        // The exit status the application ends the run with; 1 for a refusal.
        const int status = QApplication::exec();
        // Flushed before fd 2 is restored, so buffered text reaches the captured file.
        std::fflush(stderr);
        ::dup2(savedStderr, 2);
        ::close(savedStderr);

        QCOMPARE(status, 1);
        QCOMPARE(dialogText, QStringLiteral("This profile is already open."));
        QFile captured(console.fileName());
        QVERIFY(captured.open(QIODevice::ReadOnly));
        QVERIFY(captured.readAll().contains("This profile is already open.\n"));
        // Only the lock remains: nothing was written into the profile.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral(".lock")});
    }

    // A lock left by a process that has ended is taken over.
    void lockOfAnEndedProcessIsTakenOver()
    {
        LoopbackServer server;
        writeConfig("{\"server_url\":\"" + server.url().toString().toUtf8() + "\",\"ice_servers\":[]}");
        const QString folder = profileFolder(QStringLiteral("stale"));
        QVERIFY(QDir().mkpath(folder));
        QProcess ended;
        ended.start(QStringLiteral("sleep"), {QStringLiteral("0.1")});
        QVERIFY(ended.waitForStarted());
        // Taken while the process runs, since QProcess reports 0 once it has ended.
        const qint64 gonePid = ended.processId();
        QVERIFY(ended.waitForFinished());
        QFile lock(folder + QLatin1String("/.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // Lines in the form a QLockFile writes: pid, application name, host name.
        lock.write(QByteArray::number(gonePid) + "\n" + QCoreApplication::applicationName().toUtf8() + "\n"
                   + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();

        QtBinaryMessenger &messenger = m_engines.emplace_back(std::make_unique<Engine>(m_data->path()))->messenger();
        Application *app = testing::await(
            startApplication({QStringLiteral("--profile=stale")},
                             AppServices{m_data->filePath(QStringLiteral("assets")), nullptr, &messenger}));
        // A frame at the server shows start-up got past the lock step.
        QVERIFY(server.waitForFrames(1, 1));
        QFile held(folder + QLatin1String("/.lock"));
        QVERIFY(held.open(QIODevice::ReadOnly));
        // The lock now names this process.
        QCOMPARE(held.readLine().trimmed(), QByteArray::number(QCoreApplication::applicationPid()));
        shutDownApplication(app);
        // Shutting down releases the lock file.
        QVERIFY(!QFile::exists(folder + QLatin1String("/.lock")));
    }

    void missingLibraryIsReported()
    {
        // m_home has no app.so, so load fails and must say why.
        Engine engine(m_home->path());
        QVERIFY(!engine.load());
        QVERIFY(!engine.errorString().isEmpty());
    }

    // In this process rather than through the library, to look into the model.
    // Last: the application it starts lives on until the process ends.
    // The lobby's history is in before the client starts; the direct
    // conversations follow once the window is up, as stored messages, not unread.
    void lobbyHistoryBeforeTheClientStartsConversationsAfter()
    {
        LoopbackServer server;
        writeConfig("{\"server_url\":\"" + server.url().toString().toUtf8() + "\",\"ice_servers\":[]}");
        const QString folder = profileFolder(QStringLiteral("carol"));
        QVERIFY(QDir().mkpath(folder));
        IoFileStore files(folder);
        ChatHistoryStore lobby(files, QStringLiteral("history-lobby.json"));
        const auto message = [](const char *id, const char *from, std::optional<QString> to) {
            return ChatMessage(id, from, to, QStringLiteral("x"), UtcTime{1}, ChatStatus::accepted);
        };
        // The lobby entry has no recipient, hence std::nullopt for its "to".
        testing::await(lobby.save({message("l1", "P", std::nullopt)}));
        // forPeer gives the store for P's direct conversation: one message each way.
        testing::await(lobby.forPeer(QStringLiteral("P"))
                           .save({message("p1", "P", QStringLiteral("C")), message("p2", "C", QStringLiteral("P"))}));

        testing::LogCapture logs;
        QtBinaryMessenger &messenger = m_engines.emplace_back(std::make_unique<Engine>(m_data->path()))->messenger();
        Application *app = testing::await(
            startApplication({QStringLiteral("--profile=carol")},
                             AppServices{m_data->filePath(QStringLiteral("assets")), nullptr, &messenger}));
        // Checked without waiting: the lobby is already loaded by the time the start completes.
        QCOMPARE(app->appState->lobbyMessages().size(), 1);
        // Direct conversations arrive later, so they are polled for.
        QVERIFY(testing::waitUntil([&] { return app->appState->conversation(QStringLiteral("P")).size() == 2; }));
        // Stored messages are loaded as read: no unread count for P or overall.
        QCOMPARE(app->appState->unreadCount(QStringLiteral("P")), 0);
        QCOMPARE(app->appState->totalUnread(), 0);
        QVERIFY(server.waitForFrames(1, 1));
        const QStringList lines = logs.lines();
        const qsizetype lobbyLoaded = lines.indexOf(QStringLiteral("app.state: chat history loaded n=1"));
        const qsizetype connecting = lines.indexOf(QStringLiteral("app.state: connection status: connecting"));
        // indexOf gives -1 when a line is missing, so both presence and order are checked: the
        // lobby was loaded before connecting began.
        QVERIFY2(lobbyLoaded >= 0 && connecting > lobbyLoaded, qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(lines.contains(QStringLiteral("app.state: direct chat history loaded peerId=P n=2")));
    }
};

// QTEST_MAIN makes a QApplication, which the widgets and the message box need.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
