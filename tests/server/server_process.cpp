#include "server_process.h"

#include <QFile>
#include <QRegularExpression>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvern::testing {

ServerProcess::ServerProcess(QString program, QStringList arguments)
    : m_program(std::move(program)),
      m_arguments(std::move(arguments))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, [this] {
        m_output += m_process.readAll();
        // The whole buffer is searched, not just the new chunk, so a "listening on" line split
        // across two reads is still found; after the first match the search stops.
        static const QRegularExpression listening(QStringLiteral("listening on (ws://\\S+)"));
        if (m_url.isEmpty()) {
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
            if (match.hasMatch())
                m_url = QUrl(match.captured(1));
        }
    });
}

void ServerProcess::start()
{
    // Clearing both lets a restart learn a fresh URL instead of returning the previous run's,
    // whose port was chosen anew.
    m_output.clear();
    m_url.clear();
    // A limit of 0 or below means no limit: both the soft and hard RLIMIT_FSIZE become
    // RLIM_INFINITY.
    const rlim_t limit = m_fileSizeLimit > 0 ? rlim_t(m_fileSizeLimit) : RLIM_INFINITY;
    // The modifier runs in the child after fork and before exec, so the limit and death signal
    // apply to the server only, not to the test process.
    m_process.setChildProcessModifier([limit] {
        const rlimit fileSize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        // A test that dies takes its servers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // Port 0 makes the OS pick a free port; the real one comes back only through the "listening
    // on" line. With an empty wrapper, command.first() is the program itself.
    const QStringList command = m_wrapper + QStringList{m_program, "--listen", "127.0.0.1:0"} + m_arguments;
    m_process.start(command.first(), command.mid(1));
}

void ServerProcess::kill()
{
    if (!isRunning())
        return;
    m_process.kill();
    // Waits up to 10 s so the process is reaped before the destructor's QProcess goes away.
    m_process.waitForFinished(10000);
}

void ServerProcess::stop()
{
    if (!isRunning())
        return;
    m_process.terminate();
    // SIGTERM gets 10 s to work; a program still running after that is killed.
    if (!m_process.waitForFinished(10000))
        kill();
}

void ServerProcess::signal(int signal)
{
    if (isRunning())
        ::kill(pid_t(m_process.processId()), signal);
}

qint64 ServerProcess::residentBytes() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong() * 1024;
    }
    return -1;
}

double ServerProcess::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // "pid (name) state ...": utime and stime are the 14th and 15th fields.
    const QByteArray line = stat.readAll();
    // Splitting after the last ')' avoids spaces in the name; fields[0] is then field 3, so
    // fields[11] and fields[12] are fields 14 and 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // The values are clock ticks; dividing by _SC_CLK_TCK turns them into seconds, e.g. 250 + 50
    // ticks at 100 per second is 3 s.
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace halvern::testing
