/*
 * Drives the conversation header through an application-state harness and checks what it shows.
 * Each slot builds its own fixture, so no state carries between tests. The fixture is a 600-wide
 * window holding one header. A slot signs in, feeds presence JSON or chat messages, and selects a
 * conversation. It then reads back the visible label texts, the status line's colour and
 * accessible name, the call and rename buttons, their geometry and the painted lobby icon. Every
 * read follows a redrawn() call made after the state changed.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "ui/common/app_theme.h"
#include "ui/chat/conversation_header.h"
#include "ui/common/elided_label.h"
#include "ui/common/icons.h"

#include <QDialog>
#include <QPainter>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Members are initialised in declaration order, so h.state and window exist before the header is
// built from them. The header is a child of window, which deletes it when the fixture goes.
struct HeaderFixture {
    Harness h;
    QWidget window;
    ConversationHeader *header = new ConversationHeader(h.state, &window);

    HeaderFixture()
    {
        window.resize(600, 400);
        // Only the width is forced; the height follows the header's own size hint.
        header->resize(600, header->sizeHint().height());
        window.show();
    }
    void open(const QString &peer)
    {
        await(h.state.selectConversation(peer));
        redrawn();
    }
    // Walks the header's labels in findChildren order and keeps only the visible ones. This is why
    // the expected lists have two entries, or three when an alias adds a line.
    QStringList lines() const
    {
        QStringList texts;
        for (const ElidedLabel *label : header->findChildren<ElidedLabel *>()) {
            if (label->isVisible())
                texts.append(label->text());
        }
        return texts;
    }
    // Depends on the status label being the last ElidedLabel child, just as the tests take the
    // title to be the first. Changing the order in which the header creates its labels would point
    // these at other labels.
    ElidedLabel *statusLine() const { return header->findChildren<ElidedLabel *>().last(); }
    QToolButton *button(const QString &key) const { return element<QToolButton>(header, key); }
};

} // namespace

class ConversationHeaderTest : public QObject {
    Q_OBJECT

private slots:
    // With no conversation selected the header shows the lobby. Three ids arrive as present and
    // the count reads 2, so the signed-in id is not counted. Busy P00002 is still counted.
    void lobbyCountsPresentPeers()
    {
        HeaderFixture f;
        f.h.signIn("ME0001");
        redrawn();
        QCOMPARE(f.lines(), (QStringList{"Lobby", "0 online"}));
        QVERIFY(!f.button("header-call")->isVisible());
        QVERIFY(!f.button("header-rename")->isVisible());
        f.h.deliver(
            R"({"type":"presence","online":[{"id":"ME0001","busy":false},{"id":"P00001","busy":false},{"id":"P00002","busy":true}]})");
        redrawn();
        QCOMPARE(f.lines(), (QStringList{"Lobby", "2 online"}));
        // Icon, title and count on one line.
        const auto middle = [&](const QWidget *w) { return w->mapTo(f.header, w->rect().center()).y(); };
        const QList<ElidedLabel *> labels = f.header->findChildren<ElidedLabel *>();
        const ElidedLabel *title = labels.first();
        // Title and count share a line when their vertical centres are within 2 pixels. The count
        // must also start to the right of the title.
        QVERIFY(qAbs(middle(f.statusLine()) - middle(title)) <= 2);
        QVERIFY(f.statusLine()->mapTo(f.header, QPoint()).x() > title->mapTo(f.header, QPoint()).x());
        // Neither label may be narrower than its size hint, so neither text is elided at 600 wide.
        for (const ElidedLabel *label : {title, static_cast<const ElidedLabel *>(f.statusLine())})
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
    }

    // Each row gives PEER01's presence, whether it sent a message two days ago, whether a call to
    // OTHER1 is under way, and the expected status text, colour and call-button state. Only the
    // present, free peer with no call running can be called.
    void peerStatusAndCallButton_data()
    {
        QTest::addColumn<QString>("presence");
        QTest::addColumn<bool>("messageTwoDaysAgo");
        QTest::addColumn<bool>("callingSomebody");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("callEnabled");
        QTest::newRow("present, free") << "free" << false << false << "online"
                                       << "online" << true;
        QTest::newRow("present, busy") << "busy" << false << false << "busy"
                                       << "muted" << false;
        QTest::newRow("present, while calling") << "free" << false << true << "online"
                                                << "online" << false;
        QTest::newRow("absent with a message") << "absent" << true << false << "last message 18:40"
                                               << "muted" << false;
        QTest::newRow("absent, no message") << "absent" << false << false << "offline"
                                            << "muted" << false;
    }
    void peerStatusAndCallButton()
    {
        QFETCH(QString, presence);
        QFETCH(bool, messageTwoDaysAgo);
        QFETCH(bool, callingSomebody);
        QFETCH(QString, status);
        QFETCH(QString, color);
        QFETCH(bool, callEnabled);
        HeaderFixture f;
        f.h.signIn("ME0001");
        // The own id and OTHER1 are always present. PEER01 is added unless the row says absent,
        // with its busy flag taken from the row.
        QString online = R"({"id":"ME0001","busy":false},{"id":"OTHER1","busy":false})";
        if (presence != "absent")
            online += QStringLiteral(R"(,{"id":"PEER01","busy":%1})").arg(presence == "busy" ? "true" : "false");
        f.h.deliver(QStringLiteral(R"({"type":"presence","online":[%1]})").arg(online));
        if (messageTwoDaysAgo) {
            // The time is built as 18:40 local two days back and sent as UTC. The header must
            // convert it back, so the expected "last message 18:40" holds in any time zone.
            const QDateTime local(QDate::currentDate().addDays(-2), QTime(18, 40));
            f.h.chat("m1", "PEER01", "ME0001", local.toUTC().toString(Qt::ISODate));
        }
        // A call already placed to OTHER1 disables calling PEER01 even while PEER01 is free.
        if (callingSomebody)
            f.h.state.placeCall("OTHER1");
        f.open("PEER01");
        QCOMPARE(f.lines(), (QStringList{"PEER01", status}));
        const AppTheme &theme = AppTheme::light();
        // The colour name maps to the light theme: "online" to theme.online, anything else to
        // mutedText.
        QCOMPARE(f.statusLine()->palette().color(QPalette::WindowText),
                 color == "online" ? theme.online : theme.mutedText);
        QCOMPARE(f.statusLine()->accessibleName(), status);
        QCOMPARE(f.button("header-call")->isEnabled(), callEnabled);
        QVERIFY(f.button("header-rename")->isEnabled());
        QCOMPARE(f.button("header-call")->accessibleName(), QString("Call"));
        QCOMPARE(f.button("header-rename")->accessibleName(), QString("Rename"));
        // Clicking an enabled call button starts a call to this peer. After the redraw the button
        // is disabled, as in the "while calling" row.
        if (callEnabled) {
            QTest::mouseClick(f.button("header-call"), Qt::LeftButton);
            QVERIFY(f.h.state.callPhase() == CallPhase::calling);
            QCOMPARE(f.h.state.callPeer(), QString("PEER01"));
            redrawn();
            QVERIFY(!f.button("header-call")->isEnabled());
        }
    }

    // Markup given as an alias must show as literal text, with the id in parentheses on a second
    // line. Clearing the alias removes that line, leaving the id as the title.
    void aliasLineIsPlainText()
    {
        HeaderFixture f;
        f.h.signIn("ME0001");
        await(f.h.state.renamePeer("PEER01", "<b>Bo</b> <a href='x'>y</a>"));
        f.open("PEER01");
        QCOMPARE(f.lines(), (QStringList{"<b>Bo</b> <a href='x'>y</a>", "(PEER01)", "offline"}));
        for (const ElidedLabel *label : f.header->findChildren<ElidedLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        await(f.h.state.renamePeer("PEER01", ""));
        redrawn();
        QCOMPARE(f.lines(), (QStringList{"PEER01", "offline"}));
    }

    // The layout switches between 219 and 220 wide. Below 220 the buttons move under the title.
    void arrangementByWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("buttonsBelow");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("219") << 219 << true;
        QTest::newRow("220") << 220 << false;
        QTest::newRow("600") << 600 << false;
    }
    void arrangementByWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, buttonsBelow);
        HeaderFixture f;
        f.open("PEER01");
        f.header->setFixedWidth(width);
        // Once the width is fixed, adjustSize lets the height follow the new arrangement.
        f.header->adjustSize();
        redrawn();
        const QToolButton *call = f.button("header-call");
        const QToolButton *rename = f.button("header-rename");
        const QRect title = f.header->findChildren<ElidedLabel *>().first()->geometry();
        const QPoint callAt = call->mapTo(f.header, QPoint());
        const QPoint titleAt = f.header->findChildren<ElidedLabel *>().first()->mapTo(f.header, QPoint());
        // The buttons count as below when the call button's top lies past the title's bottom edge.
        QCOMPARE(callAt.y() > titleAt.y() + title.height(), buttonsBelow);
        // Buttons sit at the right, 4 units apart, at least 32 by 32.
        QCOMPARE(rename->mapTo(f.header, QPoint()).x() - (callAt.x() + call->width()), 4);
        QVERIFY(call->width() >= 32 && call->height() >= 32);
        // The rename button ends at most 16 pixels from the header's right edge.
        QVERIFY(f.header->width() - (rename->mapTo(f.header, QPoint()).x() + rename->width()) <= 16);
    }

    // The lobby icon is painted at the scale of whatever it is drawn on, so a
    // move to a screen of another scale keeps it sharp.
    void lobbyIconFollowsTheScale()
    {
        HeaderFixture f;
        QWidget *icon = element(f.header, "header-lobby-icon");
        QVERIFY(icon && icon->isVisible());
        QCOMPARE(icon->size(), QSize(24, 24));
        // At each scale, the icon widget's rendering is compared with paintIcon drawn straight
        // onto an image of the same size and ratio. No more than one percent of that image's
        // pixels may differ.
        for (const qreal ratio : {1.5, 2.0, 3.0}) {
            const QImage drawn = renderedAt(icon, icon->size(), ratio, Qt::white);
            QImage sharp = imageAt(icon->size(), ratio, Qt::white);
            QPainter painter(&sharp);
            paintIcon(painter, Icon::conversation, QRectF(0, 0, 24, 24), AppTheme::light().primary);
            painter.end();
            const int differing = differingPixels(drawn, sharp, 48);
            QVERIFY2(differing <= sharp.width() * sharp.height() / 100,
                     qPrintable(QStringLiteral("%1 pixels differ at %2").arg(differing).arg(ratio)));
        }
    }

    // The rename button opens a dialog named rename-dialog inside the window. Its field starts
    // with the current alias.
    void renameButtonOpensTheDialog()
    {
        HeaderFixture f;
        await(f.h.state.renamePeer("PEER01", "Bo"));
        f.open("PEER01");
        QTest::mouseClick(f.button("header-rename"), Qt::LeftButton);
        auto *dialog = f.window.findChild<QDialog *>("rename-dialog");
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(element<QLineEdit>(dialog, "rename-field")->text(), QString("Bo"));
    }
};

// QTEST_MAIN creates the application and runs each private slot in turn. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(ConversationHeaderTest)
#include "tst_conversation_header.moc"
