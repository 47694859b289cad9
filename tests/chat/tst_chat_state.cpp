/*
 * Tests ChatState, which holds the lobby's messages and one conversation per peer, changed by
 * addPending, receive, ack, deliver, applyHistory and dropPending. The cases check that a msgId is
 * stored once per list, that status only moves forward, that acks change the time, that unread
 * counts cover received direct messages only, and where history goes in each list. A listener
 * reports each change by kind, list, row and count after it is applied; every read returns a copy.
 * ChatMessage equality and hashing over all six fields and the form of newMessageId are checked
 * too.
 */
#include "chat/chat_state.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace halvern;

namespace {

// Three fixed times, each later than the one before, let a test tell from ts which step last set
// the time.
const UtcTime localTime{1'000'000};
const UtcTime serverTime{2'000'000};
const UtcTime laterServerTime{3'000'000};

// Direct messages start accepted unless a status is given; "me" stands for the own user in these
// tests.
ChatMessage direct(const QString &id, const QString &from, const QString &to, ChatStatus status = ChatStatus::accepted)
{
    return ChatMessage(id, from, to, QStringLiteral("hello"), localTime, status);
}

// Lobby messages have no recipient; the sender defaults to bob.
ChatMessage lobby(const QString &id, const QString &from = QStringLiteral("bob"),
                  ChatStatus status = ChatStatus::accepted)
{
    return ChatMessage(id, from, std::nullopt, QStringLiteral("hi all"), localTime, status);
}

// Ids in list order, so ordering checks read as short string lists.
QStringList idsOf(const QList<ChatMessage> &messages)
{
    QStringList ids;
    for (const ChatMessage &m : messages)
        ids.append(m.msgId());
    return ids;
}

} // namespace

