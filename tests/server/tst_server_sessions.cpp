/*
 * Tests of a WebSocket server's sessions and of how its settings are read. The settings tests call
 * parseCommandLine directly and check the fields, the defaults and the ArgumentError raised for
 * bad input. The session tests each start their own TestServer, usually from testSettings() with a
 * few fields changed, and drive it through TestClient objects. Each client reads the server's
 * messages in arrival order with next(), so the tests can assert exact sequences of presence,
 * acknowledgement and error messages. Each data-driven slot has a matching _data slot that
 * declares columns and rows, and the test reads them back with QFETCH.
 */
#include "command_line.h"
#include "redis_broker.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/errors.h"
#include "identities.h"
#include "proxy_header.h"
#include "server_harness.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QSslCertificate>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Collects the "id" of each entry in a presence message's "online" array, in the server's order,
// so QCOMPARE against a QStringList checks the order as well as the members.
QStringList onlineIds(const Json &presence)
{
    QStringList ids;
    for (const Json &entry : presence["online"])
        ids.append(stringOf(entry["id"]));
    return ids;
}

// A balancer's health check: a PROXY v2 header in which it speaks for itself
// (LOCAL), then a WebSocket upgrade. What the node answered within `waitMs`.
QByteArray balancerCheck(quint16 port, int waitMs)
{
    // Uses blocking waits on a socket local to the calling thread, so no event loop is needed.
    // This matters because the caller runs it on a thread of its own.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connect returns an empty answer, which the caller reads the same as a check the
    // node did not answer.
    if (!socket.waitForConnected(waitMs))
        return {};
    // The length 16 is passed explicitly because the literal contains a NUL byte. Building the
    // array from a plain char pointer would stop at that byte and send a shorter header.
    socket.write(QByteArray("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16));
    // A standard version-13 upgrade request follows on the same connection. A node that accepts it
    // replies with a status line beginning "HTTP/1.1 101".
    socket.write("GET / HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    // A single deadline covers every read, so the whole wait stays within waitMs even when the
    // reply arrives in pieces. For example, with 1500 ms and a first chunk after 400 ms, 1100 ms
    // remain for the rest. Reading stops at the blank line that ends the headers, or when time
    // runs out.
    QDeadlineTimer deadline(waitMs);
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(int(deadline.remainingTime())))
        answer += socket.readAll();
    // Returns whatever arrived, which may be a partial header or nothing.
    return answer;
}

} // namespace

// QTest runs each private slot as a test function in declaration order. A slot ending in _data
// supplies the rows for the slot of the same name without that suffix.
class ServerSessionsTest : public QObject {
    Q_OBJECT

private slots:
    // The logic thread is busy (a node taking over another's clients) or
    // stuck: the balancer's check is answered in the first case only, and
    // without waiting for the logic thread's turn.
    void answersTheBalancerWhileTheLogicThreadIsBusy_data()
    {
        // heartbeatMs becomes settings.heartbeatTtl. The logic thread is held for at least the
        // balancer's 800 ms sleep. That is under a 6000 ms TTL, but already twice a 400 ms one, so
        // only the first row expects an answer.
        QTest::addColumn<int>("heartbeatMs");
        QTest::addColumn<bool>("answered");
        QTest::newRow("busy for less than a heartbeat") << 6000 << true;
        QTest::newRow("stuck for more") << 400 << false;
    }
    void answersTheBalancerWhileTheLogicThreadIsBusy()
    {
        QFETCH(int, heartbeatMs);
        QFETCH(bool, answered);
        ServerSettings settings = testSettings();
        settings.proxyFrom = TrustedProxies::parse(QStringLiteral("127.0.0.1"));
        settings.heartbeatTtl = std::chrono::milliseconds(heartbeatMs);
        TestServer server(settings);
        // Lets the server run events on this thread before the thread blocks below.
        QTest::qWait(300); // the logic thread's pulse has beaten

        QByteArray answer;
        // The check must run on another thread, because this thread blocks in wait() and so stops
        // the server's logic thread. The 800 ms sleep makes the check arrive while that block is
        // already under way.
        std::unique_ptr<QThread> balancer(QThread::create([&] {
            QThread::msleep(800);
            answer = balancerCheck(quint16(server.url().port()), 1500);
        }));
        balancer->start();
        // This thread is the server's logic thread: it turns no more until the check is over.
        QVERIFY(balancer->wait(5000));
        QCOMPARE(answer.startsWith("HTTP/1.1 101"), answered);
    }

    void readsCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("history");
        QTest::newRow("defaults") << QStringList{} << "127.0.0.1" << 8765 << 1000;
        QTest::newRow("listen and history")
            << QStringList{"--listen", "0.0.0.0:9000", "--history", "50"} << "0.0.0.0" << 9000 << 50;
        // The IPv6 host is written in brackets on the command line but compared without them, as
        // QHostAddress::toString gives it.
        QTest::newRow("ipv6") << QStringList{"--listen", "[::1]:443"} << "::1" << 443 << 1000;
    }
    void readsCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(int, history);
        const ServerSettings settings = parseCommandLine(QStringList{"halvern-server"} + arguments);
        QCOMPARE(settings.address.toString(), address);
        QCOMPARE(int(settings.port), port);
        QCOMPARE(settings.historySize, history);
        // With no --db, dbPath is always defaultDatabasePath(), whose file name is checked
        // separately.
        QCOMPARE(settings.dbPath, defaultDatabasePath());
        QVERIFY(settings.dbPath.endsWith("halvern-server.sqlite"));
    }

    // A node of a cluster: where its broker is, in each accepted form, and its name.
    void readsClusterSettings_data()
    {
        QTest::addColumn<QString>("redis");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("socket");
        // Each row gives one accepted form of the --redis value and the host, port and socket path
        // expected from it.
        QTest::newRow("host and port") << "cache.example:6380"
                                       << "cache.example" << 6380 << "";
        // Without a port, 6379 is filled in.
        QTest::newRow("host alone") << "10.0.0.5"
                                    << "10.0.0.5" << 6379 << "";
        QTest::newRow("url") << "redis://cache.example:6381/"
                             << "cache.example" << 6381 << "";
        QTest::newRow("ipv6") << "[::1]:6382"
                              << "::1" << 6382 << "";
        // A path gives an empty host and port 0, with the path kept as socketPath.
        QTest::newRow("socket") << "/run/redis/redis.sock"
                                << "" << 0 << "/run/redis/redis.sock";
    }
    void readsClusterSettings()
    {
        QFETCH(QString, redis);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, socket);
        // --postgres and --node are supplied because the refusal rows show that --redis is
        // rejected without both.
        const ServerSettings settings =
            parseCommandLine({"halvern-server", "--postgres", "host=db", "--redis", redis, "--node", "node-a.1"});
        QCOMPARE(settings.node, "node-a.1");
        const RedisAddress address = parseRedisAddress(settings.redis);
        QCOMPARE(address.host, host);
        QCOMPARE(int(address.port), port);
        QCOMPARE(address.socketPath, socket);
        // Without --redis, the redis setting stays empty.
        QVERIFY(parseCommandLine({"halvern-server"}).redis.isEmpty());
    }

    void readsBounds()
    {
        // A default-constructed ServerSettings, never parsed, already carries an 8 MiB send buffer
        // and a 15 s ping interval.
        const ServerSettings defaults;
        QCOMPARE(defaults.maxSendBuffer, qint64(8 * 1024 * 1024));
        QCOMPARE(defaults.pingInterval, std::chrono::milliseconds(15'000));
        // Size options in KiB are multiplied by 1024, so 64 gives 65536 bytes. --delivery-timeout
        // takes fractional seconds, so 2.5 gives 2500 ms. A --frame-kib equal to --send-buffer-kib
        // is accepted here.
        const ServerSettings settings =
            parseCommandLine({"halvern-server", "--send-buffer-kib", "64", "--frame-kib", "64", "--history-kib", "64",
                              "--delivery-timeout", "2.5", "--max-per-address", "3", "--queue-messages", "7", "--rate",
                              "12.5", "--keep-days", "9"});
        QCOMPARE(settings.maxSendBuffer, qint64(64 * 1024));
        QCOMPARE(settings.deliveryTimeout, std::chrono::milliseconds(2500));
        QCOMPARE(settings.maxConnectionsPerAddress, 3);
        QCOMPARE(settings.maxQueuedMessages, 7);
        QCOMPARE(settings.ratePerSecond, 12.5);
        QCOMPARE(settings.maxHistoryBytes, qint64(64 * 1024));
        QCOMPARE(settings.keepDays, 9);
        // Options not given keep their default values.
        QCOMPARE(settings.maxLobbyTextBytes, defaults.maxLobbyTextBytes);
    }

    void refusesBadCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"};
        QTest::newRow("port too large") << QStringList{"--listen", "127.0.0.1:70000"};
        QTest::newRow("host name") << QStringList{"--listen", "example.org:80"};
        QTest::newRow("negative history") << QStringList{"--history", "-1"};
        QTest::newRow("fractional history") << QStringList{"--history", "2.5"};
        QTest::newRow("zero send buffer") << QStringList{"--send-buffer-kib", "0"};
        QTest::newRow("rate not a number") << QStringList{"--rate", "fast"};
        QTest::newRow("cert without key") << QStringList{"--tls-cert", "cert.pem"};
        QTest::newRow("unknown option") << QStringList{"--verbose"};
        QTest::newRow("stray argument") << QStringList{"extra"};
        // Contradicting sizes are refused. In the "frame above send buffer" row only the send
        // buffer is lowered to 128 KiB, so the default frame size exceeds it.
        QTest::newRow("history above send buffer") << QStringList{"--history-kib", "2048", "--send-buffer-kib", "1024"};
        QTest::newRow("frame above send buffer") << QStringList{"--send-buffer-kib", "128"};
        // A password is refused inside the Postgres setting in keyword form, in URI form, and as
        // sslpassword.
        QTest::newRow("password in postgres words") << QStringList{"--postgres", "host=db user=halvern password=x"};
        QTest::newRow("password in postgres URI") << QStringList{"--postgres", "postgresql://halvern:x@db/halvern"};
        QTest::newRow("key password in postgres") << QStringList{"--postgres", "host=db sslpassword=x"};
        QTest::newRow("unreadable postgres") << QStringList{"--postgres", "host='db"};
        QTest::newRow("postgres and db") << QStringList{"--postgres", "host=db", "--db", "server.sqlite"};
        // These rows show that --postgres, --redis and --node are accepted only together.
        QTest::newRow("redis without node") << QStringList{"--postgres", "host=db", "--redis", "cache:6379"};
        QTest::newRow("node without redis") << QStringList{"--postgres", "host=db", "--node", "a"};
        QTest::newRow("redis without postgres") << QStringList{"--redis", "cache:6379", "--node", "a"};
        QTest::newRow("password in redis URL")
            << QStringList{"--postgres", "host=db", "--redis", "redis://:secret@cache:6379", "--node", "a"};
        QTest::newRow("redis port too large")
            << QStringList{"--postgres", "host=db", "--redis", "cache:70000", "--node", "a"};
        QTest::newRow("node name with a space")
            << QStringList{"--postgres", "host=db", "--redis", "cache:6379", "--node", "node a"};
    }
    void refusesBadCommandLine()
    {
        QFETCH(QStringList, arguments);
        // Every row must throw ArgumentError. The program name is prepended because
        // parseCommandLine takes the first entry as the program name.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, parseCommandLine(QStringList{"halvern-server"} + arguments));
    }

    void namesContradictingBounds()
    {
        try {
            // The message names both options, their values and the consequence, and the whole text
            // is compared.
            parseCommandLine({"halvern-server", "--history-kib", "2048", "--send-buffer-kib", "1024"});
            QFAIL("accepted");
        } catch (const ArgumentError &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     "--history-kib 2048 is above --send-buffer-kib 1024: every sign-in would be cut off");
        }
    }

    void issuesTypableIdentities()
    {
        // Identity ids must be six uppercase letters or digits, and secrets 32 lowercase hex
        // digits.
        const QRegularExpression idForm(QStringLiteral("^[A-Z0-9]{6}$"));
        const QRegularExpression secretForm(QStringLiteral("^[0-9a-f]{32}$"));
        QSet<QString> ids;
        for (int i = 0; i < 200; ++i) {
            // Only these ids go into the set. The ids checked for form on the next line come from
            // separate calls.
            ids.insert(newIdentityId());
            QVERIFY(idForm.match(newIdentityId()).hasMatch());
            QVERIFY(secretForm.match(newSecret()).hasMatch());
        }
        // Requiring more than 190 distinct ids out of 200 lets a few random collisions through
        // without failing.
        QVERIFY(ids.size() > 190);
        // Hashing the same secret twice gives different salts, yet secretMatches accepts the right
        // secret against either credential and rejects a wrong one.
        const Credential credential = hashSecret(QStringLiteral("abc"));
        QVERIFY(secretMatches(QStringLiteral("abc"), credential));
        QVERIFY(!secretMatches(QStringLiteral("abd"), credential));
        QVERIFY(!secretMatches(QStringLiteral("abc"), hashSecret(QStringLiteral("abd"))));
        QVERIFY(credential.salt != hashSecret(QStringLiteral("abc")).salt);
    }

    void signsInAndBackAgain()
    {
        TestServer server;
        LogCapture logs;
        QString id, secret;
        {
            TestClient client(server.url());
            const Json welcome = client.signIn();
            QVERIFY(welcome.is_object());
            id = client.id();
            secret = client.secret();
            QVERIFY(QRegularExpression(QStringLiteral("^[A-Z0-9]{6}$")).match(id).hasMatch());
            QCOMPARE(secret.size(), 32);
            QCOMPARE(onlineIds(client.presence()), QStringList{id});
            QCOMPARE(client.history()["messages"].size(), size_t(0));
        }
        // Waiting for exactly one sign-out log line keeps the second sign-in from racing the first
        // connection's close.
        QVERIFY(waitUntil([&] { return logs.count("server", "signed out id=" + id) == 1; }));
        TestClient again(server.url());
        const Json welcome = again.signIn(toUtf8(id), toUtf8(secret));
        QCOMPARE(stringOf(welcome["id"]), id);
        // A returning identity gets no secret in its welcome. A secret appears only with a newly
        // issued identity.
        QVERIFY(welcome["secret"].is_null());
        // No captured log line may contain the secret.
        for (const QString &line : logs.lines())
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }

    void unusableHelloGetsNewIdentity_data()
    {
        QTest::addColumn<bool>("knownId");
        QTest::addColumn<QString>("secret");
        // Each row is a hello that cannot claim an identity: a wrong secret, no secret, or an id
        // that was never issued. Each must be answered with a fresh identity.
        QTest::newRow("wrong secret") << true << "00000000000000000000000000000000";
        QTest::newRow("no secret") << true << QString();
        QTest::newRow("unknown id") << false << "00000000000000000000000000000000";
    }
    void unusableHelloGetsNewIdentity()
    {
        QFETCH(bool, knownId);
        QFETCH(QString, secret);
        TestServer server;
        TestClient first(server.url());
        QVERIFY(first.signIn().is_object());
        TestClient second(server.url());
        // "ZZZZZZ" matches the id form but was never issued.
        const Json id = knownId ? Json(toUtf8(first.id())) : Json("ZZZZZZ");
        const Json welcome = second.signIn(id, secret.isNull() ? Json(nullptr) : Json(toUtf8(secret)));
        QVERIFY(welcome["secret"].is_string());
        QVERIFY(second.id() != first.id());
        QVERIFY(first.isConnected());
        // The first holder keeps its identity.
        QCOMPARE(first.next(200), Json(Json{{"type", "presence_join"}, {"id", toUtf8(second.id())}}));
    }

    void refusesFramesBeforeHello()
    {
        TestServer server;
        TestClient client(server.url());
        // A chat_send before any hello is answered with not_signed_in. The connection stays
        // usable, since signing in afterwards succeeds.
        client.send(Json{{"type", "chat_send"}, {"msg_id", "m1"}, {"to", nullptr}, {"text", "hi"}});
        const Json error = client.next();
        QCOMPARE(error["code"], Json("not_signed_in"));
        QVERIFY(client.signIn().is_object());
    }

    void closesWithoutHello()
    {
        ServerSettings settings = testSettings();
        // With a 300 ms hello timeout, an idle connection is closed within 3000 ms. A connection
        // that signs in still survives twice the timeout, 600 ms.
        settings.helloTimeout = std::chrono::milliseconds(300);
        TestServer server(settings);
        TestClient idle(server.url());
        QVERIFY(idle.isConnected());
        QVERIFY(idle.waitClosed(3000));
        TestClient prompt(server.url());
        QVERIFY(prompt.signIn().is_object());
        QTest::qWait(int(server.settings().helloTimeout.count()) * 2);
        QVERIFY(prompt.isConnected());
    }

    void keepsAnsweringClientsAlive()
    {
        ServerSettings settings = testSettings();
        // A 40 ms ping interval over a 400 ms wait gives about ten pings, after which the client
        // must still be connected and answer sync.
        settings.pingInterval = std::chrono::milliseconds(40);
        TestServer server(settings);
        TestClient client(server.url());
        QVERIFY(client.signIn().is_object());
        QTest::qWait(400);
        QVERIFY(client.isConnected());
        QVERIFY(client.sync());
    }

    void replacesOlderConnection()
    {
        TestServer server;
        TestClient watcher(server.url());
        QVERIFY(watcher.signIn().is_object());
        TestClient old(server.url());
        QVERIFY(old.signIn().is_object());
        // The watcher's first queued message is old's join.
        QCOMPARE(typeName(watcher.next()), "presence_join");

        TestClient fresh(server.url());
        // fresh signs in with old's id and secret, taking over that identity.
        const Json welcome = fresh.signIn(toUtf8(old.id()), toUtf8(old.secret()));
        QCOMPARE(stringOf(welcome["id"]), old.id());
        const Json replaced = old.next();
        QCOMPARE(replaced["code"], Json("replaced"));
        QVERIFY(!stringOf(replaced["detail"]).isEmpty());
        QVERIFY(old.waitClosed());
        // Presence still lists the watcher first, then the id that fresh now holds.
        QCOMPARE(onlineIds(fresh.presence()), (QStringList{watcher.id(), old.id()}));
        // The replaced connection's end does not sign the new one out.
        QVERIFY(watcher.sync());
        // The watcher sees exactly one leave and one join for the replaced id, and nothing after
        // them.
        QCOMPARE(typeName(watcher.next()), "presence_leave");
        QCOMPARE(typeName(watcher.next()), "presence_join");
        QCOMPARE(watcher.pending(), 0);
        // The new connection still works after the old one closed.
        fresh.send(Json{{"type", "chat_send"}, {"msg_id", "m1"}, {"to", nullptr}, {"text", "still here"}});
        QCOMPARE(typeName(fresh.next()), "chat_ack");
    }

    void keepsPresenceInOrder()
    {
        TestServer server;
        TestClient a(server.url()), b(server.url()), c(server.url());
        QVERIFY(a.signIn().is_object());
        QVERIFY(b.signIn().is_object());
        QVERIFY(c.signIn().is_object());
        // The online list follows sign-in order: a, b, then c.
        QCOMPARE(onlineIds(c.presence()), (QStringList{a.id(), b.id(), c.id()}));
        for (const Json &entry : c.presence()["online"])
            QCOMPARE(entry["busy"], Json(false));
        // Each client is told only of those who signed in after it, in order.
        QCOMPARE(a.next(), Json(Json{{"type", "presence_join"}, {"id", toUtf8(b.id())}}));
        QCOMPARE(a.next(), Json(Json{{"type", "presence_join"}, {"id", toUtf8(c.id())}}));
        QCOMPARE(b.next(), Json(Json{{"type", "presence_join"}, {"id", toUtf8(c.id())}}));
        // Closing b sends a leave to both remaining clients.
        b.close();
        QCOMPARE(a.next(), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(b.id())}}));
        QCOMPARE(c.next(), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(b.id())}}));
        TestClient d(server.url());
        QVERIFY(d.signIn().is_object());
        // A later client's presence omits b and keeps the earlier order.
        QCOMPARE(onlineIds(d.presence()), (QStringList{a.id(), c.id(), d.id()}));
    }

    void answersBadFramesAndStaysUp_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("signedIn");
        // Every row must get a bad_message error with a string detail and leave the connection
        // open. In the last row the frame is sent before any sign-in, and signing in must still
        // work afterwards.
        QTest::newRow("not json") << "{\"type\": " << true;
        QTest::newRow("array") << "[1, 2]" << true;
        QTest::newRow("no type") << "{\"id\": null}" << true;
        QTest::newRow("type a number") << "{\"type\": 7}" << true;
        QTest::newRow("server type") << "{\"type\": \"welcome\", \"id\": \"X\"}" << true;
        QTest::newRow("wrong case") << "{\"type\": \"Chat_send\"}" << true;
        QTest::newRow("field of wrong type") << "{\"type\": \"call\", \"to_id\": 5}" << true;
        QTest::newRow("missing field") << "{\"type\": \"accept\"}" << true;
        // A second hello after signing in counts as a bad message.
        QTest::newRow("second hello") << "{\"type\": \"hello\", \"id\": null, \"secret\": null}" << true;
        QTest::newRow("bad hello") << "{\"type\": \"hello\", \"id\": 12, \"secret\": null}" << false;
    }
    void answersBadFramesAndStaysUp()
    {
        QFETCH(QString, frame);
        QFETCH(bool, signedIn);
        TestServer server;
        TestClient client(server.url());
        if (signedIn)
            QVERIFY(client.signIn().is_object());
        client.sendText(frame);
        const Json error = client.next();
        QCOMPARE(error["code"], Json("bad_message"));
        QVERIFY(error["detail"].is_string());
        QVERIFY(client.isConnected());
        if (!signedIn)
            QVERIFY(client.signIn().is_object());
        QVERIFY(client.sync());
    }

    void answersBinaryFrames()
    {
        TestServer server;
        TestClient client(server.url());
        QVERIFY(client.signIn().is_object());
        client.sendBinary(QByteArray("\x01\x02", 2));
        QCOMPARE(client.next()["code"], Json("bad_message"));
        QVERIFY(client.isConnected());
    }

    void limitsRate_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("acked");
        QTest::addColumn<bool>("closed");
        // The sign-in hello took one token of the burst of 5.
        QTest::newRow("a little over") << 9 << 4 << false;
        // Worked numbers: burst 5 minus the hello leaves 4 tokens, so frames 0 to 3 are acked.
        // Nine frames bring one rate_limited answer and the connection stays open. Forty frames
        // end in a policy-violation close.
        QTest::newRow("staying over") << 40 << 4 << true;
    }
    void limitsRate()
    {
        QFETCH(int, frames);
        QFETCH(int, acked);
        QFETCH(bool, closed);
        ServerSettings settings = testSettings();
        settings.rateBurst = 5;
        settings.ratePerSecond = 2.0;
        TestServer server(settings);
        TestClient client(server.url());
        QVERIFY(client.signIn().is_object());
        for (int i = 0; i < frames; ++i)
            client.send(
                Json{{"type", "chat_send"}, {"msg_id", toUtf8(QString::number(i))}, {"to", nullptr}, {"text", "x"}});
        QStringList acks;
        int limited = 0;
        // Reads until 300 ms pass with no message, at which point next returns null.
        for (Json message = client.next(300); !message.is_null(); message = client.next(300)) {
            if (typeName(message) == "chat_ack")
                acks.append(stringOf(message["msg_id"]));
            else if (message.value("code", "") == "rate_limited")
                ++limited;
        }
        QCOMPARE(acks.size(), acked);
        // Acks come for the first frames in order, so the last acked msg_id is acked - 1, for
        // example "3".
        QCOMPARE(acks.constLast(), QString::number(acked - 1));
        // One answer per refill of the bucket, however many frames were dropped.
        QCOMPARE(limited, 1);
        if (closed) {
            QVERIFY(client.waitClosed());
            QCOMPARE(client.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
            return;
        }
        // At 2 tokens per second, 600 ms refills at least one token, so the "later" frame is
        // acked.
        QTest::qWait(600);
        QVERIFY(client.isConnected());
        client.send(Json{{"type", "chat_send"}, {"msg_id", "later"}, {"to", nullptr}, {"text", "x"}});
        QCOMPARE(client.next()["msg_id"], Json("later"));
    }

    void closesOnOversizedFrame()
    {
        TestServer server;
        TestClient big(server.url());
        QVERIFY(big.signIn().is_object());
        TestClient other(server.url());
        QVERIFY(other.signIn().is_object());
        // A text of maxMessageSize characters plus its JSON envelope exceeds the limit. The sender
        // is closed with TooMuchData, and the other client sees it leave.
        const QString text(int(server.settings().maxMessageSize), QLatin1Char('a'));
        big.send(Json{{"type", "chat_send"}, {"msg_id", "big"}, {"to", nullptr}, {"text", toUtf8(text)}});
        QVERIFY(big.waitClosed());
        QCOMPARE(big.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        QCOMPARE(other.next(), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(big.id())}}));
        // Just under the limit is a normal direct message: 4000 clusters of a
        // letter with 31 accents, 252000 bytes.
        const QString fits = QString(QStringLiteral("a") + QString(31, QChar(0x0301))).repeated(4000);
        // Each cluster is 1 byte plus 31 two-byte accents, 63 bytes, and 4000 × 63 = 252000. The
        // extra 100 bytes allow for the JSON envelope.
        QVERIFY(fits.toUtf8().size() + 100 < server.settings().maxMessageSize);
        // Sent to the sender's own id, a direct message to itself.
        other.send(Json{{"type", "chat_send"}, {"msg_id", "fits"}, {"to", toUtf8(other.id())}, {"text", toUtf8(fits)}});
        QCOMPARE(typeName(other.next()), "chat_ack");
    }

    void servesTls()
    {
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        // Writes a self-signed certificate and key into the temporary directory, which is removed
        // when the test ends.
        QVERIFY(makeSelfSignedCertificate(cert, key));

        ServerSettings settings = testSettings();
        settings.tlsCertPath = cert;
        settings.tlsKeyPath = key;
        TestServer server(settings);
        QCOMPARE(server.url().scheme(), "wss");
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        // Adding the certificate as a CA lets this client verify the server. The
        // default-configured stranger below cannot, and does not connect.
        trusting.setCaCertificates(QSslCertificate::fromPath(cert));
        TestClient client(server.url(), trusting);
        QVERIFY(client.signIn().is_object());
        // A broadcast, framed once, goes through the encryption like any frame.
        client.send(chatSend("tls1", nullptr, "over TLS"));
        QCOMPARE(typeName(client.next()), "chat_ack");
        QCOMPARE(client.next()["text"], Json("over TLS"));
        // Certificate errors are not ignored by clients that do not trust it.
        TestClient stranger(server.url());
        QVERIFY(!stranger.isConnected());

        settings.tlsKeyPath = dir.filePath(QStringLiteral("missing.pem"));
        // A key path that does not exist makes the server's construction throw ArgumentError.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, TestServer{settings});
    }

    void keepsIdentitiesAcrossRestart()
    {
        TestServer server;
        QString id, secret;
        {
            TestClient client(server.url());
            QVERIFY(client.signIn().is_object());
            id = client.id();
            secret = client.secret();
        }
        // The identity store persists across restart, so the old id and secret still sign in, and
        // no new secret is issued.
        server.restart();
        TestClient client(server.url());
        const Json welcome = client.signIn(toUtf8(id), toUtf8(secret));
        QCOMPARE(stringOf(welcome["id"]), id);
        QVERIFY(welcome["secret"].is_null());
    }
};

// Supplies main() with a non-GUI application object. The moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ServerSessionsTest)
#include "tst_server_sessions.moc"
