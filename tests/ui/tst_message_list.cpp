/*
 * Checks the message list widget on its own. The fixture fills it with generated rows and waits
 * until it has stopped measuring. The checks cover several guarantees. Every row height must equal
 * a bubble measured alone, and replaceRows must keep ids, keys and contiguous row rectangles.
 * Edits above the visible rows and resizes must keep what is on screen, and a bubble update must
 * move only later rows. The accessibility tree must mirror the rows and follow edits.
 */
#include "common/wait.h"

#include "ui/chat/message_list.h"

#include <QAccessible>
#include <QScrollBar>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

MessageList::Row row(const QString &msgId, const QString &text, bool mine = false)
{
    // Own rows are written by "You", others by P00001, all at 10:00.
    return {msgId, MessageBubble{mine ? "You" : "P00001", text, "10:00", mine, false, std::nullopt}};
}

// Short and long texts, emoji and line breaks, as a conversation has them.
QList<MessageList::Row> rows(int count, const QString &prefix = "m", int from = 0)
{
    // Ids run prefix+i from from. Rows where i%3 is 0 are own, i%7==3 adds a tail repeated three
    // times that wraps, and i%11==5 adds two line breaks. For example i=3 gives an own, long row,
    // and i=5 gives a row of three lines.
    QList<MessageList::Row> made;
    for (int i = from; i < from + count; ++i) {
        QString text = QStringLiteral("message %1 👍").arg(i);
        if (i % 7 == 3)
            text += QStringLiteral(" with a tail long enough to wrap at the widths used in these tests").repeated(3);
        if (i % 11 == 5)
            text += QStringLiteral("\nsecond line\nthird line");
        made.append(row(prefix + QString::number(i), text, i % 3 == 0));
    }
    return made;
}

struct ListFixture {
    MessageList list;

    explicit ListFixture(int count, int width = 500, int height = 300)
    {
        list.resize(width, height);
        // Inserts at position 0 without removing anything.
        list.replaceRows(0, 0, rows(count));
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        settle();
    }
    void settle()
    {
        // Heights are guessed first and then measured, so checks wait until measuring has
        // finished.
        QVERIFY(waitUntil([&] { return !list.isMeasuring(); }));
    }
    // The id of the row at the viewport's top edge.
    QString topMsgId() { return list.msgId(list.rowAt(0)); }
    QStringList msgIds() const
    {
        QStringList ids;
        for (int i = 0; i < list.count(); ++i)
            ids.append(list.msgId(i));
        return ids;
    }
};

} // namespace

class MessageListTest : public QObject {
    Q_OBJECT

private slots:
    // Each of 1000 rows must be as tall as a BubbleLayout measured alone at the viewport's width.
    // The scrollbar maximum must be their sum less the viewport height, leaving no space beyond
    // the rows.
    void heightsBecomeExact()
    {
        ListFixture f(1000);
        // Every guessed height was replaced by the measured one.
        BubbleFrame frame;
        frame.setWidth(f.list.viewport()->width());
        int total = 0;
        for (int i = 0; i < f.list.count(); ++i) {
            BubbleLayout alone(f.list.msgId(i), f.list.bubble(i));
            alone.measure(frame, false);
            QCOMPARE(f.list.rowRect(i).height(), alone.height());
            total += alone.height();
        }
        QCOMPARE(f.list.verticalScrollBar()->maximum(), total - f.list.viewport()->height());
    }

