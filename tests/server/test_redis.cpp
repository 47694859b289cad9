/*
 * Runs a private redis-server on a Unix socket inside a temporary folder, with TCP, snapshots and
 * the append-only file all off. The constructor checks for the program and the folder, then calls
 * start(); the first failure becomes problem(). start() launches the server and waits until the
 * socket accepts a connection; stop() kills it, and start() may be called again on the same socket
 * path.
 */
#include "test_redis.h"

#include "common/wait.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>

#include <csignal>

#include <sys/prctl.h>

namespace halvern::testing {

QString TestRedis::program()
{
    // Only /usr/bin is searched; an empty result means Redis is reported as not installed.
    return QStandardPaths::findExecutable(QStringLiteral("redis-server"), {QStringLiteral("/usr/bin")});
}

TestRedis::TestRedis() : m_dir(QDir::temp().filePath(QStringLiteral("halvern-redis-XXXXXX")))
{
    if (program().isEmpty())
        m_problem = QStringLiteral("Redis is not installed (no redis-server)");
    else if (!m_dir.isValid())
        m_problem = QStringLiteral("no temporary folder");
    else if (!start())
        m_problem = QStringLiteral("redis-server did not start");
}

TestRedis::~TestRedis()
{
    stop();
}

bool TestRedis::start()
{
    const QString socket = address().socketPath;
    // A socket file left by an earlier run would otherwise satisfy the existence check before the
    // new server is ready.
    QFile::remove(socket);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setWorkingDirectory(m_dir.path());
    // A test that dies takes its server with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Port 0 turns off TCP listening; an empty --save turns off snapshots, so nothing is written
    // to the folder.
    m_process.start(program(), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--unixsocket"), socket,
                                QStringLiteral("--unixsocketperm"), QStringLiteral("700"), QStringLiteral("--save"),
                                QString(), QStringLiteral("--appendonly"), QStringLiteral("no")});
    if (!m_process.waitForStarted(10000))
        return false;
    // The socket's file appears before Redis accepts on it.
    const auto accepts = [&] {
        QLocalSocket probe;
        probe.connectToServer(socket);
        return probe.waitForConnected(100);
    };
    // A dead process ends the wait early; the state check afterwards turns that into failure.
    return waitUntil([&] { return m_process.state() != QProcess::Running || (QFile::exists(socket) && accepts()); },
                     10000)
           && m_process.state() == QProcess::Running;
}

void TestRedis::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGKILL is enough since the server keeps nothing on disk.
    m_process.kill();
    m_process.waitForFinished(10000);
}

} // namespace halvern::testing
