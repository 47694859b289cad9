#include "common/wait.h"
#include "raw_client.h"
#include "server_harness.h"
#include "server_process.h"
#include "test_haproxy.h"

#include <QSslCertificate>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// HAProxy connects to the node from this address, the only one it trusts.
const QHostAddress balancer(QStringLiteral("127.0.0.9"));

QHostAddress client(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// A PROXY protocol v2 header saying the connection comes from 198.51.100.1.
QByteArray spoofedHeader()
{
    QByteArray bytes("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    QByteArray addresses(12, '\0');
    qToBigEndian(QHostAddress(QStringLiteral("198.51.100.1")).toIPv4Address(), addresses.data());
    qToBigEndian(quint16(4000), addresses.data() + 8);
    return bytes + addresses;
}

const QByteArray upgrade("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");

} // namespace

// The real program behind a real HAProxy that sends PROXY protocol v2.
class ServerBalancerTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (TestHaproxy::program().isEmpty())
            QSKIP("HAProxy is not installed (no haproxy)");
        // One connection per address at most, one new identity per address:
        // through a balancer that did not say who its clients are, the second
        // client would be refused.
        m_server = std::make_unique<ServerProcess>(QStringLiteral(HALVERN_SERVER_BINARY),
                                                   QStringList{"--db", m_dir.filePath(QStringLiteral("server.sqlite")),
                                                               "--proxy-from", balancer.toString(), "--max-per-address",
                                                               "2", "--identity-burst", "1", "--identities-per-minute",
                                                               "0", "--hello-timeout", "2"});
        m_server->start();
        QVERIFY(waitUntil([&] { return !m_server->url().isEmpty() || !m_server->isRunning(); }, 30000));
        QVERIFY2(m_server->isRunning(), qPrintable(m_server->output()));
        m_haproxy = std::make_unique<TestHaproxy>(
            QList<TestHaproxy::Node>{{QStringLiteral("n1"), quint16(m_server->url().port())}}, balancer);
        QVERIFY2(m_haproxy->problem().isEmpty(), qPrintable(m_haproxy->problem()));
        m_front.setScheme(QStringLiteral("ws"));
        m_front.setHost(QStringLiteral("127.0.0.1"));
        m_front.setPort(m_haproxy->port());
        m_front.setPath(QStringLiteral("/"));
        // Its health checks (LOCAL headers) have found the node up.
        QVERIFY(waitUntil([&] { return RawClient(m_front, client(20)).waitOpen(1000); }, 10000));
    }

    void cleanup()
    {
        m_haproxy.reset();
        m_server.reset();
    }

    void limitsCountTheClientBehindTheBalancer()
    {
        RawClient first(m_front, client(2));
        QVERIFY(first.signIn().contains("\"welcome\""));
        // The address's one new identity is spent; another address has its own.
        RawClient second(m_front, client(2));
        QVERIFY(second.waitOpen());
        second.sendText(R"({"type":"hello","id":null,"secret":null})");
        QVERIFY(second.waitForText("rate_limited"));
        RawClient other(m_front, client(3));
        QVERIFY(other.signIn().contains("\"welcome\""));
        // Two connections from 127.0.0.2 are open (the refused sign-in's may
        // still be closing): a third is refused, while other addresses are not.
        QVERIFY(waitUntil([&] { return second.isClosed(); }, 5000));
        RawClient keeper(m_front, client(2));
        QVERIFY(keeper.waitOpen());
        RawClient third(m_front, client(2));
        QVERIFY(!third.waitOpen(3000));
        RawClient fourth(m_front, client(4));
        QVERIFY(fourth.waitOpen());
        const QString log = m_server->output();
        QVERIFY2(log.contains(QStringLiteral("connection from 127.0.0.2:")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("too many connections, refusing 127.0.0.2")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("connection from 127.0.0.9")));
    }

    void ipv6ClientBehindTheBalancer()
    {
        if (!m_haproxy->hasIpv6())
            QSKIP("the loopback has no IPv6");
        QUrl front = m_front;
        front.setHost(QStringLiteral("::1"));
        RawClient client(front, QHostAddress::LocalHostIPv6);
        QVERIFY(client.signIn().contains("\"welcome\""));
        // Its /64 has its own allowance of new identities: it is spent now.
        RawClient second(front, QHostAddress::LocalHostIPv6);
        QVERIFY(second.waitOpen());
        second.sendText(R"({"type":"hello","id":null,"secret":null})");
        QVERIFY(second.waitForText("rate_limited"));
        const QString log = m_server->output();
        QVERIFY2(log.contains(QStringLiteral("(new) from ::1:")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("too many new identities, refusing ::1:")));
    }

    void headerFromAnotherAddressIsNotHonoured()
    {
        // Straight to the node, not from the balancer: the header is the start
        // of a WebSocket request like any other, and a broken one.
        QTcpSocket socket;
        QVERIFY(socket.bind(client(6)));
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_server->url().port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(spoofedHeader() + upgrade);
        QByteArray answer;
        QVERIFY(waitUntil(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState || answer.contains("\r\n\r\n");
            },
            5000));
        QVERIFY2(!answer.contains(" 101 "), answer.constData());
        QVERIFY(!m_server->output().contains(QStringLiteral("198.51.100.1")));
        // Without a header, the same address is served as usual.
        RawClient plain(m_server->url(), client(6));
        QVERIFY(plain.signIn().contains("\"welcome\""));
        QVERIFY(m_server->output().contains(QStringLiteral("connection from 127.0.0.6:")));
    }

    void balancerWithoutAWholeHeaderIsClosed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("logged");
        QTest::newRow("a WebSocket request") << upgrade << "no PROXY protocol v2 signature";
        QTest::newRow("half a header, then nothing") << spoofedHeader().left(20) << "took too long";
        QTest::newRow("a length beyond the bound")
            << QByteArray("\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff", 16) << "above 1024";
    }

    void balancerWithoutAWholeHeaderIsClosed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, logged);
        QTcpSocket socket;
        QVERIFY(socket.bind(balancer));
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_server->url().port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(bytes);
        // Within the hello timeout (2 s), with no answer.
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 4000));
        QVERIFY(socket.readAll().isEmpty());
        QVERIFY(waitUntil([&] { return m_server->output().contains(logged); }, 2000));
        QVERIFY(!m_server->output().contains(QStringLiteral("198.51.100.1")));
    }

    void tlsFollowsTheHeader()
    {
        const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
        const QString key = m_dir.filePath(QStringLiteral("key.pem"));
        QVERIFY(makeSelfSignedCertificate(cert, key));
        ServerProcess server(QStringLiteral(HALVERN_SERVER_BINARY),
                             {"--db", m_dir.filePath(QStringLiteral("tls.sqlite")), "--proxy-from", balancer.toString(),
                              "--tls-cert", cert, "--tls-key", key});
        server.start();
        QVERIFY(waitUntil([&] { return server.output().contains(QStringLiteral("listening on")); }, 30000));
        const quint16 port = quint16(server.output()
                                         .section(QStringLiteral("listening on wss://127.0.0.1:"), 1)
                                         .section(QLatin1Char('/'), 0, 0)
                                         .toUInt());
        TestHaproxy haproxy({{QStringLiteral("n1"), port}}, balancer);
        QVERIFY2(haproxy.problem().isEmpty(), qPrintable(haproxy.problem()));
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates(QSslCertificate::fromPath(cert));
        const QUrl front(QStringLiteral("wss://127.0.0.1:%1/").arg(haproxy.port()));
        // The TLS handshake starts right after the header, often in the same segment.
        QVERIFY(waitUntil([&] { return TestClient(front, trusting).signIn().is_object(); }, 10000));
        QVERIFY2(server.output().contains(QStringLiteral("(new) from 127.0.0.1:")), qPrintable(server.output()));
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<TestHaproxy> m_haproxy;
    QUrl m_front;
};

QTEST_GUILESS_MAIN(ServerBalancerTest)
#include "tst_server_balancer.moc"
