#include "chat_panel_support.h"

#include "ui/app_theme.h"
#include "ui/input_field.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QTimer>

using namespace halvern;
using namespace halvern::testing;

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
        QTest::mousePress(viewport, Qt::LeftButton, {}, first.topLeft() + QPoint(1, 3));
        QTest::mouseMove(viewport, list->rowRect(0).center());
        QTest::mouseMove(viewport, second.bottomRight() + QPoint(30, -3));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, second.bottomRight() + QPoint(30, -3));
        QCOMPARE(list->selectedText(), "alpha beta\ngamma delta");
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), "alpha beta\ngamma delta");

        // Backwards, within one message.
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
};

QTEST_MAIN(ChatTextTest)
#include "tst_chat_text.moc"
