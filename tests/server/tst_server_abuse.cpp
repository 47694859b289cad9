/*
 * Tests of server limits that a per-connection budget alone does not enforce: control-frame
 * floods, forged pongs, shared lobby budgets, a stalled I/O thread, sign-in and connection rates,
 * IPv6 address grouping and the forgetting of refilled token buckets. Most tests build
 * ServerSettings from testSettings(), start an in-process TestServer and drive it with TestClient
 * or low-level RawClient connections, reading its log through LogCapture. ClientLimits and
 * TokenBuckets are also tested directly, without a server.
 */
#include "client_limits.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "raw_client.h"
#include "server_harness.h"
#include "token_buckets.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <vector>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Sends `hello` and gives the first text frame answering it.
QByteArray firstAnswer(RawClient &client, const QByteArray &hello)
{
    // An empty result when the connection never opens; callers' contains() checks then fail.
    if (!client.waitOpen())
        return {};
    client.sendText(hello);
    // The wait's outcome is not checked: value(0) gives an empty array when no text came, which
    // again fails the caller's check.
    waitUntil([&] { return !client.texts().isEmpty(); });
    return client.texts().value(0);
}

QByteArray helloOf(const QString &id, const QString &secret)
{
    // A hello that signs in as an existing identity with its secret.
    return QByteArray::fromStdString(
        dumpJsonUtf8(Json{{"type", "hello"}, {"id", toUtf8(id)}, {"secret", toUtf8(secret)}}));
}

// The hello these tests use to sign in as a fresh identity.
const QByteArray newIdentityHello = R"({"type":"hello","id":null,"secret":null})";

} // namespace

// The attacks that bypass a per-connection budget: control frames, many
// identities, repeated sign-ins, many connections.
class ServerAbuseTest : public QObject {
    Q_OBJECT

private slots:
    void boundsPingFlood_data()
    {
        QTest::addColumn<qint64>("receiveBytesPerSecond");
        QTest::addColumn<qint64>("sendBuffer");
        QTest::addColumn<QString>("why");
        // Each row trips one bound: a 64 KiB/s receive rate with an 8 MiB send buffer, or a 1
        // GiB/s rate with a 64 KiB send buffer; 64 * 1024 is the 65536 in both log lines.
        QTest::newRow("bytes received") << qint64(64 * 1024) << qint64(8 * 1024 * 1024)
                                        << "over 65536 bytes a second received, dropping";
        QTest::newRow("pongs never read")
            << qint64(1024 * 1024 * 1024) << qint64(64 * 1024) << "send buffer over 65536 bytes, dropping";
    }
    void boundsPingFlood()
    {
        QFETCH(qint64, receiveBytesPerSecond);
        QFETCH(qint64, sendBuffer);
        QFETCH(QString, why);
        ServerSettings settings = testSettings();
        settings.receiveBytesPerSecond = receiveBytesPerSecond;
        settings.maxSendBuffer = sendBuffer;
        TestServer server(settings);
        TestClient honest(server.url());
        QVERIFY(honest.signIn().is_object());
        LogCapture logs;
        RawClient attacker(server.url());
        QVERIFY(!attacker.signIn().isEmpty());
        // Without reading, the server's pong replies pile up in its send buffer, which the second
        // row relies on.
        attacker.stopReading();
        // Largest pings, each with a pong that answers nothing beside it.
        const QByteArray payload(125, 'p');
        // Sending stops as soon as the expected log line appears, or after 200000 pairs.
        for (int i = 0; i < 200'000 && !anyLineContains(logs, why); ++i) {
            attacker.sendFrame(0x9, payload);
            attacker.sendFrame(0xA, payload);
            // A 1 ms wait every 100 pairs lets the event loop run, so the flood reaches the server
            // and its log.
            if (i % 100 == 0)
                QTest::qWait(1);
        }
        QVERIFY(anyLineContains(logs, why));
        // The flooding client must be cut off while the honest one is still answered.
        QVERIFY(waitUntil([&] { return attacker.isClosedByKernel(); }));
        QVERIFY(honest.sync());
    }

