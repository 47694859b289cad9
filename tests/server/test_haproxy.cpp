/*
 * Starts a private HAProxy in TCP mode that forwards loopback clients to server nodes. The
 * constructor checks, in order, that haproxy exists, that a temporary folder was made and that
 * start() succeeded; the first failure is kept as problem(), so an empty problem() means a running
 * balancer. start() picks a free port, checks IPv6 loopback on that same port, writes the
 * configuration into the folder, launches haproxy in the foreground and waits until the port
 * accepts. The destructor kills the process before the temporary folder is removed with its
 * member.
 */
#include "test_haproxy.h"

#include "common/wait.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>

#include <sys/prctl.h>

namespace halvern::testing {

namespace {

// Binds port 0 so the OS picks a free port, then releases it when the probe is destroyed; gives 0
// when even that bind fails.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Whether the loopback has IPv6 (containers often have none).
bool hasIpv6Loopback(quint16 port)
{
    QTcpServer probe;
    // Binding the same port on ::1 both tests IPv6 and confirms the port is free there; the probe
    // closes on return, so haproxy can bind it next.
    return probe.listen(QHostAddress::LocalHostIPv6, port);
}

} // namespace

QString TestHaproxy::program()
{
    // With a path list given, only /usr/sbin is searched; an empty result makes the constructor
    // report HAProxy as not installed.
    return QStandardPaths::findExecutable(QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin")});
}

TestHaproxy::TestHaproxy(QList<Node> nodes, const QHostAddress &source)
    : m_dir(QDir::temp().filePath(QStringLiteral("halvern-haproxy-XXXXXX")))
{
    if (program().isEmpty())
        m_problem = QStringLiteral("HAProxy is not installed (no haproxy)");
    else if (!m_dir.isValid())
        m_problem = QStringLiteral("no temporary folder");
    else if (!start(nodes, source))
        m_problem = QStringLiteral("haproxy did not start: ") + output();
}

TestHaproxy::~TestHaproxy()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

bool TestHaproxy::start(const QList<Node> &nodes, const QHostAddress &source)
{
    m_port = freePort();
    m_ipv6 = hasIpv6Loopback(m_port);
    // The [::1] bind line is added only when the probe succeeded; "source" makes haproxy open its
    // node connections from that address.
    QByteArray config = "global\n  maxconn 4096\n"
                        "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
                        "frontend clients\n  bind 127.0.0.1:"
                        + QByteArray::number(m_port) + "\n"
                        + (m_ipv6 ? "  bind [::1]:" + QByteArray::number(m_port) + "\n" : QByteArray())
                        + "  default_backend nodes\n"
                          "backend nodes\n  balance leastconn\n  source "
                        + source.toString().toLatin1() + "\n";
    for (const Node &node : nodes)
        config += "  server " + node.name.toLatin1() + " 127.0.0.1:" + QByteArray::number(node.port)
                  + " send-proxy-v2 check inter 300ms fall 2 rise 1\n";
    const QString path = m_dir.filePath(QStringLiteral("haproxy.cfg"));
    QFile file(path);
    // A short write counts as failure, so haproxy never starts on a truncated configuration.
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    file.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    // A test that dies takes its balancer with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // "-db" keeps haproxy in the foreground, so QProcess follows the balancer itself rather than a
    // forked background copy.
    m_process.start(program(), {QStringLiteral("-db"), QStringLiteral("-f"), path});
    if (!m_process.waitForStarted(10000))
        return false;
    return waitUntil(
               [&] {
                   // A process that has died ends the wait early; the state check after waitUntil
                   // then turns that into failure.
                   if (m_process.state() != QProcess::Running)
                       return true;
                   QTcpSocket probe;
                   probe.connectToHost(QHostAddress::LocalHost, m_port);
                   return probe.waitForConnected(200);
               },
               10000)
           && m_process.state() == QProcess::Running;
}

} // namespace halvern::testing
