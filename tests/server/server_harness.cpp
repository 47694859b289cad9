/*
 * Harness for server tests. TestServer opens the store, then the broker, then the SignalingServer
 * from its settings, and tears them down in reverse order, keeping its temporary folder across
 * restarts. TestClient wraps a QWebSocket and queues every text message, parsed as JSON, for
 * next(), sync() and signIn() to take in order. Free functions build protocol frames, check
 * captured server logs, and read queued messages until an expected presence or message shows up.
 */
#include "server_harness.h"

#include "open_store.h"
#include "test_postgres.h"
#include "test_redis.h"

#include "common/wait.h"

#include <QProcess>
#include <QTest>

#include <algorithm>

namespace halvern::testing {

Account offlineAccount(const QUrl &url)
{
    // The client is destroyed at return, so the identity is left with no connection.
    TestClient client(url);
    client.signIn();
    return Account{client.id(), client.secret()};
}

bool anyLineContains(const LogCapture &logs, const QString &part)
{
    // Only lines on the "server" channel are searched.
    const QStringList lines = logs.messages(QStringLiteral("server"));
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.contains(part); });
}

ServerSettings testSettings()
{
    ServerSettings settings;
    settings.address = QHostAddress::LocalHost;
    // Port 0 lets the system pick a free port.
    settings.port = 0;
    settings.historySize = 5;
    settings.helloTimeout = std::chrono::milliseconds(3000);
    settings.pingInterval = std::chrono::milliseconds(60'000);
    // Every rate limit is set far above what a test sends, e.g. 1 << 30 bytes per second, so only
    // tests that lower a limit run into it.
    settings.ratePerSecond = 1000.0;
    settings.rateBurst = 1000;
    settings.identityBurst = 1000;
    settings.receiveBytesPerSecond = qint64(1) << 30;
    settings.connectionsPerSecond = 10'000;
    settings.identitySignInsPerMinute = 100'000;
    settings.addressSignInsPerMinute = 100'000;
    settings.identityLobbyBytesPerSecond = qint64(1) << 30;
    settings.addressLobbyBytesPerSecond = qint64(1) << 30;
    settings.lobbyBytesPerSecond = qint64(1) << 30;
    return settings;
}

namespace {

// One PostgreSQL server for every test server of the process that wants one,
// stopped when the process ends.
TestPostgres &sharedPostgres()
{
    // Made on first use and destroyed when the process exits.
    static TestPostgres postgres;
    return postgres;
}

} // namespace

TestServer::TestServer(ServerSettings settings) : m_settings(std::move(settings))
{
    // HALVERN_TEST_STORE=postgresql runs the servers of tests that choose no
    // database file on a database of their own in PostgreSQL.
    if (m_settings.dbPath.isEmpty() && m_settings.postgres.isEmpty()
        && qEnvironmentVariable("HALVERN_TEST_STORE") == QLatin1String("postgresql")) {
        if (!sharedPostgres().problem().isEmpty())
            qFatal("HALVERN_TEST_STORE=postgresql: %s", qPrintable(sharedPostgres().problem()));
        m_settings.postgres = sharedPostgres().newDatabase();
    }
    // The file sits in m_dir, which lives as long as this TestServer, so a restart opens the same
    // database.
    if (m_settings.dbPath.isEmpty())
        m_settings.dbPath = m_dir.filePath(QStringLiteral("server.sqlite"));
    start();
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::start()
{
    m_store = openStore(m_settings);
    m_broker = openBroker(m_settings);
    // The server takes the store by reference and the broker as a possibly null pointer, so both
    // must exist first.
    m_server = std::make_unique<SignalingServer>(m_settings, *m_store, m_broker.get());
    m_server->listen();
}

void TestServer::stop()
{
    // The server goes first because it still refers to the store and the broker.
    m_server.reset();
    m_broker.reset();
    m_store.reset();
}

void TestServer::restart()
{
    stop();
    start();
}

TestClient::TestClient(const QUrl &url, const std::optional<QSslConfiguration> &tls)
{
    // Allows incoming messages of up to 64 MiB.
    m_socket.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
    if (tls)
        m_socket.setSslConfiguration(*tls);
    // Only text messages are queued; binary ones are not.
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                     [this](const QString &text) { m_received.append(parseJson(text)); });
    QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [this](QAbstractSocket::SocketError) { m_failed = true; });
    m_socket.open(url);
    // Returns after at most 5 s whether connected or not; any socket error ends the wait early,
    // and callers check isConnected().
    waitUntil([this] { return isConnected() || m_failed; }, 5000);
}

