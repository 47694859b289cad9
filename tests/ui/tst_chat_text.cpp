/*
 * Qt Test suite for the text of the chat message list. It checks mouse and keyboard selection and
 * copying, context-menu copy, the input field's grapheme limit, that message text is laid out as
 * plain characters, how bidi controls are shown and copied, which side text starts on, and
 * wrapping of one very long word. Each test opens a lobby PanelFixture, posts messages with chat
 * and settles before it reads positions from textRect and bubbleRect or colours from shot.
 * selectText takes positions as {row, offset} pairs, and inkColumns turns a screenshot band into
 * the columns where something was drawn.
 */
#include "chat_panel_support.h"

#include "ui/common/app_theme.h"
#include "ui/common/input_field.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <climits>

using namespace halvern;
using namespace halvern::testing;

namespace {

// The leftmost and rightmost columns of `band` holding a pixel unlike `ground`.
std::pair<int, int> inkColumns(const QImage &image, const QRect &band, const QColor &ground)
{
    // If the band holds no ink, first stays INT_MAX and last stays INT_MIN. Callers detect this
    // with first <= last.
    int first = INT_MAX;
    int last = INT_MIN;
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts as ink when its red, green and blue distances from the ground add up
            // to more than 90. For example, 40 darker in each channel gives 120, while faint
            // antialiasing near the ground is ignored.
            if (qAbs(c.red() - ground.red()) + qAbs(c.green() - ground.green()) + qAbs(c.blue() - ground.blue()) > 90) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

} // namespace

// The text of the chat panels: selecting and copying it, plain text only,
// wrapping, and the input field's limit.
class ChatTextTest : public QObject {
    Q_OBJECT

private slots:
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
        // The press lands 1 px inside the first text's top left, and the release is 30 px right of
        // the second text, so the drag covers all of both messages.
        QTest::mousePress(viewport, Qt::LeftButton, {}, first.topLeft() + QPoint(1, 3));
        QTest::mouseMove(viewport, list->rowRect(0).center());
        QTest::mouseMove(viewport, second.bottomRight() + QPoint(30, -3));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, second.bottomRight() + QPoint(30, -3));
        // Text from separate messages is joined with a newline.
        QCOMPARE(list->selectedText(), "alpha beta\ngamma delta");
        // Clearing the clipboard first means the check can't pass on what an earlier copy left
        // there.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "alpha beta\ngamma delta");

