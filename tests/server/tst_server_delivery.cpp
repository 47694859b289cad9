/*
 * Tests when the server counts a chat message as delivered: only once a WebSocket ping sent behind
 * it is answered. They also check that sessions are dropped when pings go unanswered, that
 * receipts are held until the sender's client proves it has them, and that acknowledged messages
 * survive a killed process. Most tests run an in-process TestServer with short timeouts and talk
 * to it through TestClient and RawClient, which sees raw frames and answers pings only after
 * answerPings(). The last test runs the server binary on an SQLite file so that it can kill and
 * restart it. Each test builds its own server and clients.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "raw_client.h"
#include "server_process.h"
#include "server_harness.h"

#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Parses the raw welcome frame returned by RawClient::signIn into the account's id and secret;
// callers check that the id is not empty before relying on it.
Account accountOf(const QByteArray &welcome)
{
    const Json json = parseJson(QString::fromUtf8(welcome));
    return Account{stringOf(json["id"]), stringOf(json["secret"])};
}

// The program, with limits out of the way of a burst from one client.
std::unique_ptr<ServerProcess> serverProcess(const QString &dbPath)
{
    // Limits sit far above the 2000-message burst below, so no message is refused or dropped for a
    // limit and any missing message is due to the kill alone.
    return std::make_unique<ServerProcess>(QStringLiteral(HALVERN_SERVER_BINARY),
                                           QStringList{"--db", dbPath, "--history", "100000", "--history-kib", "65536",
                                                       "--send-buffer-kib", "65536", "--rate", "100000", "--burst",
                                                       "100000"});
}

bool started(ServerProcess &server)
{
    server.start();
    // Stops waiting as soon as the process exits without listening, instead of using up all 30 s;
    // the trailing isRunning() turns that case into false.
    return waitUntil([&] { return !server.url().isEmpty() || !server.isRunning(); }, 30000) && server.isRunning();
}

} // namespace

class ServerDeliveryTest : public QObject {
    Q_OBJECT

private slots:
    // Bob's client stops reading, so the ping behind the message never gets a pong. After the 500
    // ms delivery timeout he is dropped, the message stays queued, and Alice hears chat_delivered
    // only once a later session of Bob's has it.
    void countsDeliveredOnlyOnceItArrived()
    {
        ServerSettings settings = testSettings();
        settings.deliveryTimeout = std::chrono::milliseconds(500);
        TestServer server(settings);
        LogCapture logs;
        RawClient silent(server.url());
        const Account bob = accountOf(silent.signIn());
        QVERIFY(!bob.id.isEmpty());
        TestClient alice(server.url());
        QVERIFY(alice.signIn().is_object());
        // Bob's connection dies without a word: nothing he is sent arrives.
        silent.stopReading();

        alice.send(chatSend("d1", toUtf8(bob.id), "are you there?"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(alice.next(2000), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(bob.id)}}));
        // Exactly one drop line: the session is dropped once, not once per pending message.
        QCOMPARE(logs.messages("server").filter("no pong after a delivery, dropping ").size(), 1);
        QVERIFY(alice.sync());
        QCOMPARE(alice.pending(), 0);

        TestClient back(server.url());
        QVERIFY(back.signIn(toUtf8(bob.id), toUtf8(bob.secret)).is_object());
        const Json chat = back.next();
        QCOMPARE(chat["msg_id"], Json("d1"));
        QCOMPARE(chat["text"], Json("are you there?"));
        QCOMPARE(typeName(alice.next()), "presence_join");
        QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        // Proven once, sent once.
        back.close();
        QVERIFY(back.waitClosed());
        // A third session receives nothing, because the second one proved d1 arrived and it left
        // Bob's queue.
        TestClient again(server.url());
        QVERIFY(again.signIn(toUtf8(bob.id), toUtf8(bob.secret)).is_object());
        QVERIFY(again.sync());
        QCOMPARE(again.pending(), 0);
        QVERIFY(alice.sync());
        // Alice sees only the second session leave and the third join, with no second
        // chat_delivered.
        QCOMPARE(typeName(alice.next(200)), "presence_leave");
        QCOMPARE(typeName(alice.next(200)), "presence_join");
        QCOMPARE(alice.pending(), 0);
    }

    void provingPingFollowsTheMessage()
    {
        TestServer server(testSettings());
        RawClient bob(server.url());
        const Account account = accountOf(bob.signIn());
        QVERIFY(!account.id.isEmpty());
        bob.answerPings();
        TestClient alice(server.url());
        QVERIFY(alice.signIn().is_object());
        // Frames from before the message, such as the sign-in exchange, are skipped below by
        // taking only those after this count.
        const qsizetype before = bob.frames().size();

        alice.send(chatSend("d1", toUtf8(account.id), "in order"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        // The ping that proved it must not have overtaken it on the wire.
        const QList<RawClient::Frame> frames = bob.frames().mid(before);
        // Opcode 0x9 is a WebSocket ping and 0x1 a text frame. The chat must come before the ping,
        // or its pong would prove nothing about the message.
        const auto ping = std::find_if(frames.cbegin(), frames.cend(),
                                       [](const RawClient::Frame &frame) { return frame.opcode == 0x9; });
        const auto chat = std::find_if(frames.cbegin(), frames.cend(), [](const RawClient::Frame &frame) {
            return frame.opcode == 0x1 && frame.payload.contains("in order");
        });
        QVERIFY(ping != frames.cend());
        QVERIFY(chat != frames.cend());
        QVERIFY(chat < ping);
    }

    void dropsSessionAfterTwoUnansweredPings()
    {
        ServerSettings settings = testSettings();
        // With pings every 100 ms, a client that never answers is dropped after the second
        // unanswered ping. The watcher hears the leave well within 2 s, and the mute client counts
        // exactly two pings.
        settings.pingInterval = std::chrono::milliseconds(100);
        TestServer server(settings);
        TestClient watcher(server.url());
        QVERIFY(watcher.signIn().is_object());
        RawClient mute(server.url());
        const Account account = accountOf(mute.signIn());
        QCOMPARE(typeName(watcher.next()), "presence_join");
        QCOMPARE(watcher.next(2000), Json(Json{{"type", "presence_leave"}, {"id", toUtf8(account.id)}}));
        QVERIFY(mute.waitClosed());
        const auto pings = std::count_if(mute.frames().cbegin(), mute.frames().cend(),
                                         [](const RawClient::Frame &frame) { return frame.opcode == 0x9; });
        QCOMPARE(pings, 2);
        // QWebSocket answers pings: the watcher stays.
        QVERIFY(watcher.isConnected());
    }

    void keepsReceiptUntilSenderHasIt()
    {
        ServerSettings settings = testSettings();
        // Alice's RawClient reads chat_delivered but never answers the ping behind it, so the
        // server keeps the receipt after dropping her and sends it to her next session.
        settings.deliveryTimeout = std::chrono::milliseconds(300);
        TestServer server(settings);
        // Alice reads, but her pings go unanswered: nothing proves what she got.
        RawClient alice(server.url());
        const Account account = accountOf(alice.signIn());
        QVERIFY(!account.id.isEmpty());
        TestClient bob(server.url());
        QVERIFY(bob.signIn().is_object());
        alice.sendText(QByteArray::fromStdString(dumpJsonUtf8(chatSend("d1", toUtf8(bob.id()), "hi Bob"))));
        QCOMPARE(bob.next()["msg_id"], Json("d1"));
        QVERIFY(alice.waitForText(R"("type":"chat_delivered")"));
        QVERIFY(alice.waitClosed());

        TestClient back(server.url());
        QVERIFY(back.signIn(toUtf8(account.id), toUtf8(account.secret)).is_object());
        QCOMPARE(back.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        // The first answer follows the proving ping, the second its pong.
        QVERIFY(back.sync());
        QVERIFY(back.sync());
        back.close();
        QVERIFY(back.waitClosed());
        // A later session gets nothing, because the pong answered during back's second sync proved
        // the receipt arrived.
        TestClient again(server.url());
        QVERIFY(again.signIn(toUtf8(account.id), toUtf8(account.secret)).is_object());
        QVERIFY(again.sync());
        QCOMPARE(again.pending(), 0);
    }

    void keepsAcknowledgedMessagesAcrossKill()
    {
        // The SQLite file lives in this directory for the whole test, so the restarted process
        // opens the same data that the killed one wrote.
        QTemporaryDir dir;
        const std::unique_ptr<ServerProcess> server = serverProcess(dir.filePath(QStringLiteral("server.sqlite")));
        QVERIFY(started(*server));
        QUrl url = server->url();
        Account alice, bob, carol;
        {
            TestClient b(url), c(url);
            QVERIFY(b.signIn().is_object());
            QVERIFY(c.signIn().is_object());
            bob = {b.id(), b.secret()};
            carol = {c.id(), c.secret()};
        }
        TestClient sender(url);
        QVERIFY(sender.signIn().is_object());
        alice = {sender.id(), sender.secret()};

        // A burst of lobby messages and of direct messages to offline Bob,
        // written a few at a time; the server dies while it works through them.
        constexpr int burst = 2000;
        int sent = 0;
        QTimer writer;
        QObject::connect(&writer, &QTimer::timeout, [&] {
            for (const int end = std::min(burst, sent + 20); sent < end; ++sent) {
                // Every fourth id (3, 7, 11, …) goes to offline Bob and the rest to the lobby;
                // take() sorts acknowledgements by the same rule.
                const bool direct = sent % 4 == 3;
                sender.send(chatSend(QString::number(sent), direct ? Json(toUtf8(bob.id)) : Json(nullptr), "burst"));
            }
        });
        // Twenty messages every 2 ms: sending all 2000 takes at least 100 ticks, so the server
        // receives them in many small batches.
        writer.start(2);
        QSet<QString> lobbyAcked, directAcked;
        const auto take = [&](const Json &message) {
            if (typeName(message) != "chat_ack")
                return;
            const QString msgId = stringOf(message["msg_id"]);
            (msgId.toInt() % 4 == 3 ? directAcked : lobbyAcked).insert(msgId);
        };
        // Killed once it has stored a quarter of them and some direct ones are
        // acknowledged (acknowledgements go out in batches, after the frames
        // read at once).
        QVERIFY(waitUntil(
            [&] {
                // next(0) only drains what has already arrived, so the condition is re-checked
                // without blocking.
                for (Json message = sender.next(0); !message.is_null(); message = sender.next(0))
                    take(message);
                // Each "server: chat " output line counts as one stored message, so the kill waits
                // for at least 500 of 2000.
                return !directAcked.isEmpty() && server->output().count(QStringLiteral("server: chat ")) >= burst / 4;
            },
            60000));
        server->kill();
        writer.stop();
        QVERIFY(sender.waitClosed());
        for (Json message = sender.next(0); !message.is_null(); message = sender.next(0))
            take(message);
        // If every message was acknowledged, the kill came too late to test losing work in the
        // middle.
        QVERIFY2(lobbyAcked.size() + directAcked.size() < burst, "the server finished before it was killed");
        QVERIFY(!directAcked.isEmpty());

        QVERIFY(started(*server));
        url = server->url();
        // Bob signs in last, so that his backlog is read there.
        for (const Account &account : {alice, carol}) {
            TestClient client(url);
            const Json welcome = client.signIn(toUtf8(account.id), toUtf8(account.secret));
            QCOMPARE(stringOf(welcome["id"]), account.id);
            // A known account signing in again gets no new secret, showing the accounts survived
            // the kill.
            QVERIFY(welcome["secret"].is_null());
        }
        TestClient reader(url);
        QVERIFY(reader.signIn(toUtf8(carol.id), toUtf8(carol.secret)).is_object());
        QSet<QString> history;
        for (const Json &entry : reader.history()["messages"])
            history.insert(stringOf(entry["msg_id"]));
        // Every lobby message acknowledged before the kill must be in history; unacknowledged ones
        // may or may not be.
        QVERIFY(history.contains(lobbyAcked));

        TestClient recipient(url);
        const Json welcome = recipient.signIn(toUtf8(bob.id), toUtf8(bob.secret));
        QCOMPARE(stringOf(welcome["id"]), bob.id);
        QVERIFY(welcome["secret"].is_null());
        QSet<QString> received;
        // Pages follow one another as each one arrives.
        for (Json message = recipient.next(); !message.is_null(); message = recipient.next(5000)) {
            QCOMPARE(typeName(message), "chat");
            received.insert(stringOf(message["msg_id"]));
        }
        // Every acknowledged direct message must arrive; extra ones that were stored but never
        // acknowledged are allowed.
        QVERIFY2(received.contains(directAcked), qPrintable(QStringLiteral("%1 of %2 acknowledged received")
                                                                .arg((received & directAcked).size())
                                                                .arg(directAcked.size())));
    }
};

QTEST_GUILESS_MAIN(ServerDeliveryTest)
#include "tst_server_delivery.moc"
