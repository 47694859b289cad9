#include "app_state_harness.h"
#include "common/log_capture.h"

#include <QPromise>

using namespace halvern;
using testing::Harness;
using testing::LogCapture;
using testing::waitUntil;

namespace {
const QString channel = QStringLiteral("app.state");
const QString storeChannel = QStringLiteral("chat.store");
} // namespace

// Chats, unread accounting, history files and the contact list.
class AppStateChatTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { testing::drainEvents(); }

    void sendRefusals_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("connectedWithP");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("logLine");
        const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
        QTest::newRow("blank") << true << false << ""
                               << " \t " << false << "";
        QTest::newRow("not signed in") << false << false << ""
                                       << "hi" << false << "chat send refused reason=not-connected";
        QTest::newRow("not signed in before too long")
            << false << false << "P" << thumb.repeated(4001) << false << "chat send refused reason=not-connected";
        QTest::newRow("call with other peer") << true << true << "Q"
                                              << "hi" << false << "chat send refused reason=call-in-progress";
        QTest::newRow("call in progress before too long")
            << true << true << "Q" << thumb.repeated(4001) << false << "chat send refused reason=call-in-progress";
        QTest::newRow("call peer") << true << true << "P"
                                   << "hi" << true << "";
        QTest::newRow("lobby during call") << true << true << ""
                                           << "hi" << true << "";
        QTest::newRow("4001 clusters") << true << false << "" << thumb.repeated(4001) << false
                                       << "chat send refused reason=too-long length=4001";
        QTest::newRow("4000 clusters") << true << false << "P" << thumb.repeated(4000) << true << "";
        QTest::newRow("trimmed") << true << false << "P" << QString::fromUtf8("\xEF\xBB\xBF  hi there \n") << true
                                 << "";
    }

    void sendRefusals()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, connectedWithP);
        QFETCH(QString, to);
        QFETCH(QString, text);
        QFETCH(bool, sent);
        QFETCH(QString, logLine);
        Harness h;
        if (signedIn)
            h.signIn();
        if (connectedWithP) {
            h.state.placeCall("P");
            h.deliver(R"({"type":"accepted","from_id":"P"})");
        }
        LogCapture logs;
        const qsizetype framesBefore = h.channel ? h.channel->sent.size() : 0;
        const bool result = to.isEmpty() ? h.state.sendLobbyMessage(text) : h.state.sendDirectMessage(to, text);
        QCOMPARE(result, sent);
        QCOMPARE(logs.messages(channel), logLine.isEmpty() ? QStringList{} : QStringList{logLine});
        if (!sent)
            return;
        const QList<ChatMessage> stored = to.isEmpty() ? h.state.lobbyMessages() : h.state.conversation(to);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].text(), text.trimmed().remove(QChar(0xFEFF)));
        QCOMPARE(stored[0].status(), ChatStatus::pending);
        const QStringList frames = h.channel->sent.mid(framesBefore);
        QVERIFY(!frames.isEmpty());
        QVERIFY(frames.first().contains("\"text\":\"" + stored[0].text() + "\""));
        QVERIFY(frames.first().contains("\"msg_id\":\"" + stored[0].msgId() + "\""));
    }

    void unreadAndVisibility_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("callChat");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<int>("peerUnread");
        QTest::addColumn<int>("lobbyUnread");
        QTest::newRow("open conversation") << true << "P" << false << "P" << true << 0 << 0;
        QTest::newRow("open but unfocused") << false << "P" << false << "P" << true << 1 << 0;
        QTest::newRow("other conversation") << true << "Q" << false << "P" << true << 1 << 0;
        QTest::newRow("call chat open") << true << "" << true << "P" << true << 0 << 0;
        QTest::newRow("call chat closed") << true << "" << false << "P" << true << 1 << 0;
        QTest::newRow("lobby visible") << true << "" << false << "X" << false << 0 << 0;
        QTest::newRow("lobby hidden") << true << "P" << false << "X" << false << 0 << 1;
        QTest::newRow("lobby unfocused") << false << "" << false << "X" << false << 0 << 1;
        QTest::newRow("own lobby message") << false << "" << false << "ME" << false << 0 << 0;
    }

    void unreadAndVisibility()
    {
        QFETCH(bool, focused);
        QFETCH(QString, selected);
        QFETCH(bool, callChat);
        QFETCH(QString, from);
        QFETCH(bool, direct);
        QFETCH(int, peerUnread);
        QFETCH(int, lobbyUnread);
        Harness h;
        h.signIn();
        if (!selected.isEmpty())
            testing::await(h.state.selectConversation(selected));
        if (callChat) {
            h.state.placeCall("P");
            h.deliver(R"({"type":"accepted","from_id":"P"})");
            h.state.toggleCallChat();
            QVERIFY(waitUntil([&] { return h.state.callChatOpen(); }));
            QTest::qWait(50);
        }
        h.state.setWindowFocused(focused);
        h.chat("m1", from, direct ? "ME" : "");
        QCOMPARE(h.state.unreadCount(from), peerUnread);
        QCOMPARE(h.state.lobbyUnread(), lobbyUnread);
        const bool grew = peerUnread + lobbyUnread > 0;
        QCOMPARE(h.sound.calls.count("play Sound.message"), grew ? 1 : 0);
        QCOMPARE(h.badge.calls.count("attention"), grew ? 1 : 0);
        QCOMPARE(h.badge.calls.last(), "setUnread " + QString::number(peerUnread + lobbyUnread));
        const QString file = direct ? "history-" + from + ".json" : "history-lobby.json";
        QVERIFY(waitUntil([&] { return h.file(file).contains("\"m1\""); }));
    }

    void soundIsCoalescedWithinOneSecond()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        h.state.setWindowFocused(false);
        h.chat("m1", "P", "ME");
        h.chat("m2", "Q", "ME");
        QCOMPARE(h.sound.calls, QStringList{"play Sound.message"});
        QCOMPARE(h.badge.calls.count("attention"), 1);
        QCOMPARE(logs.count(channel, "message sound coalesced"), 1);
        QTest::qWait(1050);
        h.chat("m3", "P", "ME");
        QCOMPARE(h.sound.calls.size(), 2);
        QCOMPARE(h.badge.calls.count("attention"), 2);
        QCOMPARE(h.state.totalUnread(), 3);
    }

    void lobbyCounterAndFocus()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        testing::await(h.state.selectConversation(QString("P")));
        h.state.setWindowFocused(false);
        h.chat("m1", "X", "");
        h.chat("m1", "X", ""); // a repeat adds nothing
        h.chat("m2", "P", "ME");
        QCOMPARE(h.state.lobbyUnread(), 1);
        QCOMPARE(h.state.unreadCount("P"), 1);
        // Regaining focus reads what is on screen.
        const int before = h.notifications;
        h.state.setWindowFocused(true);
        h.state.setWindowFocused(true);
        QCOMPARE(h.notifications, before + 1);
        QCOMPARE(logs.count(channel, "window focus focused=true"), 1);
        QCOMPARE(h.state.unreadCount("P"), 0);
        QCOMPARE(h.state.lobbyUnread(), 1);
        h.state.setWindowFocused(false);
        testing::await(h.state.selectConversation(std::nullopt));
        QCOMPARE(h.state.lobbyUnread(), 0);
    }

    void historyMergeCounts()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        testing::await(h.state.selectConversation(QString("P")));
        h.chat("known", "X", "");
        QCOMPARE(h.state.lobbyUnread(), 1);
        h.deliver(R"({"type":"chat_history","messages":[)"
                  R"({"msg_id":"known","from_id":"X","to":null,"text":"a","ts":"2026-01-01T10:00:00Z"},)"
                  R"({"msg_id":"mine","from_id":"ME","to":null,"text":"b","ts":"2026-01-01T10:00:01Z"},)"
                  R"({"msg_id":"bad","from_id":"X","to":null,"text":"c","ts":"yesterday"},)"
                  R"({"msg_id":"new","from_id":"Y","to":"ME","text":"d","ts":"2026-01-01T10:00:02+01:00"}]})");
        QCOMPARE(h.state.lobbyUnread(), 2);
        QCOMPARE(logs.count(channel, "chat history n=4 added=2"), 1);
        QCOMPARE(logs.count(channel, "chat history unparsable ts, msg_id=bad"), 1);
        QCOMPARE(h.state.lobbyMessages().size(), 3);
        QVERIFY(waitUntil([&] { return h.file("history-lobby.json").contains("\"new\""); }));
    }

    void acknowledgementsRewriteTheirFile()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        QVERIFY(h.state.sendDirectMessage("P", "hello"));
        const QString id = h.state.conversation("P").first().msgId();
        h.deliver(QStringLiteral("{\"type\":\"chat_ack\",\"msg_id\":\"%1\",\"ts\":\"2026-02-02T00:00:00Z\"}").arg(id));
        QVERIFY(waitUntil([&] { return h.file("history-P.json").contains("\"accepted\""); }));
        h.deliver(QStringLiteral("{\"type\":\"chat_delivered\",\"msg_id\":\"%1\"}").arg(id));
        QVERIFY(waitUntil([&] { return h.file("history-P.json").contains("\"delivered\""); }));
        QVERIFY(h.state.conversation("P").first().ts() == *parseIso8601(u"2026-02-02T00:00:00Z"));
        // Unknown everywhere: the lobby file is rewritten.
        QVERIFY(!QFile::exists(h.dir.filePath("history-lobby.json")));
        h.deliver(R"({"type":"chat_ack","msg_id":"nobody","ts":"2026-02-02T00:00:00Z"})");
        QVERIFY(waitUntil([&] { return QFile::exists(h.dir.filePath("history-lobby.json")); }));
        // An unreadable time drops the acknowledgement without a notification.
        const int before = h.notifications;
        h.deliver(R"({"type":"chat_ack","msg_id":"nobody","ts":"never"})");
        h.chat("m9", "P", "ME", "never");
        QCOMPARE(h.notifications, before);
        QCOMPARE(logs.count(channel, "chat ack unparsable ts, msg_id=nobody"), 1);
        QCOMPARE(logs.count(channel, "chat unparsable ts, msg_id=m9"), 1);
    }

    void historyIsLoadedOncePerPeer()
    {
        LogCapture logs;
        Harness h;
        ChatHistoryStore stored = h.lobbyHistory.forPeer("P");
        testing::await(stored.save({ChatMessage("old", "P", QString("ME"), "x", UtcTime{1}, ChatStatus::accepted)}));
        h.signIn();
        testing::await(h.state.selectConversation(QString("P")));
        testing::await(h.state.selectConversation(std::nullopt));
        testing::await(h.state.selectConversation(QString("P")));
        h.chat("m1", "P", "ME");
        QVERIFY(waitUntil([&] { return h.file("history-P.json").contains("\"m1\""); }));
        QVERIFY(h.file("history-P.json").contains("\"old\""));
        QCOMPARE(logs.count(channel, "direct chat history loaded peerId=P n=1"), 1);
        QCOMPARE(h.state.conversation("P").size(), 2);
        // Focus lost while a load runs: the counter is left as it is.
        h.chat("q1", "Q", "ME");
        h.files.readDelay = std::chrono::milliseconds(50);
        auto selecting = h.state.selectConversation(QString("R"));
        h.state.setWindowFocused(false);
        testing::await(std::move(selecting));
        QCOMPARE(logs.count(channel, "conversation closed during history load, peerId=R"), 1);
    }

    void hostileSenderNeverLeavesTheFolder()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        h.chat("m1", "../evil", "ME");
        QVERIFY(waitUntil([&] {
            return logs.count(storeChannel, "save failed, name=history-../evil.json, error=not a plain file name") == 1;
        }));
        QVERIFY(!QFile::exists(h.dir.filePath("../evil.json")));
    }

    // Two conversations never share a file, on file systems that ignore case too.
    void peerWhoseFileClashesIsRefused_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("file");
        QTest::newRow("the lobby's name") << "lobby"
                                          << "history-lobby.json";
        QTest::newRow("the lobby's name in capitals") << "LOBBY"
                                                      << "history-lobby.json";
        QTest::newRow("another peer in other case") << "p"
                                                    << "history-P.json";
        QTest::newRow("no identifier") << ""
                                       << "history-P.json";
    }
    void peerWhoseFileClashesIsRefused()
    {
        QFETCH(QString, peer);
        QFETCH(QString, file);
        LogCapture logs;
        Harness h;
        h.signIn();
        h.chat("lobby1", "P", "");
        h.chat("direct1", "P", "ME");
        QVERIFY(waitUntil([&] { return h.file("history-P.json").contains("direct1"); }));
        QVERIFY(waitUntil([&] { return h.file("history-lobby.json").contains("lobby1"); }));
        const QString before = h.file(file);

        h.chat("clash1", peer, "ME");
        QCOMPARE(logs.count(channel, "chat dropped reason=file-clash from=" + peer + " msg_id=clash1"), 1);
        QVERIFY(!h.state.sendDirectMessage(peer, "hi"));
        QCOMPARE(logs.count(channel, "chat send refused reason=file-clash to=" + peer), 1);
        testing::await(h.state.selectConversation(peer));
        QCOMPARE(logs.count(channel, "history load skipped reason=file-clash peerId=" + peer), 1);
        QVERIFY(h.state.conversation(peer).isEmpty());
        testing::drainEvents();
        QCOMPARE(h.file(file), before);
    }

    // A full disk: one clear line, the old file and the messages in memory
    // stay, and the save is tried again until it goes through, with no new
    // message needed.
    void failedSaveIsTriedAgain()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        h.chat("m1", "P", "");
        QVERIFY(waitUntil([&] { return h.file("history-lobby.json").contains("m1"); }));
        const QString stored = h.file("history-lobby.json");
        h.files.failingFiles = {"history-lobby.json"};
        h.chat("m2", "P", "");
        QVERIFY(waitUntil([&] {
            return logs.count(storeChannel,
                              "save failed, retrying with back-off, name=history-lobby.json, error=disk full")
                   == 1;
        }));
        QCOMPARE(h.file("history-lobby.json"), stored);
        QCOMPARE(h.state.lobbyMessages().size(), 2);
        h.files.failingFiles.clear();
        QVERIFY(waitUntil([&] { return logs.messages(storeChannel).filter("saved again").size() == 1; }, 20000));
        QVERIFY(h.file("history-lobby.json").contains("m2"));
        QCOMPARE(logs.messages(storeChannel).filter("save failed").size(), 1);
    }

    // Messages taken in within one event-loop turn are collected and written
    // once per conversation, not once per message (the client hands over
    // what arrived in a turn, so they are handed over here in one go).
    void floodOfOneTurnIsSavedOnce()
    {
        Harness h;
        h.signIn();
        const QString ts = QStringLiteral("2026-01-01T10:00:00Z");
        for (int i = 0; i < 50; ++i) {
            emit h.client.messageReceived(Chat{QString("l%1").arg(i), "P", std::nullopt, "t", ts});
            emit h.client.messageReceived(Chat{QString("d%1").arg(i), "P", QString("ME"), "t", ts});
        }
        QCOMPARE(h.state.lobbyMessages().size(), 50);
        QVERIFY(waitUntil([&] {
            return h.file("history-lobby.json").contains("\"l49\"") && h.file("history-P.json").contains("\"d49\"");
        }));
        QTest::qWait(100);
        QCOMPARE(h.files.written.count("history-lobby.json"), 1);
        QCOMPARE(h.files.written.count("history-P.json"), 1);
    }

    // Written while the link was dying unnoticed: the messages stay on
    // screen, pending, and go out again after the next Welcome with their
    // own identifiers, in the order they were written; under another
    // identity they are dropped.
    void pendingMessagesGoOutAgainAfterTheNextWelcome_data()
    {
        QTest::addColumn<QString>("nextId");
        QTest::newRow("same identity") << "ME";
        QTest::newRow("other identity") << "OTHER";
    }
    void pendingMessagesGoOutAgainAfterTheNextWelcome()
    {
        QFETCH(QString, nextId);
        const bool same = nextId == "ME";
        LogCapture logs;
        Harness h;
        h.client.setReconnectDelay(std::chrono::milliseconds(0));
        h.signIn();
        QVERIFY(h.state.sendLobbyMessage("first"));
        QVERIFY(h.state.sendDirectMessage("P", "second"));
        QVERIFY(h.state.sendLobbyMessage("third"));
        const QStringList ids{h.state.lobbyMessages()[0].msgId(), h.state.conversation("P")[0].msgId(),
                              h.state.lobbyMessages()[1].msgId()};

        emit h.channel->streamEnded();
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::connecting; }));
        QCOMPARE(h.state.lobbyMessages().size(), 2);
        QCOMPARE(h.state.conversation("P").size(), 1);
        QCOMPARE(h.state.conversation("P")[0].status(), ChatStatus::pending);
        h.channel->open();
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::connected; }));
        h.deliver(QStringLiteral("{\"type\":\"welcome\",\"id\":\"%1\",\"secret\":\"s\"}").arg(nextId));

        QStringList resent;
        for (const QString &frame : h.channel->sent) {
            if (frame.contains("\"type\":\"chat_send\""))
                resent.append(frame.section("\"msg_id\":\"", 1).section('"', 0, 0));
        }
        if (!same) {
            QCOMPARE(resent, QStringList{});
            QVERIFY(h.state.lobbyMessages().isEmpty());
            QVERIFY(h.state.conversation("P").isEmpty());
            QCOMPARE(logs.count(channel, "chat pending dropped reason=identity-changed n=3"), 1);
            return;
        }
        QCOMPARE(resent, ids);
        QVERIFY(h.channel->sent.last().contains("\"text\":\"third\""));
        QCOMPARE(h.state.lobbyMessages()[1].status(), ChatStatus::pending);
        QCOMPARE(logs.count(channel, "chat pending resent n=3"), 1);
        // The server acknowledges a repeat like the first: the message is accepted once.
        h.deliver(
            QStringLiteral("{\"type\":\"chat_ack\",\"msg_id\":\"%1\",\"ts\":\"2026-01-01T10:00:00Z\"}").arg(ids[2]));
        QCOMPARE(h.state.lobbyMessages().size(), 2);
        QCOMPARE(h.state.lobbyMessages()[1].status(), ChatStatus::accepted);
    }

    void callChatAndEndingTheCall()
    {
        LogCapture logs;
        Harness h;
        h.signIn();
        h.state.toggleCallChat();
        QCOMPARE(logs.count(channel, "call chat toggle refused reason=not-in-call"), 1);
        h.state.placeCall("P");
        h.deliver(R"({"type":"accepted","from_id":"P"})");
        h.chat("m1", "P", "ME");
        h.chat("l1", "X", "");
        QCOMPARE(h.state.unreadCount("P"), 1);
        QCOMPARE(h.state.lobbyUnread(), 1);
        h.state.toggleCallChat();
        QVERIFY(waitUntil([&] { return h.state.unreadCount("P") == 0; }));
        h.chat("m2", "P", "ME");
        h.state.toggleCallChat();
        QCOMPARE(h.state.unreadCount("P"), 0);
        h.state.toggleCallChat();
        QTest::qWait(50);
        // Ending the call shows the lobby again, which is read now.
        h.state.hangUp();
        QCOMPARE(h.state.callChatOpen(), false);
        QCOMPARE(h.state.lobbyUnread(), 0);
    }

    void contactsOrdering()
    {
        Harness h;
        h.signIn();
        testing::await(h.contactsStore.setAlias("bob", "bob"));
        testing::await(h.contactsStore.setAlias("alice", "Alice"));
        testing::await(h.contactsStore.setAlias("z2", "Same"));
        testing::await(h.contactsStore.setAlias("z1", "same"));
        testing::await(h.contactsStore.setAlias("ME", "me myself"));
        testing::await(h.contactsStore.setAlias("ON2", "Second"));
        h.deliver(R"({"type":"presence","online":[{"id":"ME","busy":false},{"id":"ON1","busy":true},)"
                  R"({"id":"ON2","busy":false},{"id":"CHAT1","busy":false}]})");
        h.chat("a", "OFF", "ME", "2026-01-01T10:00:00Z");
        h.chat("b", "CHAT1", "ME", "2026-01-01T09:00:00Z");
        h.chat("c", "ME", "", "2026-01-01T11:00:00Z");
        QVERIFY(h.state.sendDirectMessage("NEW", "draft"));
        QStringList rows;
        for (const ContactRow &r : h.state.contacts())
            rows.append(QStringLiteral("%1|%2|%3|%4|%5|%6")
                            .arg(r.peerId(), r.displayName())
                            .arg(r.online())
                            .arg(r.busy())
                            .arg(r.unread())
                            .arg(r.preview().value_or("-")));
        QCOMPARE(rows, (QStringList{"NEW|NEW|0|0|0|You: draft", "OFF|OFF|0|0|1|t", "CHAT1|CHAT1|1|0|1|t",
                                    "ON1|ON1|1|1|0|-", "ON2|Second|1|0|0|-", "alice|Alice|0|0|0|-", "bob|bob|0|0|0|-",
                                    "z1|same|0|0|0|-", "z2|Same|0|0|0|-"}));
        QCOMPARE(h.state.peers().size(), 3);
        // The draft stays, pending, over the drop and keeps NEW listed.
        emit h.channel->streamEnded();
        QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::disconnected; }));
        // Signed out, the own identifier is no longer known and its alias lists it.
        QStringList ids;
        for (const ContactRow &r : h.state.contacts())
            ids.append(r.peerId());
        QCOMPARE(ids, (QStringList{"NEW", "OFF", "CHAT1", "alice", "bob", "ME", "z1", "z2", "ON2"}));
    }

    void renamePeer_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("shown");
        QTest::newRow("set") << "  Ann  "
                             << "rename peer id=P aliasLength=3"
                             << "Ann";
        QTest::newRow("removed") << "   "
                                 << "rename peer id=P aliasLength=0"
                                 << "P";
        QTest::newRow("too long") << QString(33, 'x')
                                  << "rename peer failed id=P error=alias must be at most 32 characters"
                                  << "Old";
    }

    void renamePeer()
    {
        QFETCH(QString, alias);
        QFETCH(QString, logLine);
        QFETCH(QString, shown);
        Harness h;
        testing::await(h.contactsStore.setAlias("P", "Old"));
        LogCapture logs;
        const int before = h.notifications;
        bool failed = false;
        try {
            testing::await(h.state.renamePeer("P", alias));
        } catch (const ArgumentError &) {
            failed = true;
        }
        QCOMPARE(failed, shown == "Old");
        QCOMPARE(logs.messages(channel), QStringList{logLine});
        QCOMPARE(h.notifications, before + (failed ? 0 : 1));
        QCOMPARE(h.state.displayName("P"), shown);
    }

    void loadChatHistoryReadsEveryStoredConversation()
    {
        LogCapture logs;
        Harness h;
        const auto message = [](QString id, QString from, std::optional<QString> to) {
            return ChatMessage(id, from, to, "x", UtcTime{1}, ChatStatus::accepted);
        };
        testing::await(h.lobbyHistory.save({message("l1", "X", std::nullopt)}));
        testing::await(h.lobbyHistory.forPeer("P").save({message("p1", "P", QString("ME"))}));
        testing::await(h.lobbyHistory.forPeer("Q").save({message("q1", "ME", QString("Q"))}));
        QFile other(h.dir.filePath("history-.json"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        testing::await(h.state.loadChatHistory());
        QCOMPARE(h.notifications, 0);
        QCOMPARE(h.state.lobbyMessages().size(), 1);
        QCOMPARE(h.state.conversation("P").size(), 1);
        QCOMPARE(h.state.conversation("Q").size(), 1);
        QCOMPARE(h.state.totalUnread(), 0);
        QCOMPARE(logs.count(channel, "chat history loaded n=1"), 1);
        QCOMPARE(logs.messages(channel).filter("direct chat history loaded").size(), 2);
    }

    // Start-up shows the window before the direct conversations are read: a
    // message that arrives before its file is read is neither lost nor
    // doubled, goes behind the file's messages, counts as unread once, and
    // the file written afterwards holds them all.
    void messageBeforeItsFileIsRead_data()
    {
        QTest::addColumn<QString>("live");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("unread");
        QTest::newRow("new message") << "p3" << QStringList{"p1", "p2", "p3"} << 1;
        QTest::newRow("repeat of a stored one") << "p1" << QStringList{"p2", "p1"} << 1;
    }
    void messageBeforeItsFileIsRead()
    {
        QFETCH(QString, live);
        QFETCH(QStringList, expected);
        QFETCH(int, unread);
        Harness h;
        const auto message = [](QString id, QString from, QString to) {
            return ChatMessage(id, from, to, "x", UtcTime{1}, ChatStatus::delivered);
        };
        testing::await(h.lobbyHistory.forPeer("P").save({message("p1", "P", "ME"), message("p2", "ME", "P")}));
        testing::await(h.state.loadLobbyHistory());
        QPromise<void> fileRead;
        fileRead.start();
        h.files.readGates.insert("history-P.json", fileRead.future());
        QCoro::Task<> loading = h.state.loadDirectHistories();
        h.signIn();
        h.chat(live, "P", "ME");
        QCOMPARE(h.state.conversation("P").size(), 1);
        const int notified = h.notifications;
        fileRead.finish();
        testing::await(std::move(loading));
        QCOMPARE(h.notifications, notified + 1);
        QStringList ids;
        for (const ChatMessage &m : h.state.conversation("P"))
            ids.append(m.msgId());
        QCOMPARE(ids, expected);
        QCOMPARE(h.state.unreadCount("P"), unread);
        QVERIFY(waitUntil([&] {
            const QString file = h.file("history-P.json");
            return std::all_of(expected.begin(), expected.end(), [&](const QString &id) {
                return file.count(QStringLiteral("\"msg_id\":\"%1\"").arg(id)) == 1;
            });
        }));
    }
};

QTEST_MAIN(AppStateChatTest)
#include "tst_app_state_chat.moc"
