#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "ui/app_theme.h"
#include "ui/direct_chat_panel.h"
#include "ui/input_field.h"
#include "ui/lobby_chat_panel.h"
#include "ui/message_list.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

using namespace halvern;
using namespace halvern::testing;

namespace {

// One chat frame with any text, written as the server writes it.
void chat(Harness &h, const QString &msgId, const QString &from, const QString &to, const QString &text,
          const QString &ts = QStringLiteral("2026-01-01T10:00:00Z"))
{
    const QJsonObject frame{{"type", "chat"},
                            {"msg_id", msgId},
                            {"from_id", from},
                            {"to", to.isEmpty() ? QJsonValue() : QJsonValue(to)},
                            {"text", text},
                            {"ts", ts}};
    h.deliver(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

QString longText()
{
    return QStringLiteral("A message long enough to wrap over several lines in any of the widths used here. ")
        .repeated(4);
}

struct PanelFixture {
    Harness h;
    QWidget window;
    ChatPanel *panel = nullptr;

    PanelFixture() { h.signIn(); }
    void openLobby(int width = 600, int height = 400) { open(new LobbyChatPanel(h.state, &window), width, height); }
    void openDirect(const QString &peer, int width = 600, int height = 400)
    {
        open(new DirectChatPanel(h.state, peer, &window), width, height);
    }
    void open(ChatPanel *made, int width, int height)
    {
        panel = made;
        window.resize(width, height);
        panel->resize(width, height);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    MessageList *list() const { return panel->messageList(); }
    // Redraws done and every height measured.
    void settle()
    {
        redrawn();
        QVERIFY(waitUntil([&] { return !list()->isMeasuring(); }));
        redrawn();
    }
    int row(const QString &msgId) const { return list()->rowOfKey(list()->keyPrefix() + msgId); }
    QImage shot() const { return list()->viewport()->grab().toImage(); }
};

QAccessibleInterface *rowItem(MessageList *list, int row)
{
    QAccessibleInterface *items = QAccessible::queryAccessibleInterface(list);
    return items ? items->child(row) : nullptr;
}

} // namespace

class ChatPanelsTest : public QObject {
    Q_OBJECT

private slots:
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
        QCOMPARE(formatClockTime(QDateTime(QDate(2024, 2, 29), time)), text);
    }

    void keysAndInputBar()
    {
        PanelFixture f;
        f.openDirect("P00001");
        chat(f.h, "m1", "P00001", "ME", "hello");
        f.settle();
        QCOMPARE(f.row("m1"), 0);
        QCOMPARE(f.list()->key(0), "dm-msg-m1");
        QCOMPARE(f.list()->rowOfKey("chat-msg-m1"), -1);
        auto *input = element<InputField>(f.panel, "dm-input");
        auto *send = element<QAbstractButton>(f.panel, "dm-send");
        QVERIFY(input && send);
        QCOMPARE(input->placeholderText(), "Message");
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
            QCOMPARE(bubble.width() + 2 * g.outerH, outer);
            QVERIFY(f.list()->textRect(0).height() > 2 * 21);
        } else {
            // As wide as the sender label, the widest part here.
            const QFontMetricsF sender(AppTheme::font(12, QFont::DemiBold));
            QCOMPARE(bubble.width(), int(std::ceil(sender.horizontalAdvance("P00001"))) + 2 * g.innerH);
        }
        QCOMPARE(bubble.left(), g.outerH);
    }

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
        QCOMPARE(mine.right() + 1, 600 - g.outerH);
        QVERIFY(mine.left() > 300);
        const int y = theirs.center().y();
        QCOMPARE(image.pixelColor(theirs.left() + 4, y), theme.surface);
        QCOMPARE(image.pixelColor(theirs.left(), y), theme.border);
        QCOMPARE(image.pixelColor(mine.right() - 4, mine.center().y()), theme.highlight);
        QCOMPARE(image.pixelColor(mine.right(), mine.center().y()), theme.highlight);
        QCOMPARE(image.pixelColor(theirs.right() + 3, y), theme.background);
        QCOMPARE(f.list()->bubble(f.row("b")).senderLabel, "You");
        QCOMPARE(f.list()->bubble(f.row("a")).senderLabel, "P00001");
    }

    void directMarksFollowTheServer()
    {
        PanelFixture f;
        f.openDirect("P00001");
        f.panel->inputField()->setText("on its way");
        QTest::mouseClick(f.panel->sendButton(), Qt::LeftButton);
        f.settle();
        QCOMPARE(f.list()->count(), 1);
        const QString id = f.list()->msgId(0);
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
        const QImage pending = f.shot().copy(text);
        QVERIFY(hasColor(pending, AppTheme::light().mutedText, AppTheme::light().text));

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
        QCOMPARE(lobby.list()->bubble(0).pending, true);
        QCOMPARE(rowItem(lobby.list(), 0)->childCount(), 3);
    }