    void dropsClientWhosePongsAnswerNothing()
    {
        ServerSettings settings = testSettings();
        // With pings every 100 ms, the 30 forged pongs sent 50 ms apart span about 1.5 s, many
        // ping intervals.
        settings.pingInterval = std::chrono::milliseconds(100);
        TestServer server(settings);
        LogCapture logs;
        RawClient client(server.url());
        QVERIFY(!client.signIn().isEmpty());
        // Pongs made up by the client: the numbers the server's pings would
        // have carried, none of them an answer.
        for (quint64 sequence = 1; sequence <= 30 && !client.isClosed(); ++sequence) {
            char payload[sizeof(quint64)];
            qToBigEndian(sequence, payload);
            client.sendFrame(0xA, QByteArray(payload, sizeof payload));
            QTest::qWait(50);
        }
        QVERIFY(client.waitClosed());
        QVERIFY(anyLineContains(logs, "no pong, dropping"));
    }

    void budgetsLobby_data()
    {
        QTest::addColumn<qint64>("identityRate");
        QTest::addColumn<qint64>("addressRate");
        QTest::addColumn<qint64>("serverRate");
        QTest::addColumn<int>("flooders");
        QTest::addColumn<int>("messagesEach");
        // Each bucket holds at least one largest text (2000 bytes): two of
        // the 1000-byte texts pass, refills are a byte a second.
        const qint64 unbounded = qint64(1) << 30;
        // Rows: one flooder sending 6 texts gives 2 acknowledged and 4 rate_limited; 20 flooders
        // sending 3 each give 2 and 58. Only the bucket at 1 byte a second limits; 2^30 leaves the
        // others open.
        QTest::newRow("one identity") << qint64(1) << unbounded << unbounded << 1 << 6;
        QTest::newRow("twenty identities, one address") << unbounded << qint64(1) << unbounded << 20 << 3;
        QTest::newRow("the whole server") << unbounded << unbounded << qint64(1) << 20 << 3;
    }
    void budgetsLobby()
    {
        QFETCH(qint64, identityRate);
        QFETCH(qint64, addressRate);
        QFETCH(qint64, serverRate);
        QFETCH(int, flooders);
        QFETCH(int, messagesEach);
        ServerSettings settings = testSettings();
        settings.maxLobbyTextBytes = 2000;
        settings.identityLobbyBytesPerSecond = identityRate;
        settings.addressLobbyBytesPerSecond = addressRate;
        settings.lobbyBytesPerSecond = serverRate;
        TestServer server(settings);
        TestClient honest(server.url());
        QVERIFY(honest.signIn().is_object());
        std::vector<std::unique_ptr<TestClient>> senders;
        for (int i = 0; i < flooders; ++i) {
            senders.push_back(std::make_unique<TestClient>(server.url()));
            QVERIFY(senders.back()->signIn().is_object());
        }
        // Draining first keeps earlier traffic out of the chat count at the end.
        QVERIFY(honest.drain());
        const QString text(1000, QLatin1Char('x'));
        for (int i = 0; i < flooders; ++i) {
            for (int m = 0; m < messagesEach; ++m)
                senders[i]->send(chatSend(QStringLiteral("f%1-%2").arg(i).arg(m), nullptr, text));
        }
        int acknowledged = 0, limited = 0;
        for (const auto &sender : senders) {
            for (int answers = 0; answers < messagesEach;) {
                // Broadcast chats and other messages are skipped by continue without counting
                // toward answers; only acks and rate_limited errors count.
                const Json message = sender->next();
                QVERIFY(!message.is_null());
                if (typeName(message) == "chat_ack")
                    ++acknowledged;
                else if (typeName(message) == "error" && message["code"] == Json("rate_limited"))
                    ++limited;
                else
                    continue;
                ++answers;
            }
        }
        QCOMPARE(acknowledged, 2);
        // Every send is answered, so the refusals are all sends minus the 2 acknowledged.
        QCOMPARE(limited, flooders * messagesEach - 2);
        // Only what was acknowledged went out; the honest client is still there.
        QVERIFY(honest.sync());
        int chats = 0;
        while (honest.pending() > 0)
            chats += typeName(honest.next()) == "chat" ? 1 : 0;
        QCOMPARE(chats, 2);
    }

