/*
 * Exercises the server's chat handling end to end, driving a fresh TestServer with TestClient
 * connections and checking the JSON frames each client receives. The tests cover refused chat_send
 * frames, lobby fan-out with acknowledgements, order under one or three I/O threads, capped and
 * size-bounded history at sign-in, reuse of one encoded history frame, and LobbyWindow matching
 * SqliteStore byte for byte. They also cover direct messages queued for offline recipients with
 * delivery receipts, and resends of a stored identifier. Most tests drain presence frames first,
 * so the next() calls that follow see only the chat frames under test.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "connection.h"
#include "lobby_window.h"
#include "server_harness.h"
#include "sqlite_store.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace halvern;
using namespace halvern::testing;

namespace {

// UTC with microseconds (three digits when they are a whole millisecond).
bool isServerTime(const Json &ts)
{
    // Accepts a date, a T, a time with either exactly three or exactly six fractional digits, and
    // a trailing Z; a stamp with four fractional digits or an offset in place of Z fails.
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})Z$)"));
    // Non-string values fail before the pattern runs. The pattern is static, so it is compiled
    // once for every call.
    return ts.is_string() && form.match(stringOf(ts)).hasMatch();
}

// Concatenates count copies of unit; a count of zero or less gives an empty string. For example,
// repeated("a", 65) builds the 65-character id that one of the refusal rows sends.
QString repeated(const QString &unit, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A family emoji: seven code points, one grapheme cluster.
const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                                         "\xE2\x80\x8D\xF0\x9F\x91\xA6");

// Holds one user's identity across connections.
Account accountOf(const TestClient &client)
{
    // Keeping the id and secret lets a test close a connection and later sign in as the same user
    // again through signIn(id, secret).
    return Account{client.id(), client.secret()};
}

} // namespace

class ServerChatTest : public QObject {
    Q_OBJECT

private slots:
    // Each row sends one chat_send and expects an error with the given code. Rows with direct set
    // address the id "NOBODY", and the others send to the lobby with a null target.
    void refusesBadChatSend_data()
    {
        QTest::addColumn<QString>("msgId");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("code");
        QTest::newRow("empty text") << "m1"
                                    << "" << false << "bad_message";
        QTest::newRow("only white space") << "m1"
                                          << " \t\n\u00a0\ufeff" << false << "bad_message";
        // fansLobbyMessagesOut accepts 4000 copies of the same cluster, so this row shows the
        // length bound sits between 4000 and 4001 clusters.
        QTest::newRow("4001 clusters") << "m1" << repeated(family, 4001) << false << "bad_message";
        QTest::newRow("empty id") << ""
                                  << "hi" << false << "bad_message";
        QTest::newRow("65-character id") << repeated("a", 65) << "hi" << false << "bad_message";
        QTest::newRow("non-ASCII id") << "m\u00e9"
                                      << "hi" << false << "bad_message";
        QTest::newRow("control in id") << "m\x01"
                                       << "hi" << false << "bad_message";
        // Passing the length 3 keeps the embedded U+0000 in the string; without a length,
        // fromUtf16 would stop at the null.
        QTest::newRow("U+0000 in lobby text") << "m1" << QString::fromUtf16(u"a\0b", 3) << false << "bad_message";
        QTest::newRow("U+0000 in direct text") << "m1" << QString::fromUtf16(u"a\0b", 3) << true << "bad_message";
        QTest::newRow("unknown recipient") << "m1"
                                           << "hi" << true << "unknown_target";
    }
    void refusesBadChatSend()
    {
        QFETCH(QString, msgId);
        QFETCH(QString, text);
        QFETCH(bool, direct);
        QFETCH(QString, code);
        TestServer server;
        TestClient a(server.url()), b(server.url());
        QVERIFY(a.signIn().is_object());
        QVERIFY(b.signIn().is_object());
        // Drains b's presence_join so that the next frame a reads is the reply to the refused
        // send.
        QVERIFY(a.drain());
        a.send(chatSend(msgId, direct ? Json("NOBODY") : Json(nullptr), text));
        const Json error = a.next();
        QCOMPARE(typeName(error), "error");
        QCOMPARE(stringOf(error["code"]), code);
        QVERIFY(!stringOf(error["detail"]).isEmpty());
        // Syncing b and then finding nothing pending proves the refused message reached no other
        // user.
        QVERIFY(b.sync());
        QCOMPARE(b.pending(), 0);
    }

    void fansLobbyMessagesOut()
    {
        LogCapture logs;
        TestServer server;
        TestClient a(server.url()), b(server.url());
        QVERIFY(a.signIn().is_object());
        QVERIFY(b.signIn().is_object());
        QCOMPARE(typeName(a.next()), "presence_join");
        // 4000 clusters is the longest text the refusal rows leave accepted, so this pass checks
        // the upper bound is inclusive.
        const QString longest = repeated(family, 4000);
        for (const QString &text : {QStringLiteral("  hello <b>all</b>  "), longest}) {
            // The id includes the text length, so the two sends get different ids and neither is
            // taken as a resend of the other.
            a.send(chatSend("lobby-1" + QString::number(text.size()), nullptr, text));
            const Json ack = a.next();
            QCOMPARE(typeName(ack), "chat_ack");
            QVERIFY(isServerTime(ack["ts"]));
            // The expected frame copies msg_id and ts from the ack, so the sender's own echo and
            // b's copy must carry the same server stamp. The text must come back unchanged, with
            // its spaces and markup intact.
            const Json chat{{"type", "chat"}, {"msg_id", ack["msg_id"]}, {"from_id", toUtf8(a.id())},
                            {"to", nullptr},  {"text", toUtf8(text)},    {"ts", ack["ts"]}};
            QCOMPARE(a.next(), chat);
            QCOMPARE(b.next(), chat);
        }
        // Each lobby message logs its sender exactly once.
        QVERIFY(logs.count("server", "chat lobby from=" + a.id()) == 2);
        // No captured log line may contain the message text.
        for (const QString &line : logs.lines())
            QVERIFY2(!line.contains("hello"), qPrintable(line));
    }

    void keepsOrderAcrossIoThreads_data()
    {
        QTest::addColumn<int>("ioThreads");
        QTest::newRow("one I/O thread") << 1;
        QTest::newRow("three I/O threads") << 3;
    }
    void keepsOrderAcrossIoThreads()
    {
        QFETCH(int, ioThreads);
        ServerSettings settings = testSettings();
        settings.ioThreads = ioThreads;
        TestServer server(settings);
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<TestClient>(server.url()));
            QVERIFY(clients.back()->signIn().is_object());
        }
        for (const std::unique_ptr<TestClient> &client : clients)
            QVERIFY(client->drain());
        TestClient &a = *clients[0], &b = *clients[1];
        // Lobby messages go out as one shared frame per thread, direct ones
        // and their proving pings one by one: every client sees its own in
        // the order sent, and every direct message is proven delivered.
        QStringList sent, lobby, direct;
        // Every third message (i = 0, 3, …, 21) goes directly to b, which makes 8 direct messages
        // and 16 lobby ones, interleaved.
        for (int i = 0; i < 24; ++i) {
            const QString msgId = QStringLiteral("m%1").arg(i);
            const bool toB = i % 3 == 0;
            a.send(chatSend(msgId, toB ? Json(toUtf8(b.id())) : Json(nullptr), msgId));
            (toB ? direct : lobby).append(msgId);
            sent.append(msgId);
        }
        QStringList acked, delivered;
        // Reads a's frames until all 24 acks and all 8 receipts have arrived, ignoring any other
        // frame type. A null frame means the wait ran out.
        while (acked.size() < 24 || delivered.size() < direct.size()) {
            const Json message = a.next();
            QVERIFY2(!message.is_null(), "acknowledgements or receipts missing");
            if (typeName(message) == "chat_ack")
                acked.append(stringOf(message["msg_id"]));
            else if (typeName(message) == "chat_delivered")
                delivered.append(stringOf(message["msg_id"]));
        }
        QCOMPARE(acked, sent);
        QCOMPARE(delivered, direct);
        for (size_t i = 1; i < clients.size(); ++i) {
            QStringList lobbySeen, directSeen;
            // Only client 1 (b) also waits for the direct messages; the other three wait only for
            // the 16 lobby ones.
            while (lobbySeen.size() < lobby.size() || (i == 1 && directSeen.size() < direct.size())) {
                const Json message = clients[i]->next();
                QVERIFY2(!message.is_null(), "chat missing");
                if (typeName(message) == "chat")
                    (message["to"].is_null() ? lobbySeen : directSeen).append(stringOf(message["msg_id"]));
            }
            QCOMPARE(lobbySeen, lobby);
            // Direct messages must reach b alone; every other client must see none.
            QCOMPARE(directSeen, i == 1 ? direct : QStringList());
        }
    }

    void sendsCappedHistoryOldestFirst()
    {
        TestServer server;
        TestClient a(server.url());
        QVERIFY(a.signIn().is_object());
        for (int i = 1; i <= 7; ++i) {
            a.send(chatSend("m" + QString::number(i), nullptr, "text " + QString::number(i)));
            QCOMPARE(typeName(a.next()), "chat_ack");
            QCOMPARE(typeName(a.next()), "chat");
        }
        // Of the seven messages sent, only the newest five are expected in history, ordered oldest
        // first.
        QStringList expected{"m3", "m4", "m5", "m6", "m7"};
        // The second pass restarts the server, so the same five entries must come back after the
        // restart.
        for (bool restarted : {false, true}) {
            if (restarted)
                server.restart();
            TestClient late(server.url());
            QVERIFY(late.signIn().is_object());
            QStringList ids;
            for (const Json &entry : late.history()["messages"]) {
                ids.append(stringOf(entry["msg_id"]));
                QCOMPARE(entry["from_id"], Json(toUtf8(a.id())));
                QVERIFY(entry["to"].is_null());
                QVERIFY(isServerTime(entry["ts"]));
            }
            QCOMPARE(ids, expected);
            // Index 4 is the last entry and therefore the newest message.
            QCOMPARE(late.history()["messages"][4]["text"], Json("text 7"));
        }
    }

    void encodesHistoryOnceUntilTheLobbyChanges()
    {
        TestServer server;
        TestClient a(server.url());
        QVERIFY(a.signIn().is_object());
        a.send(chatSend("m1", nullptr, "first"));
        QCOMPARE(typeName(a.next()), "chat_ack");
        QCOMPARE(typeName(a.next()), "chat");
        // The baseline is taken after m1, so every sign-in below should reuse one encoding of a
        // one-message history.
        const qint64 before = server.historyEncodings();
        // Sign-in churn, new and returning identities alike, reuses one frame.
        const Account returning = offlineAccount(server.url());
        for (int i = 0; i < 4; ++i) {
            TestClient fresh(server.url()), again(server.url());
            QVERIFY(fresh.signIn().is_object());
            QVERIFY(again.signIn(toUtf8(returning.id), toUtf8(returning.secret)).is_object());
            QCOMPARE(fresh.history()["messages"].size(), size_t(1));
            // Fresh and returning users must get identical history frames.
            QCOMPARE(again.history(), fresh.history());
        }
        // Eight sign-ins add exactly one encoding in total.
        QCOMPARE(server.historyEncodings(), before + 1);
        // A new lobby message makes it once more, and the late see it. (The
        // churn's last leaves may still be on their way to Alice.)
        QVERIFY(a.drain());
        a.send(chatSend("m2", nullptr, "second"));
        Json ack = a.next();
        // The churn clients' presence_leave frames can still arrive before the ack, so they are
        // skipped.
        while (typeName(ack) == QLatin1String("presence_leave"))
            ack = a.next();
        QCOMPARE(typeName(ack), "chat_ack");
        for (int i = 0; i < 3; ++i) {
            TestClient late(server.url());
            QVERIFY(late.signIn().is_object());
            QCOMPARE(late.history()["messages"].size(), size_t(2));
            QCOMPARE(late.history()["messages"][1]["text"], Json("second"));
        }
        // m2 causes exactly one new encoding, which the three late sign-ins share.
        QCOMPARE(server.historyEncodings(), before + 2);
    }

    // The history a sign-in gets from the kept window is the one the
    // database holds: the same messages within the same bounds, in order,
    // byte for byte.
    void keepsTheHistoryTheDatabaseHolds_data()
    {
        QTest::addColumn<int>("maxMessages");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("textBytes");
        QTest::newRow("all fit") << 100 << qint64(1 << 20) << 10;
        QTest::newRow("count bound") << 5 << qint64(1 << 20) << 10;
        QTest::newRow("size bound") << 100 << qint64(2500) << 300;
        QTest::newRow("nothing fits") << 100 << qint64(50) << 300;
    }
    void keepsTheHistoryTheDatabaseHolds()
    {
        QFETCH(int, maxMessages);
        QFETCH(qint64, maxBytes);
        QFETCH(int, textBytes);
        QTemporaryDir dir;
        // The store and the window are given the same message bound; the window also gets the byte
        // bound, which the store applies when asked for history.
        SqliteStore store(dir.filePath(QStringLiteral("lobby.sqlite")), maxMessages);
        LobbyWindow window(maxMessages, maxBytes);
        // Twelve entries, each holding textBytes copies of one letter, with the letter advancing
        // for each entry.
        for (int i = 0; i < 12; ++i) {
            const ChatEntry entry{QStringLiteral("m%1").arg(i), QStringLiteral("ALICE1"), std::nullopt,
                                  QString(textBytes, QLatin1Char('a' + i % 26)),
                                  QStringLiteral("2026-12-16T12:00:00Z")};
            store.addLobbyMessage(entry);
            store.commit();
            window.append(entry);
            // A repeat (the catch-up after the broker) changes nothing.
            window.append(entry);
            // The expected frame is the store's bounded history encoded as JSON and wrapped as a
            // text frame. After every append, the window's cached frame must equal it byte for
            // byte, including the "nothing fits" row.
            const QByteArray fromStore =
                textFrameOf(QByteArray::fromStdString(dumpJsonUtf8(toJson(ChatHistory{store.lobbyHistory(maxBytes)}))));
            QCOMPARE(window.frame(), fromStore);
        }
    }

    // A lobby message stored by a node that stopped before it broadcast it:
    // the sender gets no acknowledgement and sends it again; everyone gets it
    // then, not only its acknowledgement.
    void resentLobbyMessageReachesEveryone()
    {
        TestServer server;
        TestClient alice(server.url()), bob(server.url());
        QVERIFY(alice.signIn().is_object());
        QVERIFY(bob.signIn().is_object());
        QVERIFY(alice.drain());
        // The message is written straight into the store with a fixed stamp and never broadcast,
        // as if the node had stopped after storing it.
        server.store().addLobbyMessage(
            ChatEntry{"lost1", alice.id(), std::nullopt, "stored, never sent", "2026-12-16T12:00:00.000Z"});
        server.store().commit();

        alice.send(chatSend("lost1", nullptr, "stored, never sent"));
        // The ack carries the stored stamp instead of a new one, which shows the server matched
        // the existing row.
        QCOMPARE(alice.next(), (Json{{"type", "chat_ack"}, {"msg_id", "lost1"}, {"ts", "2026-12-16T12:00:00.000Z"}}));
        // Bob receives the resent message, so a resend of a stored but unbroadcast lobby message
        // is fanned out rather than only acknowledged.
        const Json chat = bob.next();
        QCOMPARE(chat["msg_id"], Json("lost1"));
        QCOMPARE(chat["text"], Json("stored, never sent"));
        QCOMPARE(chat["ts"], Json("2026-12-16T12:00:00.000Z"));
    }

    void leavesOldestHistoryOutBeyondItsSize()
    {
        ServerSettings settings = testSettings();
        // With 2500 bytes allowed and each 1000-character message taking about 1100 bytes, two
        // messages (about 2200 bytes) fit but three (about 3300 bytes) do not.
        settings.maxHistoryBytes = 2500;
        TestServer server(settings);
        TestClient a(server.url());
        QVERIFY(a.signIn().is_object());
        // About 1100 bytes each: only the newest two fit.
        for (const char *msgId : {"big1", "big2", "big3"}) {
            a.send(chatSend(msgId, nullptr, QString(1000, QLatin1Char('x'))));
            QCOMPARE(typeName(a.next()), "chat_ack");
            QCOMPARE(typeName(a.next()), "chat");
        }
        TestClient late(server.url());
        QVERIFY(late.signIn().is_object());
        const Json &messages = late.history()["messages"];
        QCOMPARE(messages.size(), size_t(2));
        QCOMPARE(messages[0]["msg_id"], Json("big2"));
        QCOMPARE(messages[1]["msg_id"], Json("big3"));
    }

    void deliversDirectMessagesOnline()
    {
        TestServer server;
        TestClient a(server.url()), b(server.url()), c(server.url());
        QVERIFY(a.signIn().is_object());
        QVERIFY(b.signIn().is_object());
        QVERIFY(c.signIn().is_object());
        // Draining both a and b ensures the following next() calls return the ack, the chat and
        // the receipt.
        QVERIFY(a.drain() && b.drain());
        a.send(chatSend("d1", toUtf8(b.id()), "psst"));
        const Json ack = a.next();
        QCOMPARE(typeName(ack), "chat_ack");
        QCOMPARE(b.next(), Json(Json{{"type", "chat"},
                                     {"msg_id", "d1"},
                                     {"from_id", toUtf8(a.id())},
                                     {"to", toUtf8(b.id())},
                                     {"text", "psst"},
                                     {"ts", ack["ts"]}}));
        // The receipt follows b's copy, and it goes only to the sender.
        QCOMPARE(a.next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "d1"}}));
        QVERIFY(c.sync());
        QCOMPARE(c.pending(), 0);
    }

    void queuesDirectMessagesForOfflineRecipients_data()
    {
        QTest::addColumn<bool>("senderOnline");
        QTest::addColumn<bool>("restart");
        QTest::newRow("sender online at delivery") << true << false;
        QTest::newRow("sender offline at delivery") << false << false;
        QTest::newRow("across a restart, sender online") << true << true;
        QTest::newRow("across a restart, sender offline") << false << true;
    }
    void queuesDirectMessagesForOfflineRecipients()
    {
        QFETCH(bool, senderOnline);
        QFETCH(bool, restart);
        TestServer server;
        Account bob;
        {
            TestClient b(server.url());
            QVERIFY(b.signIn().is_object());
            bob = accountOf(b);
        }
        auto a = std::make_unique<TestClient>(server.url());
        QVERIFY(a->signIn().is_object());
        const Account alice = accountOf(*a);
        QStringList stamps;
        for (const char *msgId : {"q1", "q2"}) {
            a->send(chatSend(msgId, toUtf8(bob.id), QStringLiteral("later ") + msgId));
            const Json ack = a->next();
            QCOMPARE(ack["msg_id"], Json(msgId));
            // The ack stamps are kept so the queued copies can be checked to carry the original
            // send times.
            stamps.append(stringOf(ack["ts"]));
        }
        // Destroying a closes Alice's connection before Bob comes back.
        if (!senderOnline)
            a.reset();
        if (restart) {
            server.restart();
            // After a restart, only an online sender reconnects; an offline one stays away until
            // after Bob's delivery.
            if (a) {
                a = std::make_unique<TestClient>(server.url());
                QVERIFY(a->signIn(toUtf8(alice.id), toUtf8(alice.secret)).is_object());
            }
        }

        TestClient b(server.url());
        QVERIFY(b.signIn(toUtf8(bob.id), toUtf8(bob.secret)).is_object());
        for (int i = 0; i < 2; ++i) {
            const QString msgId = QStringLiteral("q%1").arg(i + 1);
            // Queued messages arrive in the order sent, with their original stamps, and before
            // anything else.
            QCOMPARE(b.next(), Json(Json{{"type", "chat"},
                                         {"msg_id", toUtf8(msgId)},
                                         {"from_id", toUtf8(alice.id)},
                                         {"to", toUtf8(bob.id)},
                                         {"text", toUtf8("later " + msgId)},
                                         {"ts", toUtf8(stamps[i])}}));
        }
        QVERIFY(b.sync());
        QCOMPARE(b.pending(), 0);

        // An offline sender gets the receipts when she signs in again. An online one first sees
        // Bob's presence_join, then the receipts.
        if (!a) {
            a = std::make_unique<TestClient>(server.url());
            QVERIFY(a->signIn(toUtf8(alice.id), toUtf8(alice.secret)).is_object());
        } else {
            QCOMPARE(typeName(a->next()), "presence_join");
        }
        QCOMPARE(a->next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "q1"}}));
        QCOMPARE(a->next(), Json(Json{{"type", "chat_delivered"}, {"msg_id", "q2"}}));
        // Delivered once only.
        b.close();
        QVERIFY(b.waitClosed());
        TestClient b2(server.url());
        QVERIFY(b2.signIn(toUtf8(bob.id), toUtf8(bob.secret)).is_object());
        QVERIFY(b2.sync());
        QCOMPARE(b2.pending(), 0);
    }

    void acknowledgesResendOnce_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("restart");
        QTest::newRow("lobby") << false << false;
        QTest::newRow("direct") << true << false;
        QTest::newRow("lobby after restart") << false << true;
        QTest::newRow("direct after restart") << true << true;
    }
    void acknowledgesResendOnce()
    {
        QFETCH(bool, direct);
        QFETCH(bool, restart);
        TestServer server;
        auto a = std::make_unique<TestClient>(server.url());
        auto b = std::make_unique<TestClient>(server.url());
        QVERIFY(a->signIn().is_object());
        QVERIFY(b->signIn().is_object());
        const Account alice = accountOf(*a), bob = accountOf(*b);
        // Alice first sees Bob's presence_join, so her next frames are about the message.
        QCOMPARE(typeName(a->next()), "presence_join");
        const Json to = direct ? Json(toUtf8(bob.id)) : Json(nullptr);
        a->send(chatSend("same", to, "first"));
        const Json ack = a->next();
        QCOMPARE(typeName(ack), "chat_ack");
        // For a direct message the sender's second frame is the receipt; for a lobby message it is
        // her own copy of the chat.
        QCOMPARE(typeName(a->next()), direct ? "chat_delivered" : "chat");
        QCOMPARE(typeName(b->next()), "chat");
        if (restart) {
            a.reset();
            b.reset();
            server.restart();
            a = std::make_unique<TestClient>(server.url());
            b = std::make_unique<TestClient>(server.url());
            QVERIFY(a->signIn(toUtf8(alice.id), toUtf8(alice.secret)).is_object());
            QVERIFY(b->signIn(toUtf8(bob.id), toUtf8(bob.secret)).is_object());
            // A receipt the old connection had not yet proven comes again.
            Json next = a->next();
            if (direct && typeName(next) == "chat_delivered")
                next = a->next();
            QCOMPARE(typeName(next), "presence_join");
        }
        a->send(chatSend("same", to, "second"));
        // The resend with different text gets back the first ack unchanged, including its stamp.
        QCOMPARE(a->next(), ack);
        // Nothing else arrives for either user, so the resend was neither delivered nor stored
        // again.
        QVERIFY(a->sync());
        QVERIFY(b->sync());
        QCOMPARE(a->pending(), 0);
        QCOMPARE(b->pending(), 0);
        // Another sender may use the same identifier.
        b->send(chatSend("same", nullptr, "mine"));
        QCOMPARE(typeName(b->next()), "chat_ack");
        QCOMPARE(a->next()["from_id"], Json(toUtf8(bob.id)));
    }
};

QTEST_GUILESS_MAIN(ServerChatTest)
#include "tst_server_chat.moc"
