#pragma once

#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace halvern::testing {

// The real halvern-server program on loopback. Its output is read as it
// comes; the URL is known once the program says it listens.
class ServerProcess {
public:
    ServerProcess(QString program, QStringList arguments);
    ~ServerProcess() { kill(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the program with "--listen 127.0.0.1:0" and the arguments.
    void start();
    // Runs the program under this command (a program and its arguments,
    // such as taskset's) from the next start on; it must replace itself
    // with the program, so that the process stays the server's.
    void setWrapper(const QStringList &command) { m_wrapper = command; }
    // Files the program writes cannot grow beyond this (RLIMIT_FSIZE) from
    // the next start on; 0 for no limit.
    void setFileSizeLimit(qint64 bytes) { m_fileSizeLimit = bytes; }
    // The WebSocket URL once it listens; empty before.
    QUrl url() const { return m_url; }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // SIGKILL: no clean-up of any kind.
    void kill();
    // SIGTERM, and wait for the program to end.
    void stop();
    // Sends `signal` (SIGSTOP, SIGCONT...) to the program.
    void signal(int signal);
    // Resident memory in bytes, from /proc; -1 when unknown.
    qint64 residentBytes() const;
    // User and system CPU seconds so far, from /proc; -1 when unknown.
    double cpuSeconds() const;
    // What the program wrote so far.
    QString output() const { return QString::fromUtf8(m_output); }

private:
    QString m_program;
    QStringList m_arguments;
    QStringList m_wrapper;
    QProcess m_process;
    QByteArray m_output;
    QUrl m_url;
    qint64 m_fileSizeLimit = 0;
};

} // namespace halvern::testing