bool TestClient::waitClosed(int timeoutMs)
{
    return waitUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

void TestClient::send(const Json &json)
{
    sendText(dumpJson(json));
}

void TestClient::sendText(const QString &text)
{
    m_socket.sendTextMessage(text);
}

void TestClient::sendBinary(const QByteArray &data)
{
    m_socket.sendBinaryMessage(data);
}

Json TestClient::next(int timeoutMs)
{
    // A timeout yields null Json, which until() and seesOnline() treat as the end.
    if (!waitUntil([this] { return !m_received.isEmpty(); }, timeoutMs))
        return nullptr;
    return m_received.takeFirst();
}

bool TestClient::sync()
{
    send(Json{{"type", "sync"}});
    const auto isAnswer = [](const Json &message) {
        return typeName(message) == QLatin1String("error") && message.value("detail", "") == "unknown message type";
    };
    // The server's answer to an unknown type is used as the marker. Only the first matching answer
    // is removed, and everything else stays queued in order.
    if (!waitUntil([&] { return std::any_of(m_received.cbegin(), m_received.cend(), isAnswer); }))
        return false;
    m_received.removeAt(std::find_if(m_received.cbegin(), m_received.cend(), isAnswer) - m_received.cbegin());
    return true;
}

bool TestClient::drain()
{
    const bool synced = sync();
    // The queue is cleared even when the sync timed out.
    m_received.clear();
    return synced;
}

Json TestClient::signIn(const Json &id, const Json &secret)
{
    send(Json{{"type", "hello"}, {"id", id}, {"secret", secret}});
    // Each of the three next() calls can wait its full 5 s. presence and history are stored even
    // when the sequence turns out wrong.
    Json welcome = next();
    m_presence = next();
    m_history = next();
    if (typeName(welcome) != QLatin1String("welcome") || typeName(m_presence) != QLatin1String("presence")
        || typeName(m_history) != QLatin1String("chat_history"))
        return nullptr;
    m_id = stringOf(welcome["id"]);
    // The secret is replaced only when the welcome carries one as a string, so a welcome without a
    // secret string leaves the stored one as it was.
    if (welcome["secret"].is_string())
        m_secret = stringOf(welcome["secret"]);
    return welcome;
}

Json chatSend(const QString &msgId, const Json &to, const QString &text)
{
    return Json{{"type", "chat_send"}, {"msg_id", toUtf8(msgId)}, {"to", to}, {"text", toUtf8(text)}};
}

Json call(const QString &to)
{
    return Json{{"type", "call"}, {"to_id", toUtf8(to)}};
}

Json withCallId(const char *type, const Json &callId)
{
    return Json{{"type", type}, {"call_id", callId}};
}

Json presenceUpdate(const QString &id, bool busy)
{
    return Json{{"type", "presence_update"}, {"id", toUtf8(id)}, {"busy", busy}};
}

QString missingClusterServices()
{
    if (TestPostgres::binaries().isEmpty())
        return QStringLiteral("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
    if (TestRedis::program().isEmpty())
        return QStringLiteral("Redis is not installed (no redis-server)");
    return {};
}

bool makeSelfSignedCertificate(const QString &certPath, const QString &keyPath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPath, "-out", certPath, "-days", "1",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
    // A run that is not finished within 60 s, crashes or exits nonzero counts as failure.
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

QString typeName(const Json &message)
{
    // A message that is not an object, or has no string type, gives an empty QString.
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
        return QString();
    return stringOf(message["type"]);
}

bool seesOnline(TestClient &client, QStringList ids)
{
    // ids is a copy, so removing the ones in the snapshot leaves the caller's list untouched.
    for (const Json &entry : client.presence()["online"])
        ids.removeAll(stringOf(entry["id"]));
    // Messages other than presence_join are taken off the queue and lost; the first timeout
    // returns false.
    while (!ids.isEmpty()) {
        const Json message = client.next();
        if (message.is_null())
            return false;
        if (message["type"] == Json("presence_join"))
            ids.removeAll(stringOf(message["id"]));
    }
    return true;
}

bool meet(TestClient &alice, TestClient &bob)
{
    // Short-circuits: if alice's sign-in fails, bob never signs in. Bob can see alice in his
    // snapshot, but alice signed in first, so she must learn of bob from a presence_join.
    return alice.signIn().is_object() && bob.signIn().is_object() && seesOnline(bob, {alice.id()})
           && seesOnline(alice, {bob.id()});
}

QList<Json> until(TestClient &client, const Json &last, int timeoutMs)
{
    QList<Json> messages;
    // Every next() waits up to timeoutMs on its own, so the whole call can take longer than
    // timeoutMs.
    for (Json message = client.next(timeoutMs); !message.is_null(); message = client.next(timeoutMs)) {
        messages.append(message);
        if (message == last)
            break;
    }
    return messages;
}

int countOf(const Json &list, const QString &id)
{
    int count = 0;
    for (const Json &entry : list) {
        // The entry's id is compared as a JSON string, so an id stored as a number never matches.
        if (entry["id"] == Json(toUtf8(id)))
            ++count;
    }
    return count;
}

} // namespace halvern::testing
