/*
 * Exercises the server's resource limits end to end: each test builds a TestServer from
 * testSettings() with one or two limits changed and drives it through clients. TestClient speaks
 * the JSON protocol, while RawClient works at the WebSocket frame level and keeps every frame it
 * received, so a test can stop reading, leave pings unanswered or count answers by substring. The
 * tests cover the send buffer of a client that never reads, frame and weight rate limits, the byte
 * cap on lobby text, caps on connections and on new identities, per-recipient queue and receipt
 * caps, expiry of queued entries across a restart, paging of the backlog, and owner-only
 * permissions on the database files.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "core/time.h"
#include "raw_client.h"
#include "server_harness.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Matches `part` against each received text payload as plain bytes, without parsing JSON; callers
// pass a quoted value such as "\"bad_message\"", so a longer word containing it does not count.
int countTexts(const RawClient &client, const QByteArray &part)
{
    const QList<QByteArray> texts = client.texts();
    return int(
        std::count_if(texts.cbegin(), texts.cend(), [&](const QByteArray &text) { return text.contains(part); }));
}

// Owner-only: no permission bit for group or others.
bool ownerOnly(const QString &path)
{
    // All six group and other bits; any one of them set makes the path count as shared.
    constexpr QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // A missing path is never owner-only, so each check also requires the file to exist.
    return QFileInfo::exists(path) && !(QFile::permissions(path) & others);
}

// A family emoji: seven code points, 25 bytes, one grapheme cluster.
const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                                         "\xE2\x80\x8D\xF0\x9F\x91\xA6");

// A sign-in for a known account, serialized by the caller for RawClient, which takes the hello as
// bytes.
Json hello(const QString &id, const QString &secret)
{
    return Json{{"type", "hello"}, {"id", toUtf8(id)}, {"secret", toUtf8(secret)}};
}

} // namespace

class ServerLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void cutsOffClientThatNeverReads()
    {
        ServerSettings settings = testSettings();
        // 512 KiB, the 524288 bytes named in the log line checked below.
        settings.maxSendBuffer = 512 * 1024;
        TestServer server(settings);
        RawClient deaf(server.url());
        const QByteArray welcome = deaf.signIn();
        QVERIFY(!welcome.isEmpty());
        const Json deafId = parseJson(QString::fromUtf8(welcome))["id"];
        // From here everything the server sends the deaf client piles up, first in the kernel's
        // buffers and then in the server's own send buffer.
        deaf.stopReading();
        TestClient talker(server.url());
        QVERIFY(talker.signIn().is_object());
        QVERIFY(talker.drain());

        LogCapture logs;
        // The kernel's socket buffers take a few megabytes before the server's own fills.
        const QString text = family.repeated(2000);
        // Stays null until the talker sees the deaf client leave, which ends the outer loop;
        // otherwise it stops after 400 messages of 2000 clusters of 25 bytes, 50,000 bytes each
        // and 20 MB in all, far past the kernel buffers plus 512 KiB.
        Json leave;
        for (int i = 0; i < 400 && leave.is_null(); ++i) {
            // A lobby message (no recipient) goes to every signed-in client, so each one adds to
            // the deaf client's backlog.
            talker.send(chatSend("m" + QString::number(i), nullptr, text));
            // The acknowledgement and the message, and once the deaf client is cut off, its leave.
            for (int answers = 0; answers < 2;) {
                const Json message = talker.next();
                if (typeName(message) == "presence_leave") {
                    leave = message;
                    // The leave can arrive between the two answers, so it is kept without counting
                    // as one of them.
                    continue;
                }
                QVERIFY2(typeName(message) == "chat_ack" || typeName(message) == "chat",
                         message.dump().substr(0, 200).c_str());
                ++answers;
            }
        }
        // The leave carries only the type and the id from the deaf client's welcome, compared as a
        // whole object.
        QCOMPARE(leave, Json(Json{{"type", "presence_leave"}, {"id", deafId}}));
        QVERIFY(anyLineContains(logs, "send buffer over 524288 bytes, dropping"));
        // Reset: the kernel does not keep draining the buffers towards it.
        QVERIFY(waitUntil([&] { return deaf.isClosedByKernel(); }));
        // The talker is still answered after the cut-off, so dropping one client did not stall the
        // others.
        QVERIFY(talker.sync());
    }

    void cutsOffFloodOfEmptyFrames()
    {
        ServerSettings settings = testSettings();
        // With a burst of 5 and only 2 per second, 2000 frames sent at once overrun the budget
        // long before it refills.
        settings.rateBurst = 5;
        settings.ratePerSecond = 2.0;
        TestServer server(settings);
        RawClient flooder(server.url());
        QVERIFY(flooder.waitOpen());
        // A masked empty text frame is 6 bytes, two of header and four of mask, so the flood is
        // 12,000 bytes and the answers must stay under 1,200.
        constexpr int frames = 2000;
        for (int i = 0; i < frames; ++i)
            flooder.sendText(QByteArray());
        // An empty frame is no JSON, so each admitted one is answered as a bad message.
        QVERIFY(flooder.waitClosed());
        // Five frames admitted and answered, one notice of the limit, then a close.
        QCOMPARE(countTexts(flooder, "\"bad_message\""), 5);
        QCOMPARE(countTexts(flooder, "\"rate_limited\""), 1);
        // Opcode 0x8 is the WebSocket close frame: the last thing received is the server's close.
        QCOMPARE(flooder.frames().constLast().opcode, 0x8);
        // Sums the payloads of every received frame, the close included.
        qint64 answered = 0;
        for (const RawClient::Frame &frame : flooder.frames())
            answered += frame.payload.size();
        // The flood was 6 bytes a frame; the answers a fraction of it.
        QVERIFY2(answered < frames * 6 / 10, qPrintable(QString::number(answered)));
    }

    void weighsLargeFramesAgainstRateLimit()
    {
        ServerSettings settings = testSettings();
        settings.rateBurst = 60;
        // At 0.01 per second about one unit returns every 100 seconds, so within the test the
        // burst of 60 is the whole budget.
        settings.ratePerSecond = 0.01;
        // The byte budget holds four of the largest frames at once: here
        // more than the nine sent, which a reader on its own thread takes in
        // one go, so only the frame count is tested.
        settings.maxMessageSize = 1024 * 1024;
        TestServer server(settings);
        RawClient sender(server.url());
        QVERIFY(!sender.signIn().isEmpty());
        // 200 Ki characters weigh 13 frames: four fit in a burst of 60, and
        // five dropped weigh more than 60 and end the connection.
        const QByteArray frame =
            QByteArray::fromStdString(dumpJsonUtf8(chatSend("big", nullptr, QString(200 * 1024, QLatin1Char('b')))));
        for (int i = 0; i < 9; ++i)
            sender.sendText(frame);
        QVERIFY(sender.waitClosed());
        // Each admitted frame is a lobby text of 204,800 bytes, over the lobby byte cap, so it is
        // refused as a bad message rather than relayed.
        QCOMPARE(countTexts(sender, "\"bad_message\""), 4);
        QCOMPARE(countTexts(sender, "\"rate_limited\""), 1);
        QCOMPARE(sender.frames().constLast().opcode, 0x8);
    }

    void capsLobbyTextInBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        // 4000 clusters of 25 bytes are 100,000 bytes of UTF-8, and are accepted.
        QTest::newRow("4000 emoji clusters") << family.repeated(4000) << true;
        // 200,002 bytes, refused although all but two are spaces: trailing spaces count towards
        // the cap.
        QTest::newRow("trailing spaces") << QStringLiteral("hi") + QString(200'000, QLatin1Char(' ')) << false;
        // Each cluster is an "a" and 31 combining marks of 2 bytes, 63 bytes; 4000 of them, as
        // many clusters as the emoji row, make 252,000 bytes and are refused, so the cap counts
        // bytes, not clusters.
        QTest::newRow("combining marks") << QString(QStringLiteral("a") + QString(31, QChar(0x0301))).repeated(4000)
                                         << false;
    }
    void capsLobbyTextInBytes()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        TestServer server;
        TestClient a(server.url());
        QVERIFY(a.signIn().is_object());
        a.send(chatSend("m1", nullptr, text));
        const Json answer = a.next();
        QCOMPARE(typeName(answer), accepted ? "chat_ack" : "error");
        if (!accepted)
            QCOMPARE(answer["code"], Json("bad_message"));
        // A client signing in afterwards finds one lobby message in history only if the text was
        // accepted, so a refused text is never stored.
        TestClient late(server.url());
        QVERIFY(late.signIn().is_object());
        QCOMPARE(late.history()["messages"].size(), size_t(accepted ? 1 : 0));
    }

    void limitsConnections_data()
    {
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<int>("inAll");
        QTest::addColumn<QString>("thirdFrom");
        QTest::addColumn<bool>("thirdAdmitted");
        QTest::newRow("per address") << 2 << 100 << "127.0.0.1" << false;
        QTest::newRow("another address") << 2 << 100 << "127.0.0.2" << true;
        QTest::newRow("in all") << 100 << 2 << "127.0.0.2" << false;
    }
    void limitsConnections()
    {
        QFETCH(int, perAddress);
        QFETCH(int, inAll);
        QFETCH(QString, thirdFrom);
        QFETCH(bool, thirdAdmitted);
        ServerSettings settings = testSettings();
        settings.maxConnectionsPerAddress = perAddress;
        settings.maxConnections = inAll;
        TestServer server(settings);
        // Held by pointer so it can be closed mid-test by reset while second stays connected.
        auto first = std::make_unique<TestClient>(server.url());
        TestClient second(server.url());
        QVERIFY(first->signIn().is_object());
        QVERIFY(second.signIn().is_object());
        {
            // Scoped so the third connection, if admitted, is gone before later connects and holds
            // no slot.
            RawClient third(server.url(), QHostAddress(thirdFrom));
            QCOMPARE(third.waitOpen(), thirdAdmitted);
        }
        // A connection that ends makes room again.
        first.reset();
        // Gives the server time to see the first client's close and free its slot.
        QTest::qWait(100);
        RawClient later(server.url(), QHostAddress(thirdFrom));
        QVERIFY(later.waitOpen());
        // Second kept working through the refusals.
        QVERIFY(second.sync());
    }

    void limitsNewIdentitiesPerAddress()
    {
        ServerSettings settings = testSettings();
        settings.identityBurst = 2;
        // Two new identities per address and no refill, so a and b use up the allowance.
        settings.identitiesPerMinute = 0;
        TestServer server(settings);
        TestClient a(server.url()), b(server.url());
        QVERIFY(a.signIn().is_object());
        QVERIFY(b.signIn().is_object());
        TestClient c(server.url());
        // A hello with null id and secret asks for a new identity, the third from this address.
        c.send(Json{{"type", "hello"}, {"id", nullptr}, {"secret", nullptr}});
        QCOMPARE(c.next()["code"], Json("rate_limited"));
        QVERIFY(c.waitClosed());
        // Known identities still sign in; another address still gets new ones.
        b.close();
        QVERIFY(b.waitClosed());
        // Signing in with b's id and secret is no new identity, so it passes with the allowance
        // spent.
        TestClient again(server.url());
        QCOMPARE(stringOf(again.signIn(toUtf8(b.id()), toUtf8(b.secret()))["id"]), b.id());
        RawClient elsewhere(server.url(), QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(elsewhere.signIn().contains("\"secret\":\""));
    }

    void capsQueuePerRecipient_data()
    {
        QTest::addColumn<int>("maxMessages");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("queued");
        // At most 2 messages queued, so "three" is refused.
        QTest::newRow("count") << 2 << qint64(1000) << QStringList{"one", "two", "three"} << 2;
        // At most 10 bytes: "12345" takes 5 and "123456" would make 11, so only the first is
        // queued.
        QTest::newRow("bytes") << 100 << qint64(10) << QStringList{"12345", "123456"} << 1;
    }
    void capsQueuePerRecipient()
    {
        QFETCH(int, maxMessages);
        QFETCH(qint64, maxBytes);
        QFETCH(QStringList, texts);
        QFETCH(int, queued);
        ServerSettings settings = testSettings();
        settings.maxQueuedMessages = maxMessages;
        settings.maxQueuedBytes = maxBytes;
        TestServer server(settings);
        // Bob's credentials while Bob is not connected, so Alice's direct messages to him are
        // queued.
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        TestClient alice(server.url());
        QVERIFY(alice.signIn().is_object());
        for (int i = 0; i < texts.size(); ++i) {
            alice.send(chatSend("q" + QString::number(i), toUtf8(bobId), texts[i]));
            const Json answer = alice.next();
            // The first `queued` messages are acknowledged; every later one is refused with a
            // non-empty detail.
            if (i < queued) {
                QCOMPARE(typeName(answer), "chat_ack");
            } else {
                QCOMPARE(answer["code"], Json("queue_full"));
                QVERIFY(!stringOf(answer["detail"]).isEmpty());
            }
        }
        TestClient bob(server.url());
        // On signing in Bob receives the queued texts in the order they were sent.
        QVERIFY(bob.signIn(toUtf8(bobId), toUtf8(bobSecret)).is_object());
        for (int i = 0; i < queued; ++i)
            QCOMPARE(bob.next()["text"], Json(toUtf8(texts[i])));
        // Alice first sees Bob join, then one delivery receipt per queued message.
        QCOMPARE(typeName(alice.next()), "presence_join");
        for (int i = 0; i < queued; ++i)
            QCOMPARE(typeName(alice.next()), "chat_delivered");
        // A refused message was never recorded: sent again, it goes through.
        alice.send(chatSend("q" + QString::number(queued), toUtf8(bobId), texts[queued]));
        // Bob is online now, so the message is relayed to him at once.
        QCOMPARE(typeName(alice.next()), "chat_ack");
        QCOMPARE(bob.next()["text"], Json(toUtf8(texts[queued])));
    }

    void expiresQueueAndForgetsSentIdentifiers()
    {
        ServerSettings settings = testSettings();
        settings.keepDays = 30;
        TestServer server(settings);
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        auto alice = std::make_unique<TestClient>(server.url());
        QVERIFY(alice->signIn().is_object());
        const QString aliceId = alice->id(), aliceSecret = alice->secret();
        // A day in microseconds, the unit of microsSinceEpoch; `old` lies 31 days back, one day
        // past keepDays.
        constexpr qint64 day = 86'400'000'000;
        const QString old = formatIso8601(UtcTime{UtcTime::now().microsSinceEpoch - 31 * day});
        // Written straight into the store, so the message can carry a past timestamp; success
        // yields a qint64 in the variant.
        QVERIFY(std::holds_alternative<qint64>(server.store().addDirectMessage(
            ChatEntry{"old", aliceId, bobId, "from last month", old}, QueueLimits{10, 1024, 10})));
        // A delivery receipt for Alice just as old, so expiry of receipts is checked too.
        server.store().queueReceipt(aliceId, "long-delivered", old, settings.maxQueuedReceipts);
        alice->send(chatSend("new", toUtf8(bobId), "from today"));
        QCOMPARE(typeName(alice->next()), "chat_ack");
        alice.reset();
        // After a restart over the same store, only entries younger than keepDays are expected
        // back.
        server.restart();

        TestClient bob(server.url());
        QVERIFY(bob.signIn(toUtf8(bobId), toUtf8(bobSecret)).is_object());
        QCOMPARE(bob.next()["msg_id"], Json("new"));
        QVERIFY(bob.sync());
        // Nothing else is pending: the 31-day-old message was not delivered.
        QCOMPARE(bob.pending(), 0);
        // The old identifier is forgotten: sent again, it is a new message.
        TestClient again(server.url());
        QVERIFY(again.signIn(toUtf8(aliceId), toUtf8(aliceSecret)).is_object());
        // Only the receipt for "new" arrives; the old receipt is gone.
        QCOMPARE(again.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "new"}}));
        again.send(chatSend("old", toUtf8(bobId), "from last month"));
        const Json ack = again.next();
        QCOMPARE(typeName(ack), "chat_ack");
        // Compared as ISO-8601 strings, the acknowledgement's timestamp sorts after the 31-day-old
        // one, so "old" was stored anew.
        QVERIFY(stringOf(ack["ts"]) > old);
        // Bob first sees Alice's new connection join, then the message.
        QCOMPARE(typeName(bob.next()), "presence_join");
        QCOMPARE(bob.next()["msg_id"], Json("old"));
    }

    void capsReceiptsPerSender()
    {
        ServerSettings settings = testSettings();
        // At most two receipts are kept for Alice while she is away.
        settings.maxQueuedReceipts = 2;
        TestServer server(settings);
        // The watcher is online only to see Alice leave.
        TestClient watcher(server.url());
        QVERIFY(watcher.signIn().is_object());
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        QString aliceId, aliceSecret;
        {
            TestClient alice(server.url());
            QVERIFY(alice.signIn().is_object());
            aliceId = alice.id();
            aliceSecret = alice.secret();
            for (const char *msgId : {"r1", "r2", "r3"}) {
                alice.send(chatSend(msgId, toUtf8(bobId), "while you were away"));
                QCOMPARE(typeName(alice.next()), "chat_ack");
            }
        }
        // Reads until Alice's leave or a null; Alice must be known gone before Bob reads, or his
        // receipts would reach her live instead of being queued.
        Json message;
        do
            message = watcher.next();
        while (!message.is_null() && message != Json{{"type", "presence_leave"}, {"id", toUtf8(aliceId)}});
        QVERIFY2(!message.is_null(), "Alice's leaving was not announced");

        TestClient bob(server.url());
        QVERIFY(bob.signIn(toUtf8(bobId), toUtf8(bobSecret)).is_object());
        // All three messages arrive; the receipt cap does not limit messages.
        for (const char *msgId : {"r1", "r2", "r3"})
            QCOMPARE(bob.next()["msg_id"], Json(msgId));
        // The first answer follows the proving ping, so the second frame
        // follows its pong: Alice's receipts are queued by then.
        QVERIFY(bob.sync());
        QVERIFY(bob.sync());

        TestClient alice(server.url());
        QVERIFY(alice.signIn(toUtf8(aliceId), toUtf8(aliceSecret)).is_object());
        // Of three receipts only the two newest are kept; the oldest, r1, was dropped.
        QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "r2"}}));
        QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "r3"}}));
        QVERIFY(alice.sync());
        QCOMPARE(alice.pending(), 0);
    }

    void sendsBacklogInPages()
    {
        ServerSettings settings = testSettings();
        // Two queued messages per page.
        settings.backlogPage = 2;
        TestServer server(settings);
        const auto [bobId, bobSecret] = offlineAccount(server.url());
        QVERIFY(!bobId.isEmpty());
        TestClient alice(server.url());
        QVERIFY(alice.signIn().is_object());
        QStringList sent;
        for (int i = 1; i <= 5; ++i) {
            sent.append("q" + QString::number(i));
            alice.send(chatSend(sent.constLast(), toUtf8(bobId), "waiting"));
            QCOMPARE(typeName(alice.next()), "chat_ack");
        }
        // A RawClient, so Bob leaves the server's pings unanswered until told otherwise.
        RawClient bob(server.url());
        QVERIFY(!bob.signIn(QByteArray::fromStdString(dumpJsonUtf8(hello(bobId, bobSecret)))).isEmpty());
        // The next page waits until the first has arrived; a live message waits behind them.
        QTest::qWait(300);
        // Only the first page of two has arrived while Bob's pings go unanswered.
        QCOMPARE(countTexts(bob, "\"type\":\"chat\""), 2);
        QCOMPARE(typeName(alice.next()), "presence_join");
        sent.append("live");
        alice.send(chatSend("live", toUtf8(bobId), "now"));
        QCOMPARE(typeName(alice.next()), "chat_ack");
        // Answering pings lets the server send the rest of the backlog.
        bob.answerPings();
        // Five queued and one live: six chat frames in all.
        QVERIFY(waitUntil([&] { return countTexts(bob, "\"type\":\"chat\"") == 6; }));
        QStringList received;
        for (const QByteArray &text : bob.texts()) {
            const Json message = parseJson(QString::fromUtf8(text));
            if (typeName(message) == "chat")
                received.append(stringOf(message["msg_id"]));
        }
        // The live message arrives after all five queued ones, everything in send order.
        QCOMPARE(received, sent);
        for (const QString &msgId : sent)
            QCOMPARE(alice.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", toUtf8(msgId)}}));
    }

    void keepsDatabaseOwnerOnly_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("sharedFolder");
        QTest::newRow("created") << false << false;
        QTest::newRow("tightened at start") << true << false;
        QTest::newRow("in a shared folder") << false << true;
    }
    void keepsDatabaseOwnerOnly()
    {
        QFETCH(bool, existing);
        QFETCH(bool, sharedFolder);
        QTemporaryDir base;
        const QString folder = base.filePath(QStringLiteral("state/halvern"));
        const QString path = folder + QStringLiteral("/server.sqlite");
        // With the umask cleared, the modes set below and those the server requests apply
        // unchanged, so any tightening seen is the server's; the old mask is restored once the
        // server runs.
        const mode_t mask = ::umask(0);
        if (existing || sharedFolder) {
            QVERIFY(QDir().mkpath(folder));
            // 01777 is world-writable with the sticky bit, a shared folder; 0755 lets group and
            // others read.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), sharedFolder ? 01777 : 0755) == 0);
        }
        if (existing) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A database readable by everyone, which the server must tighten when it starts.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
        ServerSettings settings = testSettings();
        settings.dbPath = path;
        {
            TestServer server(settings);
            ::umask(mask);
            TestClient client(server.url());
            // After a sign-in both the database and its SQLite write-ahead log file must exist and
            // be owner-only.
            QVERIFY(client.signIn().is_object());
            for (const QString &file : {path, path + "-wal"})
                QVERIFY2(ownerOnly(file), qPrintable(file));
        }
        // A folder the server created or found at 0755 ends owner-only; a shared folder is left as
        // it was.
        QCOMPARE(ownerOnly(folder), !sharedFolder);
        // When the server made the whole path, the parent folder it created is owner-only too.
        if (!existing && !sharedFolder)
            QVERIFY(ownerOnly(QFileInfo(folder).absolutePath()));
    }
};

QTEST_GUILESS_MAIN(ServerLimitsTest)
#include "tst_server_limits.moc"