    // An I/O thread starved of CPU falls behind with its writes: the lobby
    // waits instead of piling up frames for everyone, and nothing
    // acknowledged is lost.
    void holdsLobbyWhileAnIoThreadIsBehind()
    {
        ServerSettings settings = testSettings();
        // Two I/O threads so sender and reader sit on different threads, with at most 3000 bytes
        // waiting to be handed off.
        settings.ioThreads = 2;
        settings.maxHandOffBytes = 3000;
        TestServer server(settings);
        // Connections go to the I/O threads in turn.
        TestClient sender(server.url());
        TestClient reader(server.url());
        QVERIFY(sender.signIn().is_object());
        QVERIFY(reader.signIn().is_object());
        QVERIFY(sender.drain());
        QVERIFY(reader.drain());

        // A semaphore with no permits: the task posted to the reader's thread blocks it until
        // release, and the guard releases it if the test leaves early.
        QSemaphore stalled;
        auto resume = qScopeGuard([&stalled] { stalled.release(); });
        // Host 1 is taken as the reader's, the second connection made.
        ConnectionHost *readerHost = server.ioThreads().hosts().at(1);
        readerHost->post([&stalled] { stalled.acquire(); });
        // One at a time: a turn's messages are broadcast after its commit.
        const QString text(1000, QLatin1Char('x'));
        QStringList acknowledged;
        int limited = 0;
        for (int m = 0; m < 10; ++m) {
            sender.send(chatSend(QStringLiteral("m%1").arg(m), nullptr, text));
            // The sender's own broadcasts may come before its answer and are skipped.
            Json answer = sender.next();
            while (typeName(answer) == "chat")
                answer = sender.next();
            if (typeName(answer) == "chat_ack")
                acknowledged.append(stringOf(answer["msg_id"]));
            else if (typeName(answer) == "error" && answer["code"] == Json("rate_limited"))
                ++limited;
            else
                QFAIL(qPrintable(dumpJson(answer)));
        }
        // Only a few 1000-byte texts fit the stalled thread's backlog; the test expects between 1
        // and 4 acknowledged and the rest refused.
        QVERIFY2(!acknowledged.isEmpty() && acknowledged.size() <= 4, qPrintable(acknowledged.join(' ')));
        // At most 3000 + 2 * 1000 = 5000 bytes may wait for the stalled thread.
        QVERIFY(readerHost->backlog() <= settings.maxHandOffBytes + 2 * text.size());

        stalled.release();
        // Dismissed after the manual release so the guard adds no second permit.
        resume.dismiss();
        QStringList delivered;
        while (delivered.size() < acknowledged.size()) {
            const Json message = reader.next();
            QVERIFY(!message.is_null());
            if (typeName(message) == "chat")
                delivered.append(stringOf(message["msg_id"]));
        }
        // Delivered in the order acknowledged, none of them lost.
        QCOMPARE(delivered, acknowledged);
        // Caught up, the lobby is open again.
        QVERIFY(waitUntil([&] { return readerHost->backlog() == 0; }));
        sender.send(chatSend(QStringLiteral("after"), nullptr, text));
        // The reader's next message must be the new chat, showing the lobby delivers again.
        QCOMPARE(stringOf(reader.next()["msg_id"]), QStringLiteral("after"));
    }