        // Backwards, within one message.
        QTest::mousePress(viewport, Qt::LeftButton, {}, second.topRight() + QPoint(-1, 3));
        // A drag from right to left inside one message still selects that message's text in its
        // normal order.
        QTest::mouseMove(viewport, second.topLeft() + QPoint(1, 3));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, second.topLeft() + QPoint(1, 3));
        QCOMPARE(list->selectedText(), "gamma delta");

        // A double click takes the word under the pointer.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, first.topRight() + QPoint(-2, 3));
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "beta");

        // Nothing selected: Ctrl+C takes the whole message last clicked.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, list->textRect(2).center());
        // A plain click clears the selection but makes message 2 the one Ctrl+C copies.
        QVERIFY(list->selection().isEmpty());
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "epsilon");
    }

    // copied is the clipboard text expected after choosing the menu's first entry. Selecting
    // {0,0}..{0,5} takes "first", which wins over the message under the pointer.
    void contextMenuCopy_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("mergedInFront");
        QTest::addColumn<QString>("copied");
        QTest::newRow("nothing selected") << false << false << "second message";
        QTest::newRow("a selection") << true << false << "first";
        // Older messages arrive while the menu is open: the menu still copies
        // the message it was opened on.
        QTest::newRow("history merged in front") << false << true << "second message";
    }
    void contextMenuCopy()
    {
        QFETCH(bool, selected);
        QFETCH(bool, mergedInFront);
        QFETCH(QString, copied);
        PanelFixture f;
        f.openLobby();
        chat(f.h, "a", "P00001", "", "first message", "2026-01-01T10:00:00Z");
        chat(f.h, "b", "P00001", "", "second message", "2026-01-01T10:00:01Z");
        f.settle();
        if (selected)
            f.list()->selectText({0, 0}, {0, 5});
        QGuiApplication::clipboard()->clear();
        const QPoint at = f.list()->textRect(1).center();
        // The event is sent to the viewport at the centre of the second message's text, as a right
        // click there would be.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.list()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.list()->viewport(), &event);
        QVERIFY(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QCOMPARE(menu->actions().first()->text(), "Copy");
        if (mergedInFront) {
            // As a merge of older history does: rows put in front of the open menu's.
            const auto older = [](const QString &id, const QString &text) {
                return MessageList::Row{id, MessageBubble{"P00002", text, "09:00", false, false, std::nullopt}};
            };
            // replaceRows(0, 0, ...) removes nothing and inserts the two rows at the top, which
            // moves message b from row 1 to row 3.
            f.list()->replaceRows(0, 0, {older("old1", "older one"), older("old2", "older two")});
            f.settle();
            QCOMPARE(f.list()->count(), 4);
            QCOMPARE(f.row("b"), 3);
        }
        // Down then Return chooses the first entry, "Copy".
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return QGuiApplication::clipboard()->text() == copied; }));
    }

    // Up and Down walk the messages, Shift selects whole messages, Ctrl+C
    // copies, and the Menu key opens the menu of the current message.
    void messagesByKeyboard()
    {
        PanelFixture f;
        f.openLobby(600, 400);
        chat(f.h, "a", "P00001", "", "alpha");
        chat(f.h, "b", "P00002", "", "beta");
        chat(f.h, "c", "P00002", "", "gamma");
        f.settle();
        MessageList *list = f.list();
        // The window has to be active before the list can take keyboard focus.
        f.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.window));
        list->setFocus(Qt::TabFocusReason);
        QCOMPARE(list->currentRow(), -1);
        // With no current row, Up goes to the last message, row 2.
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentRow(), 2);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentRow(), 1);
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "beta");
        // Shift+Up from row 1 extends the selection over whole messages, rows 0 and 1.
        QTest::keyClick(list, Qt::Key_Up, Qt::ShiftModifier);
        QCOMPARE(list->selectedText(), "alpha\nbeta");
        QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
        // The two Shift+Down presses move the end past the anchor to row 2, so the selection
        // becomes rows 1 and 2.
        QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(list->selectedText(), "beta\ngamma");
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "beta\ngamma");
        // A plain Up clears the selection and moves current from 2 back to 1.
        QTest::keyClick(list, Qt::Key_Up);
        QVERIFY(list->selection().isEmpty());
        QCOMPARE(list->currentRow(), 1);
        // The current message wears the focus ring, the screen reader is told.
        list->viewport()->repaint();
        const QImage shot = f.shot();
        const QRect bubble = list->bubbleRect(1);
        // The focus ring is drawn 2 px outside the current bubble in the theme's primary colour.
        QCOMPARE(shot.pixelColor(bubble.left() - 2, bubble.center().y()), AppTheme::light().primary);
        QAccessibleInterface *item = rowItem(list, 1);
        QVERIFY(item->state().focused);
        QVERIFY(!rowItem(list, 2)->state().focused);

        QGuiApplication::clipboard()->clear();
        // What the platform sends for the Menu key, wherever the pointer is.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), list->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(list, &menuKey);
        QVERIFY(waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        QVERIFY(waitUntil([] { return QGuiApplication::clipboard()->text() == "beta"; }));
    }

    // unit is one grapheme: a letter, an emoji with a skin-tone modifier, or a family joined by
    // zero-width joiners. Each counts once toward the 4000 limit however many code units it takes.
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
            // Pasting 4001 graphemes keeps the first 4000 whole ones.
            QGuiApplication::clipboard()->setText(unit.repeated(4001));
            input->paste();
        } else {
            input->setText(unit.repeated(4000));
            // end(false) moves the cursor to the end without selecting, so the typed "b" would be
            // appended and is refused.
            input->end(false);
            QTest::keyClicks(input, "b");
        }
        QCOMPARE(input->text(), unit.repeated(4000));
        // Text exactly at the limit is still accepted for sending.
        QVERIFY(f.h.state.sendLobbyMessage(input->text()));
    }

    // Markup, links and character entities must appear as typed, with nothing rendered or decoded.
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
        // The text box is exactly as wide as the raw characters in the body font, which rules out
        // any tag being turned into formatting.
        QCOMPARE(f.list()->textRect(0).width(), int(std::ceil(body.horizontalAdvance(text))));
        f.list()->selectText({0, 0}, {0, int(text.size())});
        f.list()->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void bidiControlsStayInTheirMessage()
    {
        PanelFixture f;
        f.openLobby(1000, 400);
        // The text holds three bidi controls: U+202E right-to-left override, U+2067 right-to-left
        // isolate and U+200F right-to-left mark.
        const QString text = QString::fromUtf8("invoice\u202Egnp.exe and \u2067more\u200F");
        chat(f.h, "m1", "P00001", "", text);
        f.settle();
        // Each control shows as a visible sign and copies as itself.
        const QFontMetricsF body(AppTheme::light().body.font());
        QString shown = text;
        // Each control is swapped for U+25CC, the dotted circle, to work out the width the visible
        // signs should take.
        for (QChar &c : shown) {
            if (c.unicode() == 0x202E || c.unicode() == 0x2067 || c.unicode() == 0x200F)
                c = QChar(0x25CC);
        }
        QCOMPARE(f.list()->textRect(0).width(), int(std::ceil(body.horizontalAdvance(shown))));
        f.list()->selectText({0, 0}, {0, int(text.size())});
        // Selecting the whole row copies the original controls, not the signs shown for them.
        QCOMPARE(f.list()->selectedText(), text);
    }

    // A message that reads right to left starts at the bubble's right edge and
    // its sender label stands there too; its direction comes from its first
    // strong character, never from a bidi control in it.
    void textStandsAtItsStartSide_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("latin") << "hello" << false;
        QTest::newRow("hebrew") << QString::fromUtf8("שלום") << true;
        QTest::newRow("arabic") << QString::fromUtf8("مرحبا") << true;
        QTest::newRow("digits, then hebrew") << QString::fromUtf8("42 שלום") << true;
        QTest::newRow("latin, then hebrew") << QString::fromUtf8("ok שלום") << false;
        QTest::newRow("hebrew over two lines") << QString::fromUtf8("שלום\nעולם") << true;
        QTest::newRow("override ahead of latin") << QString::fromUtf8("\u202Ehello") << false;
        QTest::newRow("left-to-right override ahead of hebrew") << QString::fromUtf8("\u202Dשלום") << true;
    }
    void textStandsAtItsStartSide()
    {
        QFETCH(QString, text);
        QFETCH(bool, rightToLeft);
        PanelFixture f;
        // The long name makes row 0's sender label wider than its short text. In row 1, six copies
        // of the text joined by spaces outgrow the short label "P00002".
        await(f.h.state.renamePeer("P00001", "Someone with a rather long name"));
        f.openLobby(1000, 400);
        // A short text under a long sender label, and a long text under a short one.
        chat(f.h, "m1", "P00001", "", text);
        chat(f.h, "m2", "P00002", "",
             QStringList(6, QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))).join(' '));
        f.settle();
        const QImage shot = f.shot();
        const QColor ground = AppTheme::light().surface;
        for (const int row : {0, 1}) {
            const QRect textBox = f.list()->textRect(row);
            const QRect bubble = f.list()->bubbleRect(row);
            const auto [textFirst, textLast] = inkColumns(shot, textBox, ground);
            // The sender band runs from 2 px below the bubble's top to 2 px above the text box,
            // across the text box's width.
            const QRect senderBand(textBox.left(), bubble.top() + 2, textBox.width(), textBox.top() - bubble.top() - 4);
            const auto [senderFirst, senderLast] = inkColumns(shot, senderBand, ground);
            QVERIFY(textFirst <= textLast && senderFirst <= senderLast);
            // Row 0: the text is the narrower; row 1: the sender label is.
            const int first = row == 0 ? textFirst : senderFirst;
            const int last = row == 0 ? textLast : senderLast;
            // The start gap is measured from the side the text begins on: the right edge for
            // right-to-left, the left edge otherwise.
            const int startGap = rightToLeft ? textBox.right() - last : first - textBox.left();
            const int endGap = rightToLeft ? first - textBox.left() : textBox.right() - last;
            // The narrower item must start within 3 px of its start side and leave over 20 px free
            // at its other end.
            QVERIFY2(startGap <= 3 && endGap > 20, qPrintable(QStringLiteral("row %1: ink %2..%3 in %4..%5")
                                                                  .arg(row)
                                                                  .arg(first)
                                                                  .arg(last)
                                                                  .arg(textBox.left())
                                                                  .arg(textBox.right())));
        }
        // Copying still gives the characters in their order.
        f.list()->selectText({0, 0}, {0, int(text.size())});
        QCOMPARE(f.list()->selectedText(), text);
    }

    // A 4000-character word with no spaces still wraps inside the bubble and is not cut off.
    void longWordWraps()
    {
        PanelFixture f;
        f.openLobby(400, 600);
        const QString word = QString("x").repeated(4000);
        chat(f.h, "m1", "P00001", "", word);
        f.settle();
        // The scroll bar takes its share of the width.
        const int width = f.list()->viewport()->width();
        // The viewport is narrower than 400 px because the vertical scroll bar takes part of it.
        QVERIFY(width < 400);
        const QRect bubble = f.list()->bubbleRect(0);
        const BubbleGeometry g = BubbleGeometry::forWidth(width);
        // The bubble plus both outer margins reaches the largest outer width allowed for this
        // viewport width.
        QCOMPARE(bubble.width() + 2 * g.outerH, int(MessageBubble::maxOuterWidth(width)));
        const QFontMetricsF body(AppTheme::light().body.font());
        // Lines are counted by dividing the text height by 21 px per line; the word's advance
        // divided by the text width, rounded down, is the fewest lines that can hold it.
        const int lines = f.list()->textRect(0).height() / 21;
        QVERIFY(lines >= int(body.horizontalAdvance(word) / g.textWidth));
    }
};

// QTEST_MAIN supplies main(), creates the application object this suite needs for the clipboard
// and menus, and runs each private slot.
QTEST_MAIN(ChatTextTest)
#include "tst_chat_text.moc"