    // Each row replaces removed rows at position at with inserted ids. "keep one of three" removes
    // m1 to m3 and puts m2 back as a new row; "reorder" replaces all four rows.
    void edits_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QStringList>("inserted");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("append") << 4 << 0 << QStringList{"n1"} << QStringList{"m0", "m1", "m2", "m3", "n1"};
        QTest::newRow("in front") << 0 << 0 << QStringList{"n1", "n2"}
                                  << QStringList{"n1", "n2", "m0", "m1", "m2", "m3"};
        QTest::newRow("drop two") << 1 << 2 << QStringList{} << QStringList{"m0", "m3"};
        QTest::newRow("keep one of three") << 1 << 3 << QStringList{"m2"} << QStringList{"m0", "m2"};
        QTest::newRow("reorder") << 0 << 4 << QStringList{"m3", "m2", "m1", "m0"}
                                 << QStringList{"m3", "m2", "m1", "m0"};
    }
    void edits()
    {
        QFETCH(int, at);
        QFETCH(int, removed);
        QFETCH(QStringList, inserted);
        QFETCH(QStringList, expected);
        ListFixture f(4);
        QList<MessageList::Row> arriving;
        for (const QString &id : inserted)
            arriving.append(row(id, "text of " + id));
        f.list.replaceRows(at, removed, arriving);
        f.settle();
        QCOMPARE(f.msgIds(), expected);
        for (int i = 0; i < expected.size(); ++i) {
            // Each id maps back to its position through its key. Each row starts one pixel after
            // the previous row's bottom, since QRect's bottom is top+height-1.
            QCOMPARE(f.list.rowOfKey(f.list.keyPrefix() + expected[i]), i);
            if (i > 0)
                QCOMPARE(f.list.rowRect(i).top(), f.list.rowRect(i - 1).bottom() + 1);
        }
        // An id not in the list gives -1.
        QCOMPARE(f.list.rowOfMsgId("gone"), -1);
    }

    void editsAboveKeepTheScreen_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("inserted");
        QTest::newRow("history in front") << 0 << 0 << 50;
        QTest::newRow("rows above removed") << 2 << 10 << 0;
        QTest::newRow("rows above replaced") << 0 << 20 << 5;
    }
    void editsAboveKeepTheScreen()
    {
        QFETCH(int, at);
        QFETCH(int, removed);
        QFETCH(int, inserted);
        ListFixture f(200);
        // Row rectangles are in viewport coordinates, so adding the scroll value puts the top 7
        // pixels into row 100.
        f.list.verticalScrollBar()->setValue(f.list.rowRect(100).top() + f.list.verticalScrollBar()->value() + 7);
        f.settle();
        const QString top = f.topMsgId();
        const QRect before = f.list.rowRect(f.list.rowAt(0));
        f.list.selectText({110, 2}, {111, 4});
        const QString selected = f.list.selectedText();
        // Every case edits rows above row 100, using h-prefixed ids that cannot clash with the m
        // rows. The same message must stay at the same spot, the selection must keep its text, and
        // the list must not jump to its end.
        f.list.replaceRows(at, removed, rows(inserted, "h"));
        f.settle();
        QCOMPARE(f.topMsgId(), top);
        QCOMPARE(f.list.rowRect(f.list.rowAt(0)), before);
        QCOMPARE(f.list.selectedText(), selected);
        QVERIFY(!f.list.isAtEnd());
    }

    void resizeKeepsTheScreen_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::newRow("at the end") << true;
        QTest::newRow("in the middle") << false;
    }
    void resizeKeepsTheScreen()
    {
        QFETCH(bool, atEnd);
        // 300 rows at 700 wide are narrowed to 260, once scrolled to the end and once halfway
        // down.
        ListFixture f(300, 700, 400);
        if (atEnd)
            f.list.scrollToEnd();
        else
            f.list.verticalScrollBar()->setValue(f.list.verticalScrollBar()->maximum() / 2);
        f.settle();
        const QString top = f.topMsgId();
        const int offset = f.list.rowRect(f.list.rowAt(0)).top();
        const int wideMaximum = f.list.verticalScrollBar()->maximum();
        f.list.resize(260, 400);
        f.settle();
        if (atEnd) {
            QVERIFY(f.list.isAtEnd());
        } else {
            QCOMPARE(f.topMsgId(), top);
            QCOMPARE(f.list.rowRect(f.list.rowAt(0)).top(), offset);
        }
        // Narrower bubbles wrap more: the list grew.
        QVERIFY(f.list.verticalScrollBar()->maximum() > wideMaximum);
    }

    // Changing only the mark leaves row 2 in place. Longer text makes row 3 taller than row 2 and
    // pushes row 4 down to stay contiguous.
    void updatesTouchTheirRowOnly()
    {
        ListFixture f(20);
        const QRect other = f.list.rowRect(2);
        MessageBubble changed = f.list.bubble(3);
        changed.mark = QStringLiteral("✓✓");
        f.list.setBubble(3, changed);
        f.settle();
        QCOMPARE(f.list.bubble(3).mark, changed.mark);
        QCOMPARE(f.list.rowRect(2), other);
        changed.text =
            QStringLiteral("now much longer than before, long enough to need more lines than it had ").repeated(3);
        f.list.setBubble(3, changed);
        f.settle();
        QVERIFY(f.list.rowRect(3).height() > f.list.rowRect(2).height());
        QCOMPARE(f.list.rowRect(4).top(), f.list.rowRect(3).bottom() + 1);
    }

    // The list exposes 30 items named "author, text, time", each with text and time children.
    // Rectangles are in global coordinates, and the last row, below the viewport, reports
    // offscreen.
    void accessibleRows()
    {
        ListFixture f(30);
        QAccessibleInterface *items = QAccessible::queryAccessibleInterface(&f.list);
        QVERIFY(items);
        QCOMPARE(items->role(), QAccessible::List);
        QCOMPARE(items->childCount(), 30);
        QAccessibleInterface *second = items->child(1);
        QVERIFY(second);
        QCOMPARE(second->text(QAccessible::Name), "P00001, message 1 👍, 10:00");
        QCOMPARE(items->indexOfChild(second), 1);
        QCOMPARE(second->parent(), items);
        QCOMPARE(second->child(1)->text(QAccessible::Name), "message 1 👍");
        QCOMPARE(second->child(2)->text(QAccessible::Name), "10:00");
        f.list.verticalScrollBar()->setValue(0);
        const QRect bubble = f.list.bubbleRect(1);
        QCOMPARE(second->rect(), QRect(f.list.viewport()->mapToGlobal(bubble.topLeft()), bubble.size()));
        QCOMPARE(items->childAt(second->rect().center().x(), second->rect().center().y()), second);
        QVERIFY(!second->state().offscreen);
        QVERIFY(items->child(29)->state().offscreen);

        // Rows move with edits above them; a removed row's item goes with it.
        const QAccessible::Id id = QAccessible::uniqueId(second);
        // Two rows inserted in front move the same interface from index 1 to 3. Removing that row
        // drops its interface, leaving 30+2-1=31 items.
        f.list.replaceRows(0, 0, rows(2, "h"));
        QCOMPARE(items->indexOfChild(second), 3);
        f.list.replaceRows(3, 1, {});
        QCOMPARE(QAccessible::accessibleInterface(id), nullptr);
        QCOMPARE(items->childCount(), 31);
    }
};

QTEST_MAIN(MessageListTest)
#include "tst_message_list.moc"
