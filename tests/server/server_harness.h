#pragma once

#include "common/log_capture.h"
#include "core/json.h"
#include "server_settings.h"
#include "server_store.h"
#include "signaling_server.h"

// qfloat16 complete: QCOMPARE's overload for it must be able to rule out Json.
#include <QFloat16>
#include <QList>
#include <QSslConfiguration>
#include <QTest>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>

#include <memory>
#include <optional>

namespace halvern::testing {

// Settings with short timers for tests; the port is chosen by the system.
ServerSettings testSettings();

// halvern-server in this process on loopback, with its database in a
// temporary folder that outlives restarts (unless the settings name one);
// a node of a cluster when the settings name a broker.
class TestServer {
public:
    explicit TestServer(ServerSettings settings = testSettings());
    ~TestServer();

    void start();
    void stop();
    // Stops and starts again on the same database.
    void restart();
    QUrl url() const { return m_server->url(); }
    ServerSettings &settings() { return m_settings; }
    ServerStore &store() { return *m_store; }
    qint64 historyEncodings() const { return m_server->historyEncodings(); }
    const IoThreads &ioThreads() const { return m_server->ioThreads(); }

private:
    QTemporaryDir m_dir;
    ServerSettings m_settings;
    std::unique_ptr<ServerStore> m_store;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<SignalingServer> m_server;
};

// A bare protocol client: sends JSON frames and queues what arrives.
class TestClient {
public:
    // Waits until connected or failed; `tls` replaces the default TLS settings.
    explicit TestClient(const QUrl &url, const std::optional<QSslConfiguration> &tls = std::nullopt);
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Waits until the connection has closed; its close code then.
    bool waitClosed(int timeoutMs = 5000);
    QWebSocketProtocol::CloseCode closeCode() const { return m_socket.closeCode(); }

    void send(const Json &json);
    void sendText(const QString &text);
    void sendBinary(const QByteArray &data);
    void close() { m_socket.close(); }

    // The next message received, in order; null when none came in time.
    Json next(int timeoutMs = 5000);
    // Messages queued but not yet taken.
    qsizetype pending() const { return m_received.size(); }
    // Sends a frame that only its sender hears about and waits for that
    // answer: everything the server sent this client before is then queued.
    bool sync();
    // Syncs and discards everything queued.
    bool drain();

    // Sends `hello` and takes `welcome`, `presence` and `chat_history`;
    // the welcome, or null when the sequence was not as expected.
    Json signIn(const Json &id = nullptr, const Json &secret = nullptr);
    QString id() const { return m_id; }
    QString secret() const { return m_secret; }
    const Json &presence() const { return m_presence; }
    const Json &history() const { return m_history; }

private:
    QWebSocket m_socket;
    bool m_failed = false;
    QList<Json> m_received;
    QString m_id;
    QString m_secret;
    Json m_presence;
    Json m_history;
};

// An identity's identifier and secret.
struct Account {
    QString id;
    QString secret;
};

// A user who signed in once and left.
Account offlineAccount(const QUrl &url);

// Whether a line the server logged contains `part`.
bool anyLineContains(const LogCapture &logs, const QString &part);

// A `chat_send` frame; `to` is null for the lobby.
Json chatSend(const QString &msgId, const Json &to, const QString &text);

// Call frames: a `call` to `to`, one naming a call (`accept`, `hangup`, ...),
// and the busy flag of `id` as everyone is told it.
Json call(const QString &to);
Json withCallId(const char *type, const Json &callId);
Json presenceUpdate(const QString &id, bool busy);

// Why the tests of several nodes cannot run here (PostgreSQL or Redis not
// installed), or empty when they can.
QString missingClusterServices();

// Writes a self-signed certificate for 127.0.0.1 and its key; whether
// openssl made them.
bool makeSelfSignedCertificate(const QString &certPath, const QString &keyPath);

// Type of a received message, for QCOMPARE.
QString typeName(const Json &message);

// Whether `client` learns that all of `ids` are online: in the snapshot it
// got at sign-in, or by a `presence_join` soon after.
bool seesOnline(TestClient &client, QStringList ids);
// Signs in `alice` and then `bob` (on whichever nodes their connections
// go to) and waits until each has heard of the other.
bool meet(TestClient &alice, TestClient &bob);
// The messages that arrive until `last` does (included), or all that came
// in time when it does not.
QList<Json> until(TestClient &client, const Json &last, int timeoutMs = 5000);
// How often `id` is in a list of presence entries.
int countOf(const Json &list, const QString &id);

} // namespace halvern::testing

namespace QTest {
// QCOMPARE for JSON values, printing both as JSON text on a mismatch.
inline bool qCompare(const halvern::Json &actual, const halvern::Json &expected, const char *actualExpression,
                     const char *expectedExpression, const char *file, int line)
{
    return compare_helper(
        actual == expected, "Compared values are not the same", [&] { return qstrdup(actual.dump().c_str()); },
        [&] { return qstrdup(expected.dump().c_str()); }, actualExpression, expectedExpression, file, line);
}
} // namespace QTest