    void send_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("left");
        QTest::newRow("lobby, spaces around") << false << true << "  hello  " << "hello" << "";
        QTest::newRow("direct, spaces around") << true << true << " hi there  " << "hi there" << "";
        QTest::newRow("lobby, only spaces") << false << true << "   " << "" << "   ";
        QTest::newRow("direct, only spaces") << true << true << "  " << "" << "  ";
        QTest::newRow("not signed in") << false << false << "hello" << "" << "hello";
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
        ChatPanel *panel = direct ? static_cast<ChatPanel *>(new DirectChatPanel(h.state, "P00001", &window))
                                  : new LobbyChatPanel(h.state, &window);
        window.resize(500, 400);
        panel->resize(500, 400);
        window.show();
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
        QCOMPARE(messages.size(), stored.isEmpty() ? 0 : 1);
        QCOMPARE(panel->messageList()->count(), messages.size());
        if (!stored.isEmpty())
            QCOMPARE(messages.first().text(), stored);
    }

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
        for (int i = 0; i < 30; ++i)
            chat(f.h, QString("m%1").arg(i), "P00001", "", QString("message %1").arg(i));
        f.openLobby(500, 300);
        // Shown for the first time: at the newest message.
        QVERIFY(f.list()->isAtEnd());
        QVERIFY(f.list()->verticalScrollBar()->maximum() > 0);
        QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 29);

        chat(f.h, "m30", "P00002", "", "while at the end");
        f.settle();
        QVERIFY(f.list()->isAtEnd());
        QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 30);

        f.list()->verticalScrollBar()->setValue(40);
        f.settle();
        const int top = f.list()->rowAt(0);
        // Notifications without a new message in this conversation.
        f.h.deliver(R"({"type":"presence","online":[{"id":"ME","busy":false},{"id":"P00001","busy":false}]})");
        chat(f.h, "d1", "P00003", "ME", "a direct message elsewhere");
        if (newMessage)
            chat(f.h, "m31", "P00001", "", "news");
        f.settle();
        if (newMessage) {
            QVERIFY(f.list()->isAtEnd());
            QCOMPARE(f.list()->rowAt(f.list()->viewport()->height() - 1), 31);
        } else {
            QCOMPARE(f.list()->verticalScrollBar()->value(), 40);
            QCOMPARE(f.list()->rowAt(0), top);
        }
        QVERIFY(waitUntil([&] { return f.h.file("history-P00003.json").contains("d1"); }));
    }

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
        QVERIFY(waitUntil([&] { return !panel->messageList()->isMeasuring(); }));
        QVERIFY(panel->messageList()->isAtEnd());
        QCOMPARE(panel->messageList()->rowAt(panel->messageList()->viewport()->height() - 1), 39);
    }

    void historyMergedWhileOpen()
    {
        PanelFixture f;
        QList<ChatMessage> stored;
        for (int i = 0; i < 40; ++i)
            stored.append(ChatMessage(QString("old%1").arg(i), "P00001", QString("ME"), QString("stored %1").arg(i),
                                      UtcTime{1'700'000'000'000'000 + i}, ChatStatus::accepted));
        ChatHistoryStore history = f.h.lobbyHistory.forPeer("P00001");
        await(history.save(stored));
        for (int i = 0; i < 12; ++i)
            chat(f.h, QString("new%1").arg(i), "P00001", "ME", QString("new %1").arg(i));
        f.openDirect("P00001", 500, 300);
        QVERIFY(f.list()->isAtEnd());
        const QRect newest = f.list()->rowRect(f.row("new11"));
        const QRect before = f.list()->rowRect(f.row("new5"));

        await(f.h.state.selectConversation(QString("P00001")));
        f.settle();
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

    void selectAcrossBubblesAndCopy()
    {
        PanelFixture f;
        f.openLobby(600, 400);
        chat(f.h, "a", "P00001", "", "alpha beta");
        chat(f.h, "b", "P00002", "", "gamma delta");
        chat(f.h, "c", "P00002", "", "epsilon");
        f.settle();
        MessageList *list = f.list();
        QWidget *viewport = list->viewport();
        const QRect first = list->textRect(0);
        const QRect second = list->textRect(1);
        QTest::mousePress(viewport, Qt::LeftButton, {}, first.topLeft() + QPoint(1, 3));
        QTest::mouseMove(viewport, list->rowRect(0).center());
        QTest::mouseMove(viewport, second.bottomRight() + QPoint(30, -3));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, second.bottomRight() + QPoint(30, -3));
        QCOMPARE(list->selectedText(), "alpha beta\ngamma delta");
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "alpha beta\ngamma delta");

        // Part of one message, from its middle.
        QTest::mousePress(viewport, Qt::LeftButton, {}, second.topRight() + QPoint(-1, 3));
        QTest::mouseMove(viewport, second.topLeft() + QPoint(1, 3));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, second.topLeft() + QPoint(1, 3));
        QCOMPARE(list->selectedText(), "gamma delta");

        // A double click takes the word under the pointer.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, first.topRight() + QPoint(-2, 3));
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "beta");

        // Nothing selected: Ctrl+C takes the whole message last clicked.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, list->textRect(2).center());
        QVERIFY(list->selection().isEmpty());
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "epsilon");
    }

    void contextMenuCopy_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("copied");
        QTest::newRow("nothing selected") << false << "second message";
        QTest::newRow("a selection") << true << "first";
    }
    void contextMenuCopy()
    {
        QFETCH(bool, selected);
        QFETCH(QString, copied);
        PanelFixture f;
        f.openLobby();
        chat(f.h, "a", "P00001", "", "first message");
        chat(f.h, "b", "P00001", "", "second message");
        f.settle();
        if (selected)
            f.list()->selectText({0, 0}, {0, 5});
        QGuiApplication::clipboard()->clear();
        QString offered;
        QTimer::singleShot(0, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            offered = menu->actions().first()->text();
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        const QPoint at = f.list()->textRect(1).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.list()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.list()->viewport(), &event);
        QCOMPARE(offered, "Copy");
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
    }

    void inputLimit_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("paste");
        QTest::newRow("typed letter") << "a" << false;
        QTest::newRow("pasted emoji") << "👍🏽" << true;
        QTest::newRow("pasted family") << "👨‍👩‍👧" << true;
    }
    void inputLimit()
    {
        QFETCH(QString, unit);
        QFETCH(bool, paste);
        PanelFixture f;
        f.openLobby();
        InputField *input = f.panel->inputField();
        input->setFocus();
        if (paste) {
            QGuiApplication::clipboard()->setText(unit.repeated(4001));
            input->paste();
        } else {
            input->setText(unit.repeated(4000));
            input->end(false);
            QTest::keyClicks(input, "b");
        }
        QCOMPARE(input->text(), unit.repeated(4000));
        QVERIFY(f.h.state.sendLobbyMessage(input->text()));
    }

    void plainText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("bold") << "<b>not bold</b> at all";
        QTest::newRow("image") << "<img src=\"https://example.com/x.png\"> here";
        QTest::newRow("link") << "<a href=\"https://example.com\">click</a> https://example.com";
        QTest::newRow("entity") << "&lt;b&gt; &amp; &#65;";
    }
    void plainText()
    {
        QFETCH(QString, text);
        PanelFixture f;
        f.openLobby(1000, 400);
        chat(f.h, "m1", "P00001", "", text);
        f.settle();
        QCOMPARE(f.list()->bubble(0).text, text);
        QVERIFY(rowItem(f.list(), 0)->text(QAccessible::Name).contains(text));
        // Laid out as its characters: as wide as they are in the body font.
        const QFontMetricsF body(AppTheme::light().body.font());
        QCOMPARE(f.list()->textRect(0).width(), int(std::ceil(body.horizontalAdvance(text))));
        f.list()->selectText({0, 0}, {0, int(text.size())});
        f.list()->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void bidiControlsStayInTheirMessage()
    {
        PanelFixture f;
        f.openLobby(1000, 400);
        const QString text = QString::fromUtf8("invoice\u202Egnp.exe and \u2067more\u200F");
        chat(f.h, "m1", "P00001", "", text);
        f.settle();
        // Each control shows as a visible sign and copies as itself.
        const QFontMetricsF body(AppTheme::light().body.font());
        QString shown = text;
        for (QChar &c : shown) {
            if (c.unicode() == 0x202E || c.unicode() == 0x2067 || c.unicode() == 0x200F)
                c = QChar(0x25CC);
        }
        QCOMPARE(f.list()->textRect(0).width(), int(std::ceil(body.horizontalAdvance(shown))));
        f.list()->selectText({0, 0}, {0, int(text.size())});
        QCOMPARE(f.list()->selectedText(), text);
    }

    void longWordWraps()
    {
        PanelFixture f;
        f.openLobby(400, 600);
        const QString word = QString("x").repeated(4000);
        chat(f.h, "m1", "P00001", "", word);
        f.settle();
        // The scroll bar takes its share of the width.
        const int width = f.list()->viewport()->width();
        QVERIFY(width < 400);
        const QRect bubble = f.list()->bubbleRect(0);
        const BubbleGeometry g = BubbleGeometry::forWidth(width);
        QCOMPARE(bubble.width() + 2 * g.outerH, int(MessageBubble::maxOuterWidth(width)));
        const QFontMetricsF body(AppTheme::light().body.font());
        const int lines = f.list()->textRect(0).height() / 21;
        QVERIFY(lines >= int(body.horizontalAdvance(word) / g.textWidth));
    }

private:
    // More pixels of `wanted` than of `other` in a picture of text.
    static bool hasColor(const QImage &image, const QColor &wanted, const QColor &other)
    {
        int w = 0;
        int o = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                w += c == wanted;
                o += c == other;
            }
        }
        return w > 0 && w > o;
    }
};

QTEST_MAIN(ChatPanelsTest)
#include "tst_chat_panels.moc"
