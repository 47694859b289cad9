/*
 * Runs a private PostgreSQL server for tests and hands out connection strings to fresh databases.
 * The constructor finds the newest installed binaries, makes a temporary folder, gives it to
 * "nobody" when running as root, runs initdb and then start(); the first failure is kept as
 * problem(). Every tool goes through runTool(), which switches to "nobody" as root and succeeds
 * only on a zero exit within 60 s. administer() runs one SQL statement through a short-lived QPSQL
 * connection and underlies newDatabase(), requirePassword() and lockWaits(). The server listens
 * only on a Unix socket inside the folder, so the fixed port never clashes between tests.
 */
#include "test_postgres.h"

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

#include <unistd.h>

namespace halvern::testing {

namespace {

constexpr int port = 5432;
const char *const superuser = "halvern";

bool runsAsRoot()
{
    // An effective user id of 0 is the test's sign to run every PostgreSQL tool as "nobody".
    return ::geteuid() == 0;
}

} // namespace

QString TestPostgres::binaries()
{
    // Each subfolder of /usr/lib/postgresql is taken as a version number.
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Numeric descending order, so "16", "9", "15" are tried as 16, 15, 9, where a string sort
    // would put 9 first; names that are not numbers count as 0 and come last.
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : versions) {
        const QString folder = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        if (QFile::exists(folder + QStringLiteral("/initdb")) && QFile::exists(folder + QStringLiteral("/pg_ctl")))
            return folder;
    }
    return {};
}

TestPostgres::TestPostgres(bool durable)
    // As root the server runs as nobody, who may not reach $TMPDIR.
    : m_dir(
        QDir(runsAsRoot() ? QStringLiteral("/tmp") : QDir::tempPath()).filePath(QStringLiteral("halvern-pg-XXXXXX"))),
      m_binaries(binaries()),
      m_durable(durable)
{
    if (m_binaries.isEmpty()) {
        m_problem = QStringLiteral("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        return;
    }
    if (!m_dir.isValid()) {
        m_problem = QStringLiteral("no temporary folder");
        return;
    }
    // initdb runs as nobody and must be able to write inside the folder; failing chown stops here.
    if (runsAsRoot() && QProcess::execute(QStringLiteral("chown"), {QStringLiteral("nobody"), m_dir.path()}) != 0) {
        m_problem = QStringLiteral("cannot give the folder to nobody");
        return;
    }
    // Trust authentication lets the "halvern" superuser sign in over the socket without a
    // password; --no-sync skips flushing the new cluster to disk.
    if (!runTool(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-U"),
                  QString::fromLatin1(superuser), QStringLiteral("--auth=trust"), QStringLiteral("--no-sync"),
                  QStringLiteral("-E"), QStringLiteral("UTF8")})) {
        m_problem = QStringLiteral("initdb failed");
        return;
    }
    if (!start())
        m_problem = QStringLiteral("pg_ctl start failed: ") + m_dir.filePath(QStringLiteral("log"));
}

TestPostgres::~TestPostgres()
{
    // postmaster.pid exists only while the server runs, so a server never started or already
    // stopped is left alone; "immediate" skips the shutdown checkpoint because the folder is
    // removed right after.
    if (!m_binaries.isEmpty() && QFile::exists(m_dir.filePath(QStringLiteral("data/postmaster.pid"))))
        runTool(QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                 QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
}

bool TestPostgres::runTool(const QString &tool, const QStringList &arguments)
{
    QProcess process;
    // The tool's errors reach the test's stderr while its ordinary output is discarded.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    const QString program = m_binaries + QLatin1Char('/') + tool;
    if (runsAsRoot())
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), program}
                          + arguments);
    else
        process.start(program, arguments);
    // A timeout, a crash or a nonzero exit code all count as failure.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool TestPostgres::start()
{
    // No durability wanted from a test's server, only speed.
    const QString options = QStringLiteral("-c listen_addresses='' -c unix_socket_directories='%1' -p %2 -c fsync=off "
                                           "-c full_page_writes=off -c max_connections=40")
                                .arg(m_dir.path())
                                .arg(port);
    // "-w" makes pg_ctl return only once the server accepts connections or has failed.
    return runTool(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-o"), options,
                    QStringLiteral("-l"), m_dir.filePath(QStringLiteral("log")), QStringLiteral("-w"),
                    QStringLiteral("start")});
}

bool TestPostgres::stop()
{
    // "fast" disconnects open sessions and shuts down cleanly, so start() can bring the same data
    // folder back.
    return runTool(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                    QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")});
}

QString TestPostgres::connection(const QString &database) const
{
    // A host that is a folder path makes libpq use the Unix socket there, e.g. "host=<folder>
    // port=5432 user=halvern dbname=store_1".
    return QStringLiteral("host=%1 port=%2 user=%3 dbname=%4")
        .arg(m_dir.path())
        .arg(port)
        .arg(QString::fromLatin1(superuser), database);
}

QVariant TestPostgres::administer(const QString &sql)
{
    const QString admin = QStringLiteral("halvern test administrator");
    QVariant value;
    {
        // The fixed connection name is reused on every call; it is removed after each call so the
        // next addDatabase does not clash with it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), admin);
        db.setConnectOptions(connection(QStringLiteral("postgres")));
        // db and query live in this inner block so that no handle to the connection remains when
        // removeDatabase is called.
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql))
                value = query.next() ? query.value(0) : QVariant(true);
            else
                qWarning("administration failed: %s", qPrintable(query.lastError().text()));
        } else {
            qWarning("administration failed: %s", qPrintable(db.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(admin);
    return value;
}

QString TestPostgres::newDatabase()
{
    // The counter rises even when creation fails, so names are store_1, store_2, … in call order;
    // failure gives an empty string.
    const QString name = QStringLiteral("store_%1").arg(++m_databases);
    return administer(QStringLiteral("CREATE DATABASE ") + name).isValid() ? connection(name) : QString();
}

bool TestPostgres::requirePassword(const QString &role, const QString &password)
{
    QFile hba(m_dir.filePath(QStringLiteral("data/pg_hba.conf")));
    if (!hba.open(QIODevice::ReadOnly))
        return false;
    const QByteArray rules = hba.readAll();
    hba.close();
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The new rule goes first because pg_hba.conf applies the first matching line; the role then
    // needs a SCRAM password while others keep trust.
    hba.write("local all " + role.toUtf8() + " scram-sha-256\n" + rules);
    hba.close();
    QString quoted = password;
    // Single quotes are doubled so the password stays one SQL string literal, e.g. it's becomes
    // it''s.
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return administer(QStringLiteral("CREATE ROLE %1 LOGIN SUPERUSER PASSWORD '%2'").arg(role, quoted)).isValid()
           && administer(QStringLiteral("SELECT pg_reload_conf()")).toBool();
}

int TestPostgres::lockWaits()
{
    // A failed query gives an invalid QVariant, which toInt() turns into 0.
    return administer(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")).toInt();
}

} // namespace halvern::testing