class ChatStateTest : public QObject {
    Q_OBJECT

private slots:
    // Acks and delivery notices arrive in any order; status only moves forward.
    void ackAndDeliverOrdering_data()
    {
        // inLobby picks a lobby or direct message m1 sent by the own user.
        QTest::addColumn<bool>("inLobby");
        // Steps: ack with serverTime, ack2 with laterServerTime, anything else is deliver.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<ChatStatus>("status");
        QTest::addColumn<qint64>("ts");
        const qint64 local = localTime.microsSinceEpoch;
        const qint64 server = serverTime.microsSinceEpoch;
        const qint64 later = laterServerTime.microsSinceEpoch;
        QTest::newRow("ack") << false << QStringList{"ack"} << ChatStatus::accepted << server;
        QTest::newRow("ack then deliver") << false << QStringList{"ack", "deliver"} << ChatStatus::delivered << server;
        // Delivered first, the later ack changes neither status nor time, so ts stays local.
        QTest::newRow("deliver before ack") << false << QStringList{"deliver", "ack"} << ChatStatus::delivered << local;
        QTest::newRow("late ack of delivered")
            << false << QStringList{"ack", "deliver", "ack2"} << ChatStatus::delivered << server;
        // An ack of an accepted message takes the newer server time.
        QTest::newRow("second ack replaces time")
            << false << QStringList{"ack", "ack2"} << ChatStatus::accepted << later;
        QTest::newRow("deliver twice") << false << QStringList{"deliver", "deliver"} << ChatStatus::delivered << local;
        QTest::newRow("lobby ack") << true << QStringList{"ack"} << ChatStatus::accepted << server;
        // A lobby message has no delivery: deliver leaves it pending.
        QTest::newRow("lobby deliver ignored") << true << QStringList{"deliver"} << ChatStatus::pending << local;
        QTest::newRow("lobby ack then deliver")
            << true << QStringList{"ack", "deliver"} << ChatStatus::accepted << server;
    }
    void ackAndDeliverOrdering()
    {
        QFETCH(bool, inLobby);
        QFETCH(QStringList, steps);
        QFETCH(ChatStatus, status);
        QFETCH(qint64, ts);
        ChatState chat;
        chat.addPending(inLobby ? lobby("m1", "me", ChatStatus::pending)
                                : direct("m1", "me", "bob", ChatStatus::pending));
        for (const QString &step : steps) {
            if (step == QLatin1String("ack"))
                chat.ack("m1", serverTime);
            else if (step == QLatin1String("ack2"))
                chat.ack("m1", laterServerTime);
            else
                chat.deliver("m1");
        }
        const QList<ChatMessage> list = inLobby ? chat.messages() : chat.conversation("bob");
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].status(), status);
        QCOMPARE(list[0].ts().microsSinceEpoch, ts);
        // The text check shows the steps change only status and time.
        QCOMPARE(list[0].text(), QString::fromLatin1(inLobby ? "hi all" : "hello"));
    }

    void unknownIdentifiersChangeNothing()
    {
        ChatState chat;
        chat.addPending(direct("m1", "me", "bob", ChatStatus::pending));
        chat.ack("nope", serverTime);
        chat.deliver("nope");
        QCOMPARE(chat.conversation("bob"), QList<ChatMessage>{direct("m1", "me", "bob", ChatStatus::pending)});
        // An id that was never stored belongs to no conversation.
        QCOMPARE(chat.conversationOf("nope"), std::nullopt);
    }

    // Duplicates by msgId are stored once and counted once.
    void duplicates_data()
    {
        // kind is received or own, direct or lobby; unread is the expected count after the same id
        // arrives twice.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("unread");
        QTest::newRow("received direct") << "receive-direct" << 1;
        QTest::newRow("received lobby") << "receive-lobby" << 0;
        QTest::newRow("own direct") << "pending-direct" << 0;
        QTest::newRow("own lobby") << "pending-lobby" << 0;
    }
    void duplicates()
    {
        QFETCH(QString, kind);
        QFETCH(int, unread);
        ChatState chat;
        const bool isLobby = kind.endsWith("lobby");
        const ChatMessage first = isLobby ? lobby("m1", "bob") : direct("m1", "bob", "me");
        // The repeat has a different text and time: if it replaced the first, the comparison below
        // would fail.
        const ChatMessage again = ChatMessage("m1", "bob", first.to(), "changed", serverTime, ChatStatus::accepted);
        const bool own = kind.startsWith("pending");
        const ChatMessage mine = isLobby ? lobby("m1", "me") : direct("m1", "me", "bob");
        // Own messages add m1 twice, the second with a server time; received ones add first and
        // then again.
        for (const ChatMessage &m : {own ? mine : first, own ? mine.withTs(serverTime) : again}) {
            if (own)
                chat.addPending(m);
            else
                chat.receive(m);
        }
        const QList<ChatMessage> list = isLobby ? chat.messages() : chat.conversation("bob");
        // The first copy stays, unchanged.
        QCOMPARE(list, QList<ChatMessage>{own ? mine : first});
        // Only a received direct message counts as unread: 1 for bob, 0 for the rest.
        QCOMPARE(chat.unreadCount("bob"), unread);
        QCOMPARE(chat.totalUnread(), unread);
    }

    void countsDirectMessagesPerPeer()
    {
        ChatState chat;
        chat.receive(direct("m1", "bob", "me"));
        chat.receive(direct("m2", "bob", "me"));
        chat.receive(direct("m3", "carol", "me"));
        // A lobby message from carol adds to no unread count.
        chat.receive(lobby("m4", "carol"));
        QCOMPARE(chat.unreadCount("bob"), 2);
        QCOMPARE(chat.unreadCount("carol"), 1);
        // 2 from bob plus 1 from carol; carol's lobby message is not counted.
        QCOMPARE(chat.totalUnread(), 3);
        chat.markRead("bob");
        QCOMPARE(chat.unreadCount("bob"), 0);
        QCOMPARE(chat.totalUnread(), 1);
        // markRead of a peer with no conversation changes nothing and reads as 0.
        chat.markRead("dave");
        QCOMPARE(chat.unreadCount("dave"), 0);
        QCOMPARE(chat.totalUnread(), 1);
    }

    // History goes in front of a conversation's live messages, behind the lobby's.
    void historyMergeOrder_data()
    {
        QTest::addColumn<QString>("peerId");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("conversation") << "bob" << QStringList{"x", "y", "a", "b"};
        QTest::newRow("lobby") << QString() << QStringList{"a", "b", "x", "y"};
    }
    void historyMergeOrder()
    {
        QFETCH(QString, peerId);
        QFETCH(QStringList, expected);
        const bool isLobby = peerId.isEmpty();
        const auto make = [&](const QString &id) { return isLobby ? lobby(id) : direct(id, "bob", "me"); };
        ChatState chat;
        // Live messages a and b come first.
        for (const char *id : {"a", "b"})
            chat.receive(make(id));
        const int unreadBefore = chat.totalUnread();
        // a is already live and the second x repeats an id within the history, so only x and y are
        // new.
        const QList<ChatMessage> history{make("x"), make("a"), make("y"), make("x").withTs(serverTime)};
        const QList<ChatMessage> added =
            chat.applyHistory(history, isLobby ? std::nullopt : std::optional<QString>(peerId));
        // applyHistory returns the messages it added, in history order.
        QCOMPARE(added, (QList<ChatMessage>{make("x"), make("y")}));
        QCOMPARE(idsOf(isLobby ? chat.messages() : chat.conversation("bob")), expected);
        // History never adds to unread counts.
        QCOMPARE(chat.totalUnread(), unreadBefore);
    }

    void historyOfNewPeerCreatesConversation()
    {
        ChatState chat;
        chat.receive(direct("m1", "carol", "me"));
        // Empty history for an unknown peer adds nothing.
        QCOMPARE(chat.applyHistory({}, QStringLiteral("bob")), QList<ChatMessage>{});
        chat.applyHistory({direct("h1", "me", "bob")}, QStringLiteral("bob"));
        // Conversations are listed in the order they were first made: carol, then bob from
        // history.
        QCOMPARE(chat.conversationIds(), (QStringList{"carol", "bob"}));
        QCOMPARE(chat.conversationOf("h1"), std::optional<QString>("bob"));
        QCOMPARE(chat.unreadCount("bob"), 0);
    }

    void dropPendingKeepsEmptiedConversationsOutOfIds()
    {
        ChatState chat;
        // Making a pending message also opens bob's conversation.
        chat.addPending(direct("p1", "me", "bob", ChatStatus::pending));
        QCOMPARE(chat.conversationIds(), QStringList{"bob"});
        chat.receive(direct("c1", "carol", "me"));
        chat.addPending(direct("p2", "me", "carol", ChatStatus::pending));
        chat.receive(direct("c2", "carol", "me"));
        chat.addPending(lobby("l1", "me", ChatStatus::pending));
        chat.receive(lobby("l2", "dave"));
        // Only pending messages are dropped: p1, p2, l1. Bob's conversation had only p1 and is
        // left empty.
        chat.dropPending();
        QCOMPARE(chat.conversationIds(), QStringList{"carol"});
        QCOMPARE(chat.conversation("bob"), QList<ChatMessage>{});
        QCOMPARE(idsOf(chat.conversation("carol")), (QStringList{"c1", "c2"}));
        // dave's lobby message stays; the own lobby one is gone.
        QCOMPARE(idsOf(chat.messages()), QStringList{"l2"});
        QCOMPARE(chat.unreadCount("carol"), 2);
        // The emptied entry keeps its place in the map.
        chat.addPending(direct("p3", "me", "bob", ChatStatus::pending));
        // Bob comes back before carol: the listing keeps the first place of the entry, not the
        // order of re-adding.
        QCOMPARE(chat.conversationIds(), (QStringList{"bob", "carol"}));
    }

    void readsOfUnknownPeersCreateNothing()
    {
        ChatState chat;
        // Reading an unknown peer's conversation or count does not make an entry, as the order
        // below shows.
        QCOMPARE(chat.conversation("bob"), QList<ChatMessage>{});
        QCOMPARE(chat.unreadCount("bob"), 0);
        chat.receive(direct("m1", "carol", "me"));
        chat.receive(direct("m2", "bob", "me"));
        QCOMPARE(chat.conversationIds(), (QStringList{"carol", "bob"}));
    }

    void sameIdInLobbyAndConversation()
    {
        ChatState chat;
        // The same id in the lobby and in bob's conversation are stored as two messages.
        chat.addPending(lobby("m1", "me", ChatStatus::pending));
        chat.addPending(direct("m1", "me", "bob", ChatStatus::pending));
        // The ack changes the lobby copy only; bob's copy stays pending.
        chat.ack("m1", serverTime);
        QCOMPARE(chat.messages()[0].status(), ChatStatus::accepted);
        QCOMPARE(chat.conversation("bob")[0].status(), ChatStatus::pending);
        // Deliver reaches bob's copy; the lobby copy cannot be delivered.
        chat.deliver("m1");
        QCOMPARE(chat.messages()[0].status(), ChatStatus::accepted);
        QCOMPARE(chat.conversation("bob")[0].status(), ChatStatus::delivered);
        // The conversation lookup names bob, the conversation that holds the id.
        QCOMPARE(chat.conversationOf("m1"), std::optional<QString>("bob"));
    }

    // Each change names its conversation and the rows it touched, so a view
    // redraws those rows only; a repeat or an unknown identifier reports nothing.
    void reportsTheRowsEachChangeTouched()
    {
        ChatState chat;
        QStringList changes;
        chat.setListener([&](const ChatChange &c) {
            // Labels indexed by the kind's value; the trim drops the trailing space when msgId is
            // empty.
            static const char *kinds[] = {"inserted", "changed", "reset"};
            changes.append(QStringLiteral("%1 %2 %3+%4 %5")
                               .arg(kinds[int(c.kind)], c.peerId.value_or("lobby"))
                               .arg(c.row)
                               .arg(c.count)
                               .arg(c.msgId)
                               .trimmed());
            // Reported after the change: the rows are there to be read.
            if (c.kind == ChatChange::Kind::inserted)
                QVERIFY(chat.rows(c.peerId).size() >= c.row + c.count);
        });
        // Rows 0 and 1 of the lobby.
        for (const char *id : {"l1", "l2"})
            chat.receive(lobby(id));
        // A repeat of l2: no report.
        chat.receive(lobby("l2"));
        chat.addPending(direct("p1", "me", "bob", ChatStatus::pending));
        chat.receive(direct("b1", "bob", "me"));
        chat.addPending(lobby("p2", "me", ChatStatus::pending));
        chat.ack("p1", serverTime);
        chat.deliver("p1");
        // The second deliver changes nothing, so nothing is reported.
        chat.deliver("p1");
        chat.ack("p2", serverTime);
        chat.ack("nobody", serverTime);
        // b1 is already there: h1 and h2 go in front of bob's rows as one insertion of 2 at row 0.
        chat.applyHistory({direct("h1", "bob", "me"), direct("h2", "me", "bob"), direct("b1", "bob", "me")},
                          QStringLiteral("bob"));
        // l1 is a repeat; h3 goes after the lobby's three rows, at row 3.
        chat.applyHistory({lobby("l1"), lobby("h3")});
        chat.applyHistory({lobby("l1")});
        // Bob now holds h1, h2, p1 and b1, so p3 goes in at row 4.
        chat.addPending(direct("p3", "me", "bob", ChatStatus::pending));
        // Only bob held a pending message, p3, so only bob is reset; p1 is delivered and p2
        // accepted, so both stay.
        chat.dropPending();
        QCOMPARE(changes,
                 (QStringList{"inserted lobby 0+1", "inserted lobby 1+1", "inserted bob 0+1", "inserted bob 1+1",
                              "inserted lobby 2+1", "changed bob 0+1 p1", "changed bob 0+1 p1", "changed lobby 2+1 p2",
                              "inserted bob 0+2", "inserted lobby 3+1", "inserted bob 4+1", "reset bob 0+0"}));
        QCOMPARE(idsOf(chat.rows(QStringLiteral("bob"))), (QStringList{"h1", "h2", "p1", "b1"}));
        QCOMPARE(idsOf(chat.rows(std::nullopt)), (QStringList{"l1", "l2", "p2", "h3"}));
        // Rows of a peer with no conversation are empty.
        QCOMPARE(chat.rows(QStringLiteral("nobody")), QList<ChatMessage>{});
    }

    void handsOutCopies()
    {
        ChatState chat;
        chat.addPending(direct("m1", "me", "bob", ChatStatus::pending));
        // A list taken before later changes does not see them.
        const QList<ChatMessage> before = chat.conversation("bob");
        chat.ack("m1", serverTime);
        chat.receive(direct("m2", "bob", "me"));
        QCOMPARE(before, QList<ChatMessage>{direct("m1", "me", "bob", ChatStatus::pending)});
        QCOMPARE(chat.conversation("bob").size(), 2);
    }

    void equalityAndHashCoverEveryField_data()
    {
        QTest::addColumn<int>("field");
        // One row per field: 0 id, 1 sender, 2 recipient, 3 text, 4 time, 5 status.
        for (int field = 0; field < 6; ++field)
            QTest::newRow(qPrintable(QString::number(field))) << field;
    }
    void equalityAndHashCoverEveryField()
    {
        QFETCH(int, field);
        const ChatMessage base("m1", "bob", QStringLiteral("me"), "hello", localTime, ChatStatus::accepted);
        const QList<ChatMessage> changed{
            ChatMessage("m2", "bob", QStringLiteral("me"), "hello", localTime, ChatStatus::accepted),
            ChatMessage("m1", "eve", QStringLiteral("me"), "hello", localTime, ChatStatus::accepted),
            ChatMessage("m1", "bob", std::nullopt, "hello", localTime, ChatStatus::accepted),
            ChatMessage("m1", "bob", QStringLiteral("me"), "hullo", localTime, ChatStatus::accepted),
            ChatMessage("m1", "bob", QStringLiteral("me"), "hello", UtcTime{localTime.microsSinceEpoch + 1},
                        ChatStatus::accepted),
            ChatMessage("m1", "bob", QStringLiteral("me"), "hello", localTime, ChatStatus::delivered),
        };
        // Built apart from base, so equality and hash compare values.
        const ChatMessage same("m1", "bob", QStringLiteral("me"), "hello", localTime, ChatStatus::accepted);
        QCOMPARE(same, base);
        QCOMPARE(qHash(same, 7), qHash(base, 7));
        QVERIFY(changed[field] != base);
        // Seed 7 for both; a change in any one field must change the hash.
        QVERIFY(qHash(changed[field], 7) != qHash(base, 7));
        // base and same collapse into one entry; the changed message is the second.
        QCOMPARE(QSet<ChatMessage>({base, same, changed[field]}).size(), 2);
    }

    void newMessageIdsAreRandomLowerCaseHex()
    {
        // Exactly 32 characters, digits and lower-case a to f only.
        const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
        QSet<QString> ids;
        for (int i = 0; i < 2000; ++i) {
            const QString id = newMessageId();
            QVERIFY2(pattern.match(id).hasMatch(), qPrintable(id));
            ids.insert(id);
        }
        // All 2000 ids differ.
        QCOMPARE(ids.size(), 2000);
    }
};

QTEST_GUILESS_MAIN(ChatStateTest)
#include "tst_chat_state.moc"
