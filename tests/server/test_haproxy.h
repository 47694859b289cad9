#pragma once

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

namespace halvern::testing {

// HAProxy of the test's own in TCP mode on a free loopback port, in front of
// halvern-server nodes, sending each connection's client first in a PROXY
// protocol v2 header; stopped and removed when this goes.
class TestHaproxy {
public:
    struct Node {
        QString name;
        quint16 port;
    };

    // Connects to the nodes from `source`, the address the nodes trust.
    TestHaproxy(QList<Node> nodes, const QHostAddress &source);
    ~TestHaproxy();
    TestHaproxy(const TestHaproxy &) = delete;
    TestHaproxy &operator=(const TestHaproxy &) = delete;

    // The haproxy program, or empty when HAProxy is not installed.
    static QString program();

    // Why HAProxy is not running, or empty when it is.
    QString problem() const { return m_problem; }
    // Listening on 127.0.0.1, and on [::1] too where the loopback has IPv6.
    quint16 port() const { return m_port; }
    bool hasIpv6() const { return m_ipv6; }
    QString output() const { return QString::fromUtf8(m_output); }

private:
    bool start(const QList<Node> &nodes, const QHostAddress &source);

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_output;
    QString m_problem;
    quint16 m_port = 0;
    bool m_ipv6 = false;
};

} // namespace halvern::testing
