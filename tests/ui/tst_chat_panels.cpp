/*
 * Qt Test suite that drives the lobby and direct chat panels through a Harness and a PanelFixture,
 * feeding server traffic as JSON with deliver or the chat helper and then reading the message
 * list's rows, bubble geometry, rendered pixels, accessibility items and the model's signals.
 * Every test builds its own fixture or Harness, so tests share no state. After each change a test
 * calls settle or redrawn before it reads rows or pixels. Data-driven tests pair a slot named
 * X_data, which declares columns and rows, with the slot X, which reads them back with QFETCH.
 */
#include "chat_panel_support.h"

#include "ui/common/app_theme.h"
#include "ui/chat/conversation_model.h"
#include "ui/common/input_field.h"
#include "ui/common/time_format.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Four copies of the sentence give a text that wraps at each viewport width in bubbleWidth_data,
// down to the 200 px row.
QString longText()
{
    return QStringLiteral("A message long enough to wrap over several lines in any of the widths used here. ")
        .repeated(4);
}

// 40 earlier messages of P00001 in the peer's history file.
void storeOldMessages(Harness &h)
{
    // The ids old0..old39 let tests find these rows with f.row, and the timestamps increase by one
    // per message so their order is fixed.
    QList<ChatMessage> stored;
    for (int i = 0; i < 40; ++i)
        stored.append(ChatMessage(QString("old%1").arg(i), "P00001", QString("ME"), QString("stored %1").arg(i),
                                  UtcTime{1'700'000'000'000'000 + i}, ChatStatus::accepted));
    // The save is awaited so the history file is complete before a test opens or reloads the
    // conversation.
    ChatHistoryStore history = h.lobbyHistory.forPeer("P00001");
    await(history.save(stored));
}

} // namespace

class ChatPanelsTest : public QObject {
    Q_OBJECT

private slots:
    // The rows cover a leading zero, midnight, seconds being dropped (18:40:59 gives "18:40") and
    // the last minute of the day.
    void clockTime_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("morning") << QTime(9, 5) << "09:05";
        QTest::newRow("midnight") << QTime(0, 0) << "00:00";
        QTest::newRow("evening") << QTime(18, 40, 59) << "18:40";
        QTest::newRow("last minute") << QTime(23, 59) << "23:59";
    }
    void clockTime()
    {
        QFETCH(QTime, time);
        QFETCH(QString, text);
        // Only the time part shows in the expected text, so any date works; a leap day is used
        // here.
        QCOMPARE(formatClockTime(QDateTime(QDate(2024, 2, 29), time)), text);
    }

    // Row keys carry the panel kind, "dm-msg-" in a direct panel and "chat-msg-" in the lobby, so
    // a direct panel has no row under the lobby key of the same id.
    void keysAndInputBar()
    {
        PanelFixture f;
        f.openDirect("P00001");
        // The fourth argument of chat is the recipient; "ME" makes it a direct message to the
        // user, while an empty string, as used below, posts to the lobby.
        chat(f.h, "m1", "P00001", "ME", "hello");
        f.settle();
        QCOMPARE(f.row("m1"), 0);
        QCOMPARE(f.list()->key(0), "dm-msg-m1");
        QCOMPARE(f.list()->rowOfKey("chat-msg-m1"), -1);
        auto *input = element<InputField>(f.panel, "dm-input");
        auto *send = element<QAbstractButton>(f.panel, "dm-send");
        QVERIFY(input && send);
        QCOMPARE(input->placeholderText(), "Message");
        // The input field caps text at 4000 graphemes, the same limit inputLimit in the text tests
        // checks by typing and pasting.
        QCOMPARE(input->maxGraphemes(), 4000);
        QCOMPARE(send->toolTip(), "Send");
        QCOMPARE(send->accessibleName(), "Send");
        QVERIFY(send->isEnabled());

        PanelFixture lobby;
        lobby.openLobby();
        QVERIFY(element<InputField>(lobby.panel, "chat-input"));
        QVERIFY(element<QAbstractButton>(lobby.panel, "chat-send"));
        chat(lobby.h, "l1", "P00001", "", "hi all");
        lobby.settle();
        QCOMPARE(lobby.list()->rowOfKey("chat-msg-l1"), 0);
    }

    // outer is the expected bubble width plus both outer margins, and -1 marks the short-text row,
    // where the width is checked against the sender label instead. At 1000 px the bubble stops at
    // 560 while the text still wraps, and at 200 px bubble and margins fill the whole viewport.
    void bubbleWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wraps");
        QTest::addColumn<int>("outer");
        QTest::newRow("wide") << 1000 << true << 560;
        QTest::newRow("medium") << 400 << true << 328;
        QTest::newRow("narrow") << 200 << true << 200;
        QTest::newRow("short text") << 1000 << false << -1;
    }
    void bubbleWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, wraps);
        QFETCH(int, outer);
        PanelFixture f;
        f.openLobby(width, 500);
        chat(f.h, "m1", "P00001", "", wraps ? longText() : "ok");
        f.settle();
        QCOMPARE(f.list()->viewport()->width(), width);
        const BubbleGeometry g = BubbleGeometry::forWidth(width);
        const QRect bubble = f.list()->bubbleRect(0);
        if (outer > 0) {
            // Adding both outer margins back turns the bubble width into the outer width listed in
            // the data row.
            QCOMPARE(bubble.width() + 2 * g.outerH, outer);
            // A text taller than two 21 px lines has wrapped onto at least three.
            QVERIFY(f.list()->textRect(0).height() > 2 * 21);
        } else {
            // As wide as the sender label, the widest part here.
            const QFontMetricsF sender(AppTheme::font(12, QFont::DemiBold));
            // "ok" is narrower than "P00001" in the 12 pt DemiBold sender font, so the bubble is
            // that label's advance rounded up plus the inner padding on both sides.
            QCOMPARE(bubble.width(), int(std::ceil(sender.horizontalAdvance("P00001"))) + 2 * g.innerH);
        }
        // A bubble from someone else starts at the left outer margin at any width.
        QCOMPARE(bubble.left(), g.outerH);
    }

    // Other people's bubbles sit at the left margin with a border, and the user's own sit at the
    // right margin filled with the highlight colour.
    void ownAndOtherBubbles()
    {
        PanelFixture f;
        f.openLobby(600, 300);
        chat(f.h, "a", "P00001", "", "theirs");
        chat(f.h, "b", "ME", "", "mine");
        f.settle();
        const AppTheme &theme = AppTheme::light();
        const QImage image = f.shot();
        const QRect theirs = f.list()->bubbleRect(f.row("a"));
        const QRect mine = f.list()->bubbleRect(f.row("b"));
        const BubbleGeometry g = BubbleGeometry::forWidth(600);
        QCOMPARE(theirs.left(), g.outerH);
        // QRect::right() is left + width - 1, so right() + 1 is the bubble's outer edge, which
        // must meet the right margin.
        QCOMPARE(mine.right() + 1, 600 - g.outerH);
        // Over half of the 600 px width, which puts the user's bubble on the right side.
        QVERIFY(mine.left() > 300);
        const int y = theirs.center().y();
        // Four pixels inside the left edge is the fill, while the edge pixel itself is the border.
        QCOMPARE(image.pixelColor(theirs.left() + 4, y), theme.surface);
        QCOMPARE(image.pixelColor(theirs.left(), y), theme.border);
        QCOMPARE(image.pixelColor(mine.right() - 4, mine.center().y()), theme.highlight);
        // The user's bubble shows highlight right up to its edge pixel, where the other bubble
        // shows its border.
        QCOMPARE(image.pixelColor(mine.right(), mine.center().y()), theme.highlight);
        // Three pixels past the other bubble's right edge is the panel background, so nothing is
        // drawn outside the bubble.
        QCOMPARE(image.pixelColor(theirs.right() + 3, y), theme.background);
        QCOMPARE(f.list()->bubble(f.row("b")).senderLabel, "You");
        QCOMPARE(f.list()->bubble(f.row("a")).senderLabel, "P00001");
    }

    // Signed out or reconnecting, the user's own messages stay theirs:
    // sender "You", on their side, with their marks, and "You: " in the sidebar.
    void ownMessagesStayOwnWithoutMyId_data()
    {
        // replaced adds a "replaced" error before the stream ends; both rows end with no own id.
        QTest::addColumn<bool>("replaced");
        QTest::newRow("connection lost") << false;
        QTest::newRow("signed in elsewhere") << true;
    }
    void ownMessagesStayOwnWithoutMyId()
    {
        QFETCH(bool, replaced);
        PanelFixture f;
        f.openDirect("P00001");
        chat(f.h, "m1", "P00001", "ME", "theirs");
        // The message id is taken from the conversation's last entry, since the new message is
        // appended there.
        QVERIFY(f.h.state.sendDirectMessage("P00001", "mine"));
        const QString id = f.h.state.conversation("P00001").constLast().msgId();
        // The chat_ack makes the message's mark "✓", which the bubble captured below must carry.
        f.h.deliver(QStringLiteral(R"({"type":"chat_ack","msg_id":"%1","ts":"2026-02-02T08:00:00Z"})").arg(id));
        f.settle();
        const MessageBubble before = f.list()->bubble(f.row(id));
        QVERIFY(before.mine);
        QCOMPARE(before.mark, std::optional<QString>("✓"));
        if (replaced)
            f.h.deliver(R"({"type":"error","code":"replaced","detail":"Signed in elsewhere."})");
        // Ending the stream clears the own id; waitUntil polls until myId() is empty before the
        // panel is read.
        emit f.h.channel->streamEnded();
        QVERIFY(waitUntil([&] { return !f.h.state.myId(); }));
        f.settle();
        // The whole bubble is compared, so the sender label, the side, the mark and the pending
        // flag all have to match what they were while signed in.
        QCOMPARE(f.list()->bubble(f.row(id)), before);
        QCOMPARE(f.list()->bubble(f.row("m1")).senderLabel, "P00001");
        // The sidebar preview still reads "You: mine" without the own id.
        QCOMPARE(f.h.state.contacts().constFirst().preview(), std::optional<QString>("You: mine"));
    }

    // Before the first welcome, the stored identity tells the user's messages.
    void storedIdentityTellsOwnMessages()
    {
        // The first harness signs in, posts a lobby message and waits until the history file holds
        // its id. finishWrites comes before the file is read, so its full text is copied.
        QString stored;
        {
            Harness before;
            before.signIn("ME");
            chat(before, "b", "ME", "", "mine");
            QVERIFY(waitUntil([&] { return before.file("history-lobby.json").contains("\"b\""); }));
            finishWrites(before);
            stored = before.file("history-lobby.json");
        }
        // This harness never signs in: it loads the copied file and is given only the stored id.
        // The panel is created after both steps.
        Harness h;
        QFile file(h.dir.filePath("history-lobby.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(stored.toUtf8());
        file.close();
        await(h.state.loadChatHistory());
        h.state.setStoredOwnId("ME");
        QWidget window;
        auto *panel = new LobbyChatPanel(h.state, &window);
        window.resize(600, 400);
        panel->resize(600, 400);
        window.show();
        redrawn();
        // With no own id from the server, the "You" label and the own side can come only from the
        // stored identity.
        QVERIFY(!h.state.myId());
        QCOMPARE(panel->messageList()->count(), 1);
        QCOMPARE(panel->messageList()->bubble(0).senderLabel, "You");
        QVERIFY(panel->messageList()->bubble(0).mine);
    }

    // The mark of a direct message follows the server: "…" while pending, "✓" after chat_ack, "✓✓"
    // after chat_delivered.
    void directMarksFollowTheServer()
    {
        PanelFixture f;
        f.openDirect("P00001");
        f.panel->inputField()->setText("on its way");
        QTest::mouseClick(f.panel->sendButton(), Qt::LeftButton);
        f.settle();
        QCOMPARE(f.list()->count(), 1);
        const QString id = f.list()->msgId(0);
        // The accessible name lists sender, text, then the mark last, and the row item has four
        // children, the fourth being the mark.
        const auto check = [&](const QString &mark, bool pending) {
            QCOMPARE(f.list()->bubble(0).mark, std::optional<QString>(mark));
            QCOMPARE(f.list()->bubble(0).pending, pending);
            QAccessibleInterface *item = rowItem(f.list(), 0);
            QVERIFY(item);
            QCOMPARE(item->role(), QAccessible::ListItem);
            QVERIFY(item->text(QAccessible::Name).startsWith("You, on its way, "));
            QVERIFY(item->text(QAccessible::Name).endsWith(", " + mark));
            QCOMPARE(item->childCount(), 4);
            QCOMPARE(item->child(3)->text(QAccessible::Name), mark);
        };
        check("…", true);
        // The pending text is drawn muted.
        const QRect text = f.list()->textRect(0);
        // The crop holds only the text area, so counting colours there compares text pixels with
        // each other.
        const QImage pending = f.shot().copy(text);
        QVERIFY(hasColor(pending, AppTheme::light().mutedText, AppTheme::light().text));

        // The ack clears pending, so the text turns from muted to the normal text colour.
        f.h.deliver(QStringLiteral(R"({"type":"chat_ack","msg_id":"%1","ts":"2026-02-02T08:00:00Z"})").arg(id));
        f.settle();
        check("✓", false);
        QVERIFY(hasColor(f.shot().copy(text), AppTheme::light().text, AppTheme::light().mutedText));
        f.h.deliver(QStringLiteral(R"({"type":"chat_delivered","msg_id":"%1"})").arg(id));
        f.settle();
        check("✓✓", false);

        // The peer's messages and the user's lobby messages carry no mark.
        chat(f.h, "m2", "P00001", "ME", "reply");
        f.settle();
        QCOMPARE(f.list()->bubble(f.row("m2")).mark, std::nullopt);
        PanelFixture lobby;
        lobby.openLobby();
        QVERIFY(lobby.h.state.sendLobbyMessage("to all"));
        lobby.settle();
        QCOMPARE(lobby.list()->bubble(0).mark, std::nullopt);
        // A lobby message from the user is still pending until acknowledged, but its row item has
        // only three children because there is no mark.
        QCOMPARE(lobby.list()->bubble(0).pending, true);
        QCOMPARE(rowItem(lobby.list(), 0)->childCount(), 3);
    }

    // stored is the text the state should hold after the send, with empty meaning nothing was
    // sent. left is what stays in the input field afterwards.
    void send_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("left");
        QTest::newRow("lobby, spaces around") << false << true << "  hello  "
                                              << "hello"
                                              << "";
        QTest::newRow("direct, spaces around") << true << true << " hi there  "
                                               << "hi there"
                                               << "";
        // Text of only spaces is not sent and stays in the field, as does any text typed while not
        // signed in.
        QTest::newRow("lobby, only spaces") << false << true << "   "
                                            << ""
                                            << "   ";
        QTest::newRow("direct, only spaces") << true << true << "  "
                                             << ""
                                             << "  ";
        QTest::newRow("not signed in") << false << false << "hello"
                                       << ""
                                       << "hello";
    }
    void send()
    {
        QFETCH(bool, direct);
        QFETCH(bool, signedIn);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, left);
        Harness h;
        if (signedIn)
            h.signIn();
        QWidget window;
        // The cast gives both branches of the conditional the type ChatPanel *.
        ChatPanel *panel = direct ? static_cast<ChatPanel *>(new DirectChatPanel(h.state, "P00001", &window))
                                  : new LobbyChatPanel(h.state, &window);
        window.resize(500, 400);
        panel->resize(500, 400);
        window.show();
        // The window has to be exposed before keyClicks reach the input field.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        panel->inputField()->setFocus();
        QTest::keyClicks(panel->inputField(), typed);
        QCOMPARE(panel->inputField()->text(), typed);
        // Enter and the button both send.
        if (direct)
            QTest::keyClick(panel->inputField(), Qt::Key_Return);
        else
            QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
        redrawn();
        QCOMPARE(panel->inputField()->text(), left);
        const QList<ChatMessage> messages = direct ? h.state.conversation("P00001") : h.state.lobbyMessages();
        // Either exactly one message with the trimmed text was stored, or none was.
        QCOMPARE(messages.size(), stored.isEmpty() ? 0 : 1);
        // The list shows the same number of rows as the state holds.
        QCOMPARE(panel->messageList()->count(), messages.size());
        if (!stored.isEmpty())
            QCOMPARE(messages.first().text(), stored);
        finishWrites(h);
    }

    // While a call to another peer is in the calling phase, Return in this direct panel sends
    // nothing and keeps the typed text.
    void sendDuringAnotherCallKeepsText()
    {
        PanelFixture f;
        f.openDirect("P00002");
        f.h.state.placeCall("P00001");
        QVERIFY(f.h.state.callPhase() == CallPhase::calling);
        f.panel->inputField()->setText("later");
        QTest::keyClick(f.panel->inputField(), Qt::Key_Return);
        QCOMPARE(f.panel->inputField()->text(), "later");
        QCOMPARE(f.list()->count(), 0);
    }

    // Both rows scroll up first. A new message in this conversation brings the list back to the
    // end, while other traffic leaves the scroll position alone.
    void autoScroll_data()
    {
        QTest::addColumn<bool>("newMessage");
        QTest::newRow("new message") << true;
        QTest::newRow("nothing new") << false;
    }
    void autoScroll()
    {
        QFETCH(bool, newMessage);
        PanelFixture f;
        // The messages are in the state before the panel exists, so the panel's first display has
        // to land at the newest of them.
        for (int i = 0; i < 30; ++i)
            chat(f.h, QString("m%1").arg(i), "P00001", "", QString("message %1").arg(i));
        f.openLobby(500, 300);
        // Shown for the first time: at the newest message.
        QVERIFY(f.list()->isAtEnd());
        QVERIFY(f.list()->verticalScrollBar()->maximum() > 0);
        // The row under the last viewport pixel is the newest one, row 29.
        QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 29);

        chat(f.h, "m30", "P00002", "", "while at the end");
        f.settle();
        QVERIFY(f.list()->isAtEnd());
        QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 30);

        // Setting the scroll bar to 40 moves the list off its end so the rest of the test can tell
        // if it moves.
        f.list()->verticalScrollBar()->setValue(40);
        f.settle();
        const int top = f.list()->rowAt(0);
        // Notifications without a new message in this conversation.
        f.h.deliver(R"({"type":"presence","online":[{"id":"ME","busy":false},{"id":"P00001","busy":false}]})");
        // A direct message to the user from P00003 belongs to another conversation, so the lobby
        // list must not scroll for it.
        chat(f.h, "d1", "P00003", "ME", "a direct message elsewhere");
        if (newMessage)
            chat(f.h, "m31", "P00001", "", "news");
        f.settle();
        if (newMessage) {
            QVERIFY(f.list()->isAtEnd());
            // With newMessage set, a new lobby message scrolls the list to the end even though it
            // was scrolled up.
            QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 31);
        } else {
            QCOMPARE(f.list()->verticalScrollBar()->value(), 40);
            QCOMPARE(f.list()->rowAt(0), top);
        }
    }

    // The panel is filled while its window is hidden, so the rows are in place before they are
    // ever laid out on screen.
    void shownLaterOpensAtNewest()
    {
        Harness h;
        h.signIn();
        for (int i = 0; i < 40; ++i)
            chat(h, QString("m%1").arg(i), "P00001", "", QString("message %1").arg(i));
        QWidget window;
        window.resize(400, 300);
        auto *panel = new LobbyChatPanel(h.state, &window);
        panel->resize(400, 300);
        redrawn();
        QCOMPARE(panel->messageList()->count(), 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The list lays its rows out before it can place itself at the end, so the test waits for
        // measuring to finish.
        QVERIFY(waitUntil([&] { return !panel->messageList()->isMeasuring(); }));
        QVERIFY(panel->messageList()->isAtEnd());
        QCOMPARE(panel->messageList()->rowAt(panel->messageList()->viewport()->height() - 1), 39);
        finishWrites(h);
    }

    // Twelve new messages are shown, then selecting the conversation merges the 40 stored ones
    // ahead of them.
    void historyMergedWhileOpen()
    {
        PanelFixture f;
        storeOldMessages(f.h);
        for (int i = 0; i < 12; ++i)
            chat(f.h, QString("new%1").arg(i), "P00001", "ME", QString("new %1").arg(i));
        f.openDirect("P00001", 500, 300);
        QVERIFY(f.list()->isAtEnd());
        const QRect newest = f.list()->rowRect(f.row("new11"));
        const QRect before = f.list()->rowRect(f.row("new5"));

        await(f.h.state.selectConversation(QString("P00001")));
        f.settle();
        // 40 stored plus 12 new make 52 rows, with old0 first and new0 right after old39.
        QCOMPARE(f.list()->count(), 52);
        QCOMPARE(f.row("old0"), 0);
        QCOMPARE(f.row("new0"), 40);
        // The merged messages went in above: the screen still shows the same messages where they were.
        QCOMPARE(f.list()->rowRect(f.row("new11")), newest);
        QCOMPARE(f.list()->rowRect(f.row("new5")), before);
        QVERIFY(f.list()->isAtEnd());
        f.list()->verticalScrollBar()->setValue(0);
        f.settle();
        QCOMPARE(f.list()->rowAt(0), 0);
    }

    // An append to a long conversation touches its one row, and the chat
    // state's list is not copied for it: the panel reads the rows in place.
    void appendTouchesOneRow()
    {
        PanelFixture f;
        QString history = R"({"type":"chat_history","messages":[)";
        // Builds one chat_history of 2000 lobby messages ("to": null). The first arg adds a comma
        // before every item but the first, and the second fills both %2 places with the index.
        for (int i = 0; i < 2000; ++i)
            history += QStringLiteral(R"(%1{"msg_id":"h%2","from_id":"P00002","to":null,"text":"old %2",)"
                                      R"("ts":"2026-01-01T09:00:00Z"})")
                           .arg(i ? "," : "")
                           .arg(i);
        f.h.deliver(history + "]}");
        f.openLobby();
        QCOMPARE(f.list()->count(), 2000);
        const ConversationModel *model = f.panel->model();
        QSignalSpy inserted(model, &ConversationModel::rowsInserted);
        QSignalSpy changed(model, &ConversationModel::rowChanged);
        QSignalSpy reset(model, &ConversationModel::reset);
        int copies = 0;
        for (int i = 0; i < 100; ++i) {
            // The address of the state's lobby rows is taken before each append and checked again
            // after it.
            const ChatMessage *rows = f.h.state.chatRows(std::nullopt).constData();
            chat(f.h, QString("n%1").arg(i), "P00002", "", QString("news %1").arg(i));
            redrawn();
            // The comparison adds 1 when the rows now sit at another address.
            copies += f.h.state.chatRows(std::nullopt).constData() != rows;
            QCOMPARE(inserted.size(), 1);
            // Each append gives one rowsInserted at the end, (2000 + i, 1), with no reset and no
            // rowChanged.
            QCOMPARE(inserted.takeFirst(), (QVariantList{2000 + i, 1}));
        }
        // The list grows its storage now and then; a copy per message would be 100.
        QVERIFY2(copies < 5, qPrintable(QString("%1 copies of the lobby list").arg(copies)));
        QVERIFY(changed.isEmpty());
        QVERIFY(reset.isEmpty());
        f.settle();
        QCOMPARE(f.list()->count(), 2100);
        QCOMPARE(f.row("n99"), 2099);
        QCOMPARE(f.list()->bubble(2099).text, "news 99");
        QVERIFY(f.list()->isAtEnd());
    }

    // A history loaded while the conversation is open goes in front as one
    // insertion, and a mark that arrives then changes exactly its row.
    void historyInFrontThenMark()
    {
        PanelFixture f;
        storeOldMessages(f.h);
        // History reads are slowed by 3 s, and the await below allows 10 s for the reload.
        f.h.files.readDelay = std::chrono::milliseconds(3000);
        for (int i = 0; i < 3; ++i)
            chat(f.h, QString("new%1").arg(i), "P00001", "ME", QString("new %1").arg(i));
        f.openDirect("P00001");
        QVERIFY(f.h.state.sendDirectMessage("P00001", "mine"));
        f.settle();
        // Three received messages plus the user's own make four rows, and the own message is row
        // 3.
        QCOMPARE(f.list()->count(), 4);
        const QString mine = f.list()->msgId(3);
        QSignalSpy inserted(f.panel->model(), &ConversationModel::rowsInserted);
        QSignalSpy changed(f.panel->model(), &ConversationModel::rowChanged);
        QSignalSpy reset(f.panel->model(), &ConversationModel::reset);

        await(f.h.state.selectConversation(QString("P00001")), 10000);
        f.settle();
        QCOMPARE(inserted.size(), 1);
        // The 40 stored messages arrive as one insertion at row 0, which moves the own message to
        // row 43.
        QCOMPARE(inserted.first(), (QVariantList{0, 40}));
        QCOMPARE(f.list()->count(), 44);
        const QList<ChatMessage> conversation = f.h.state.conversation("P00001");
        // Every row of the list has to match the state's conversation, in the same order.
        for (int row = 0; row < 44; ++row) {
            QCOMPARE(f.list()->msgId(row), conversation[row].msgId());
            QCOMPARE(f.list()->bubble(row).text, conversation[row].text());
        }

        f.h.deliver(QStringLiteral(R"({"type":"chat_ack","msg_id":"%1","ts":"2026-02-02T08:00:00Z"})").arg(mine));
        f.settle();
        QCOMPARE(changed.size(), 1);
        // The ack changes only row 43, where the own message now is, not row 3 where it stood
        // before the merge.
        QCOMPARE(changed.first(), QVariantList{43});
        QCOMPARE(f.list()->bubble(43).mark, std::optional<QString>("✓"));
        QCOMPARE(f.list()->bubble(42).mark, std::nullopt);
        QCOMPARE(inserted.size(), 1);
        QVERIFY(reset.isEmpty());
    }

    // Renaming P00001 relabels both of its rows and leaves P00002's row alone. The accessible name
    // uses the new name too.
    void renameChangesSenderLabels()
    {
        PanelFixture f;
        f.openLobby();
        chat(f.h, "a", "P00001", "", "one");
        chat(f.h, "b", "P00002", "", "two");
        chat(f.h, "c", "P00001", "", "three");
        f.settle();
        await(f.h.state.renamePeer("P00001", "Alice"));
        f.settle();
        QCOMPARE(f.list()->bubble(0).senderLabel, "Alice");
        QCOMPARE(f.list()->bubble(1).senderLabel, "P00002");
        QCOMPARE(f.list()->bubble(2).senderLabel, "Alice");
        QVERIFY(rowItem(f.list(), 2)->text(QAccessible::Name).startsWith("Alice, three, "));
    }

private:
    // More pixels of `wanted` than of `other` in a picture of text.
    static bool hasColor(const QImage &image, const QColor &wanted, const QColor &other)
    {
        // Counts exact colour matches only, so blended antialiased pixels count toward neither
        // colour.
        int w = 0;
        int o = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                w += c == wanted;
                o += c == other;
            }
        }
        // Needs at least one wanted pixel, so an image with neither colour returns false.
        return w > 0 && w > o;
    }
};

// QTEST_MAIN supplies main(), creates the application object and runs each private slot in turn.
QTEST_MAIN(ChatPanelsTest)
#include "tst_chat_panels.moc"
