#include "common/loopback_server.h"
#include "common/wait.h"
#include "engine.h"
#include "view_controller.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvern;
using testing::LoopbackServer;
using testing::waitUntil;

// The host's path: the engine loads the real application library from a
// "data" folder and starts it with the command-line arguments.
class StartupTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_data;

    void writeConfig(const QByteArray &json)
    {
        QFile file(m_data->filePath(QStringLiteral("assets/config.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }
    QString profileFolder(const QString &name) const
    {
        return m_home->path() + QLatin1String("/Tessaly/halvern/profiles/") + name;
    }
    void start(Engine &engine, ViewController &view, const QStringList &arguments)
    {
        QVERIFY2(engine.load(), qPrintable(engine.errorString()));
        engine.run(arguments, view);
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
        QVERIFY(QFile::link(QStringLiteral(HALVERN_APP_LIBRARY), m_data->filePath(QStringLiteral("app.so"))));
    }

    void signsInAndStoresTheIssuedIdentity()
    {
        LoopbackServer server;
        writeConfig("{\"server_url\":\"" + server.url().toString().toUtf8() + "\",\"ice_servers\":[]}");
        Engine engine(m_data->path());
        ViewController view;
        start(engine, view, {QStringLiteral("--profile"), QStringLiteral("alice")});

        QVERIFY(server.waitForFrames(1, 1));
        QCOMPARE(server.received(0), QStringList{QStringLiteral("{\"type\":\"hello\",\"id\":null,\"secret\":null}")});
        QVERIFY(QFileInfo(profileFolder(QStringLiteral("alice"))).isDir());

        server.latest()->sendTextMessage(QStringLiteral("{\"type\":\"welcome\",\"id\":\"AL1CE0\",\"secret\":\"0123abcd\"}"));
        const QString identity = profileFolder(QStringLiteral("alice")) + QLatin1String("/identity.json");
        QVERIFY(waitUntil([&] { return QFile::exists(identity); }));
        QFile file(identity);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("{\"id\":\"AL1CE0\",\"secret\":\"0123abcd\"}"));
    }

    void failingStepStopsStartUp_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("config");
        QTest::newRow("invalid profile") << QStringList{QStringLiteral("--profile=a/b")}
                                         << QByteArray("{\"server_url\":\"ws://127.0.0.1:1/\",\"ice_servers\":[]}");
        QTest::newRow("invalid config") << QStringList{} << QByteArray("{\"server_url\":\"nohost\",\"ice_servers\":[]}");
    }
    void failingStepStopsStartUp()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, config);
        writeConfig(config);
        Engine engine(m_data->path());
        ViewController view;
        start(engine, view, arguments);
        QTest::qWait(300);
        // Nothing after the failing step ran: no profile folder was made.
        QVERIFY(!QFileInfo::exists(m_home->path() + QLatin1String("/Tessaly")));
    }

    void missingLibraryIsReported()
    {
        Engine engine(m_home->path());
        QVERIFY(!engine.load());
        QVERIFY(!engine.errorString().isEmpty());
    }
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