    void limitsSignIns_data()
    {
        QTest::addColumn<bool>("sameIdentity");
        QTest::newRow("one identity again and again") << true;
        QTest::newRow("one address, many identities") << false;
    }
    void limitsSignIns()
    {
        QFETCH(bool, sameIdentity);
        ServerSettings settings = testSettings();
        // Rows set one allowance to 3 sign-ins a minute and leave the other at 100000.
        settings.identitySignInsPerMinute = sameIdentity ? 3 : 100'000;
        settings.addressSignInsPerMinute = sameIdentity ? 100'000 : 3;
        TestServer server(settings);
        // Made from elsewhere: neither allowance below is touched.
        RawClient maker(server.url(), QHostAddress(QStringLiteral("127.0.0.3")));
        const Json made = parseJson(QString::fromUtf8(maker.signIn()));
        const QByteArray hello =
            sameIdentity ? helloOf(stringOf(made["id"]), stringOf(made["secret"])) : newIdentityHello;
        std::vector<std::unique_ptr<RawClient>> clients;
        // Three sign-ins use up the allowance of 3; the fourth below is refused and closed.
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.url()));
            QVERIFY(firstAnswer(*clients.back(), hello).contains("\"type\":\"welcome\""));
        }
        LogCapture logs;
        RawClient refused(server.url());
        QVERIFY(firstAnswer(refused, hello).contains("\"code\":\"rate_limited\""));
        QVERIFY(refused.waitClosed());
        QVERIFY(anyLineContains(logs, "too many sign-ins, refusing"));
        // The neighbours are not held to the same allowance.
        RawClient neighbour(server.url(), QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(firstAnswer(neighbour, sameIdentity ? newIdentityHello : hello).contains("\"type\":\"welcome\""));
    }

    void sendsHistoryThatFollowsTheLobby()
    {
        TestServer server;
        TestClient writer(server.url());
        QVERIFY(writer.signIn().is_object());
        // Each reader is in the lobby when its message is sent and gone after the iteration; the
        // writer drains the reader's arrival before sending.
        for (const char *msgId : {"h1", "h2"}) {
            TestClient reader(server.url());
            QVERIFY(reader.signIn().is_object());
            QVERIFY(writer.drain());
            writer.send(chatSend(msgId, nullptr, "hello lobby"));
            QCOMPARE(typeName(writer.next()), "chat_ack");
        }
        TestClient late(server.url());
        QVERIFY(late.signIn().is_object());
        // The late client's history holds both messages, the last one h2.
        QCOMPARE(late.history()["messages"].size(), size_t(2));
        QCOMPARE(late.history()["messages"][1]["msg_id"], Json("h2"));
    }

    void limitsConnectionRatePerAddress()
    {
        ServerSettings settings = testSettings();
        settings.connectionsPerSecond = 0.01;
        TestServer server(settings);
        LogCapture logs;
        RawClient first(server.url());
        QVERIFY(first.waitOpen());
        RawClient second(server.url());
        QVERIFY(!second.waitOpen());
        QVERIFY(anyLineContains(logs, "too many connections, refusing 127.0.0.1"));
        RawClient neighbour(server.url(), QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(neighbour.waitOpen());
    }

    void countsIpv6NetworksAsOneAddress_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("prefix");
        QTest::addColumn<bool>("separate");
        // Under /56, 2001:db8:1:2:: and 2001:db8:1:3:: differ only after bit 56 and count as one;
        // under /64 they differ. An IPv4-mapped address equals its IPv4 form, and IPv4 addresses
        // are never grouped.
        QTest::newRow("same /64") << "2001:db8:1:2::1"
                                  << "2001:db8:1:2:ffff:0:0:9" << 64 << false;
        QTest::newRow("next /64") << "2001:db8:1:2::1"
                                  << "2001:db8:1:3::1" << 64 << true;
        QTest::newRow("same /56") << "2001:db8:1:2::1"
                                  << "2001:db8:1:3::1" << 56 << false;
        QTest::newRow("same /128 only") << "2001:db8:1:2::1"
                                        << "2001:db8:1:2::2" << 128 << true;
        QTest::newRow("IPv4 on a dual-stack socket") << "::ffff:10.0.0.1"
                                                     << "10.0.0.1" << 64 << false;
        QTest::newRow("IPv4 neighbours") << "10.0.0.1"
                                         << "10.0.0.2" << 64 << true;
    }
    void countsIpv6NetworksAsOneAddress()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, prefix);
        QFETCH(bool, separate);
        ServerSettings settings = testSettings();
        // With one connection per address, the second admission shows whether both count as the
        // same address.
        settings.maxConnectionsPerAddress = 1;
        settings.ipv6PrefixLength = prefix;
        ClientLimits limits(settings);
        QVERIFY(limits.admitConnection(QHostAddress(first)));
        QCOMPARE(limits.admitConnection(QHostAddress(second)), separate);
        if (separate)
            return;
        // Ending the first connection frees the shared slot, so the second is then admitted.
        limits.connectionEnded(QHostAddress(first));
        QVERIFY(limits.admitConnection(QHostAddress(second)));
    }

    void forgetsAllowancesOnceRefilled()
    {
        // Two tokens, refilled in a second.
        TokenBuckets buckets(2, 2);
        for (int i = 0; i < 1000; ++i)
            QVERIFY(buckets.take(QString::number(i), 2));
        QVERIFY(!buckets.take(QStringLiteral("7")));
        QCOMPARE(buckets.size(), 1000);
        // After 1.1 s every bucket is full again, so all 1000 are forgotten and only "other"
        // remains.
        QTest::qWait(1100);
        QVERIFY(buckets.take(QStringLiteral("other")));
        QCOMPARE(buckets.size(), 1);
        // Never refilled: remembered.
        TokenBuckets spent(1, 0);
        QVERIFY(spent.take(QStringLiteral("a")));
        QTest::qWait(20);
        QVERIFY(!spent.take(QStringLiteral("a")));
        QCOMPARE(spent.size(), 1);
    }
};

// Builds a main() that runs the suite without a GUI application object.
QTEST_GUILESS_MAIN(ServerAbuseTest)
#include "tst_server_abuse.moc"
