#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace halvern::testing {

// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary
// folder, listening on a Unix socket in that folder only, stopped and removed
// when this goes. PostgreSQL refuses to run as root: a test running as root
// runs it as "nobody", which then owns the folder.
class TestPostgres {
public:
    // `durable`: commits reach the disk, as in production; tests want speed.
    explicit TestPostgres(bool durable = false);
    ~TestPostgres();
    TestPostgres(const TestPostgres &) = delete;
    TestPostgres &operator=(const TestPostgres &) = delete;

    // The folder holding initdb and pg_ctl, or empty when PostgreSQL is not installed.
    static QString binaries();

    // Why the server is not running, or empty when it is.
    QString problem() const { return m_problem; }
    bool start();
    bool stop();
    // A connection string to a new, empty database.
    QString newDatabase();
    // Makes a role that signs in with this password only.
    bool requirePassword(const QString &role, const QString &password);
    // Sessions waiting for a lock another session holds.
    int lockWaits();
    // A connection string to `database`.
    QString connection(const QString &database) const;

private:
    // Runs `sql` in the administrative database; its first value.
    QVariant administer(const QString &sql);
    bool runTool(const QString &tool, const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_binaries;
    QString m_problem;
    bool m_durable;
    int m_databases = 0;
};

} // namespace halvern::testing
