/*
 * Tests the sidebar column alone over a harness, plus its standalone helpers. The fixture signs in
 * as ME0001 and marks ALICE1 online and BOB222 busy. It delivers one direct message from the
 * offline CAROL3 and gives ALICE1 and CAROL3 aliases, then reads shown rows by object-name prefix.
 * The tests cover search filtering and the start-chat button, presence and unread badges,
 * selection colour, keyboard navigation, and accessibility names and roles. They also cover the
 * row time format, avatar letters, the unread badge, and the footer's id, connection, message and
 * calling lines across call outcomes.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "core/text.h"
#include "ui/common/app_theme.h"
#include "ui/common/input_field.h"
#include "ui/sidebar/sidebar.h"
#include "ui/sidebar/sidebar_parts.h"
#include "ui/common/time_format.h"

#include <QPushButton>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

// Three peers: ALICE1 online with an alias, BOB222 busy, CAROL3 away with an
// accented alias and one unread message.
struct SidebarFixture {
    // h is declared before sidebar because members are built in declaration order and the sidebar
    // takes h.state.
    Harness h;
    Sidebar sidebar{h.state};

    SidebarFixture()
    {
        h.signIn(QStringLiteral("ME0001"));
        h.deliver(
            R"({"type":"presence","online":[{"id":"ME0001","busy":false},{"id":"ALICE1","busy":false},{"id":"BOB222","busy":true}]})");
        // The message from CAROL3 gives it a contact row with one unread message, although CAROL3
        // is not in the presence list.
        h.chat(QStringLiteral("m1"), QStringLiteral("CAROL3"), QStringLiteral("ME0001"));
        await(h.state.renamePeer(QStringLiteral("ALICE1"), QStringLiteral("Alice")));
        await(h.state.renamePeer(QStringLiteral("CAROL3"), QStringLiteral("Émile")));
        sidebar.resize(Sidebar::width, 700);
        sidebar.show();
        redrawn();
    }

    InputField *search() { return element<InputField>(&sidebar, QStringLiteral("sidebar-search")); }
    // The expected lists in filterAndStartChat show this yields the lobby row first, then matching
    // contact rows or a start button.
    QStringList rows() { return visibleKeys(&sidebar, QStringLiteral("sidebar-")); }
};

// Turns a local wall time into a UTC ISO timestamp, so a message sent at local 09:05 today is
// shown as "09:05".
QString localIso(const QDateTime &local)
{
    return local.toUTC().toString(Qt::ISODate);
}

} // namespace

class SidebarTest : public QObject {
    Q_OBJECT

private slots:
    void filterAndStartChat_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("keys");
        // The lobby row always stays first, even when nothing matches. The search is trimmed and
        // matches aliases and ids without regard to case, accented capitals included.
        const QString lobby = QStringLiteral("sidebar-row-lobby");
        QTest::newRow("empty") << ""
                               << QStringList{lobby, "sidebar-row-CAROL3", "sidebar-row-ALICE1", "sidebar-row-BOB222"};
        QTest::newRow("trimmed alias, any case") << "  aLI  " << QStringList{lobby, "sidebar-row-ALICE1"};
        QTest::newRow("accented alias") << "ÉMI" << QStringList{lobby, "sidebar-row-CAROL3"};
        QTest::newRow("identifier in lower case") << "bob" << QStringList{lobby, "sidebar-row-BOB222"};
        QTest::newRow("no match keeps the lobby") << "zzz" << QStringList{lobby};
        // An unlisted six-character id typed in capitals offers a start button. Lower case, five
        // or seven characters, the user's own id, or a listed contact do not.
        QTest::newRow("unknown id in capitals") << "NEWID1" << QStringList{lobby, "sidebar-start-NEWID1"};
        QTest::newRow("unknown id with spaces") << " NEWID1 " << QStringList{lobby, "sidebar-start-NEWID1"};
        QTest::newRow("unknown id in lower case") << "newid1" << QStringList{lobby};
        QTest::newRow("own id") << "ME0001" << QStringList{lobby};
        QTest::newRow("listed contact") << "BOB222" << QStringList{lobby, "sidebar-row-BOB222"};
        // CAROL3 is shown as "Émile" but is still found by its id.
        QTest::newRow("alias hides no id") << "CAROL3" << QStringList{lobby, "sidebar-row-CAROL3"};
        QTest::newRow("five characters") << "NEWID" << QStringList{lobby};
        QTest::newRow("seven characters") << "NEWID12" << QStringList{lobby};
    }
    void filterAndStartChat()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, keys);
        SidebarFixture f;
        f.search()->setText(query);
        // The filter applies while typing, without waiting for a notification.
        QCOMPARE(f.rows(), keys);
        // The start button's name uses the trimmed query, so " NEWID1 " gives "Start chat with
        // NEWID1".
        if (keys.last().startsWith("sidebar-start-")) {
            auto *start = element<QAbstractButton>(&f.sidebar, keys.last());
            QCOMPARE(start->accessibleName(), "Start chat with " + trimmed(query));
        }
    }

    void startChatOpensAndClears()
    {
        SidebarFixture f;
        f.search()->setText("NEWID1");
        QTest::mouseClick(element<QAbstractButton>(&f.sidebar, "sidebar-start-NEWID1"), Qt::LeftButton);
        // The selection arrives asynchronously, and opening the chat also clears the search.
        QVERIFY(waitUntil([&] { return f.h.state.selectedPeer() == QStringLiteral("NEWID1"); }));
        QCOMPARE(f.search()->text(), QString());
        redrawn();
        // The new conversation is not a contact until it has a message.
        QCOMPARE(f.rows(),
                 (QStringList{"sidebar-row-lobby", "sidebar-row-CAROL3", "sidebar-row-ALICE1", "sidebar-row-BOB222"}));
    }

    void enterStartsNothing()
    {
        SidebarFixture f;
        f.search()->setText("NEWID1");
        QTest::keyClick(f.search(), Qt::Key_Return);
        redrawn();
        // Return in the search field must not press the start button, and it keeps the text.
        QCOMPARE(f.h.state.selectedPeer(), std::nullopt);
        QCOMPARE(f.search()->text(), QString("NEWID1"));
    }

    void rowsShowPresenceUnreadAndSelection()
    {
        SidebarFixture f;
        QCOMPARE(element(&f.sidebar, "presence-ALICE1")->accessibleName(), QString("online"));
        QCOMPARE(element(&f.sidebar, "presence-BOB222")->accessibleName(), QString("busy"));
        // CAROL3 is offline because the presence list does not include it.
        QCOMPARE(element(&f.sidebar, "presence-CAROL3")->accessibleName(), QString("offline"));
        auto *badge = element<QLabel>(&f.sidebar, "sidebar-unread-CAROL3");
        QVERIFY(badge->isVisible());
        QCOMPARE(badge->text(), QString("1"));
        QVERIFY(!element(&f.sidebar, "sidebar-unread-ALICE1")->isVisible());
        // The lobby badge stays hidden while the lobby has no unread messages.
        QVERIFY(!element(&f.sidebar, "sidebar-unread-lobby")->isVisible());

        const AppTheme &theme = AppTheme::light();
        auto *lobbyRow = element<QAbstractButton>(&f.sidebar, "sidebar-row-lobby");
        auto *alice = element<QAbstractButton>(&f.sidebar, "sidebar-row-ALICE1");
        // Pixel (2, 2) of a row grab shows the highlight colour only on the open row, which starts
        // as the lobby.
        QCOMPARE(lobbyRow->grab().toImage().pixelColor(2, 2), theme.highlight);
        QTest::mouseClick(alice, Qt::LeftButton);
        // The state notifies once the conversation's history is loaded.
        QVERIFY(waitUntil([&] { return alice->grab().toImage().pixelColor(2, 2) == theme.highlight; }));
        QCOMPARE(f.h.state.selectedPeer(), QString("ALICE1"));
        QVERIFY(lobbyRow->grab().toImage().pixelColor(2, 2) != theme.highlight);

        // A lobby message while a peer is open counts on the lobby row.
        f.h.chat("l1", "BOB222", "");
        redrawn();
        QCOMPARE(element<QLabel>(&f.sidebar, "sidebar-unread-lobby")->text(), QString("1"));
        QVERIFY(element(&f.sidebar, "sidebar-unread-lobby")->isVisible());
        QVERIFY(lobbyRow->accessibleName().startsWith("Lobby, t, "));
    }

    void rowsReadTheirText()
    {
        SidebarFixture f;
        // A time earlier today is shown as hours and minutes, not as a date.
        const QDateTime today(QDate::currentDate(), QTime(9, 5));
        f.h.deliver(
            QStringLiteral(
                R"({"type":"chat","msg_id":"m2","from_id":"ALICE1","to":"ME0001","text":"<b>hi</b>","ts":"%1"})")
                .arg(localIso(today)));
        redrawn();
        // The name reads title, presence, last text kept as literal markup, time and unread count.
        // The count is 1 because the lobby, not ALICE1, is open.
        QCOMPARE(element(&f.sidebar, "sidebar-row-ALICE1")->accessibleName(),
                 QString("Alice, online, <b>hi</b>, 09:05, 1 unread"));
    }

    // Alone on the server: no contact row ever changes the order, and the
    // lobby row must still be placed across the whole column.
    void lobbyRowSpansTheColumnWhenAlone()
    {
        // No fixture here: only the user's own id is online and no contact exists.
        Harness h;
        h.signIn(QStringLiteral("ME0001"));
        h.deliver(R"({"type":"presence","online":[{"id":"ME0001","busy":false}]})");
        Sidebar sidebar(h.state);
        sidebar.resize(Sidebar::width, 700);
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        redrawn();
        auto *row = element<sidebar::ConversationRow>(&sidebar, "sidebar-row-lobby");
        QCOMPARE(row->width(), Sidebar::width);
        QCOMPARE(row->shownTitle(), QString("Lobby"));
    }

    // The rows are one stop of the Tab order; arrows, Home and End move in it,
    // Enter and Space open the row.
    void rowsByKeyboard()
    {
        SidebarFixture f;
        auto *list = element<sidebar::RowList>(&f.sidebar, "sidebar-rows");
        f.sidebar.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.sidebar));
        f.search()->setFocus();
        // Down in the search field moves focus into the row list, with the lobby as the current
        // row.
        QTest::keyClick(f.search(), Qt::Key_Down);
        QVERIFY(list->hasFocus());
        const auto current = [&] { return list->currentRow() ? list->currentRow()->objectName() : QString(); };
        QCOMPARE(current(), QString("sidebar-row-lobby"));
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(current(), QString("sidebar-row-CAROL3"));
        QTest::keyClick(list, Qt::Key_End);
        QCOMPARE(current(), QString("sidebar-row-BOB222"));
        // Down on the last row keeps it current rather than wrapping.
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(current(), QString("sidebar-row-BOB222"));
        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(current(), QString("sidebar-row-lobby"));
        // Two Downs from the lobby reach CAROL3 and then ALICE1, which Return opens. Up returns to
        // CAROL3, which Space opens.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return f.h.state.selectedPeer() == QString("ALICE1"); }));
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return f.h.state.selectedPeer() == QString("CAROL3"); }));
        // The current row wears the focus ring in the primary colour.
        redrawn();
        const QImage shot = list->currentRow()->grab().toImage();
        // Pixel x=3 at mid-height lies on the focus ring, which must be the primary colour.
        QCOMPARE(shot.pixelColor(3, sidebar::ConversationRow::height / 2), AppTheme::light().primary);
        // No row is a Tab stop of its own.
        for (QAbstractButton *row : list->findChildren<QAbstractButton *>())
            QCOMPARE(row->focusPolicy(), Qt::NoFocus);
    }

    // A screen reader sees a list of items, the open one selected, each
    // named with the start of its last message only.
    void rowsAreSelectableListItems()
    {
        SidebarFixture f;
        // About 4000 characters of text. The accessible name must cut it below 160 characters and
        // mark the cut with an ellipsis (U+2026).
        const QString longText = QString("word ").repeated(800).trimmed();
        f.h.deliver(
            QStringLiteral(
                R"({"type":"chat","msg_id":"m9","from_id":"ALICE1","to":"ME0001","text":"%1","ts":"2026-01-01T10:00:00Z"})")
                .arg(longText));
        // Awaiting the selection ensures the selected state is set before the accessible state is
        // read.
        await(f.h.state.selectConversation(QString("ALICE1")));
        redrawn();
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(element(&f.sidebar, "sidebar-rows"));
        QCOMPARE(list->role(), QAccessible::List);
        QAccessibleInterface *alice = QAccessible::queryAccessibleInterface(element(&f.sidebar, "sidebar-row-ALICE1"));
        QAccessibleInterface *lobby = QAccessible::queryAccessibleInterface(element(&f.sidebar, "sidebar-row-lobby"));
        QCOMPARE(alice->role(), QAccessible::ListItem);
        QVERIFY(alice->state().selectable);
        QVERIFY(alice->state().selected);
        QVERIFY(!lobby->state().selected);
        QCOMPARE(alice->parent()->role(), QAccessible::List);
        const QString name = alice->text(QAccessible::Name);
        QVERIFY2(name.size() < 160, qPrintable(name));
        QVERIFY(name.startsWith("Alice, online, word word"));
        QVERIFY(name.contains(QChar(0x2026)));
        QCOMPARE(alice->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        // Pressing the lobby through accessibility clears selectedPeer, since the lobby has no
        // peer.
        lobby->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(waitUntil([&] { return !f.h.state.selectedPeer(); }));
    }

    void unreadBadgeIsNotCapped()
    {
        QWidget parent;
        sidebar::UnreadBadge badge(&parent);
        // 250 is shown in full, not capped, and the badge grows to fit it. A count of 0 hides the
        // badge.
        badge.setCount(250);
        QCOMPARE(badge.text(), QString("250"));
        QVERIFY(badge.isVisibleTo(&parent));
        QVERIFY(badge.width() >= badge.fontMetrics().horizontalAdvance("250"));
        badge.setCount(0);
        QVERIFY(!badge.isVisibleTo(&parent));
    }

    void rowTime_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("shown");
        const QDate day(2026, 3, 3);
        // A time on the same calendar day as now is shown as hours and minutes. Any other day is
        // shown as day.month, even one two minutes earlier across midnight or the same day and
        // month a year before.
        QTest::newRow("today") << QDateTime(day, QTime(9, 5)) << QDateTime(day, QTime(18, 0)) << "09:05";
        QTest::newRow("today at midnight") << QDateTime(day, QTime(0, 0)) << QDateTime(day, QTime(23, 59)) << "00:00";
        QTest::newRow("a minute before midnight")
            << QDateTime(day, QTime(23, 59)) << QDateTime(day.addDays(1), QTime(0, 1)) << "03.03";
        QTest::newRow("new year's eve") << QDateTime(QDate(2025, 12, 31), QTime(23, 30))
                                        << QDateTime(QDate(2026, 1, 1), QTime(0, 10)) << "31.12";
        QTest::newRow("same day a year ago")
            << QDateTime(QDate(2025, 3, 3), QTime(9, 5)) << QDateTime(day, QTime(9, 5)) << "03.03";
    }
    void rowTime()
    {
        QFETCH(QDateTime, time);
        QFETCH(QDateTime, now);
        QFETCH(QString, shown);
        QCOMPARE(formatRowTime(time, now), shown);
    }

    void avatar_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("letter");
        // avatarText takes the first grapheme after leading spaces and upper-cases it. A base
        // letter keeps its combining mark, the emoji family stays whole, and text of spaces only
        // gives "?".
        QTest::newRow("accented, after spaces") << "  émile"
                                                << "É";
        QTest::newRow("emoji family") << "👩‍👩‍👧 family"
                                      << "👩‍👩‍👧";
        QTest::newRow("combining mark") << "e\u0301va"
                                        << "E\u0301";
        QTest::newRow("spaces only") << "   "
                                     << "?";
        QTest::newRow("identifier") << "ab12cd"
                                    << "A";
    }
    void avatar()
    {
        QFETCH(QString, name);
        QFETCH(QString, letter);
        QCOMPARE(avatarText(name), letter);
    }

    void footer_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QString>("calling");
        // Columns: the steps run in order, then the expected id line, connection line, message
        // text, whether the message uses the error colour, and calling line. An empty message or
        // calling string means that widget is hidden.
        QTest::newRow("not started") << QStringList{} << "Your ID: (connecting...)"
                                     << "Connection: disconnected"
                                     << "" << false << "";
        QTest::newRow("connecting") << QStringList{"start"} << "Your ID: (connecting...)"
                                    << "Connection: connecting"
                                    << "" << false << "";
        QTest::newRow("signed in") << QStringList{"signIn"} << "Your ID: ME0001"
                                   << "Connection: connected"
                                   << "" << false << "";
        QTest::newRow("calling") << QStringList{"signIn", "place"} << "Your ID: ME0001"
                                 << "Connection: connected"
                                 << "" << false << "Calling Alice…";
        QTest::newRow("rejected") << QStringList{"signIn", "place", "rejected"} << "Your ID: ME0001"
                                  << "Connection: connected"
                                  << "The call was rejected." << false << "";
        // The target_busy detail replaces the rejected-style end reason. It is shown in the error
        // colour with its markup kept literal.
        QTest::newRow("error wins over the end reason") << QStringList{"signIn", "place", "busy"} << "Your ID: ME0001"
                                                        << "Connection: connected"
                                                        << "<i>detail</i>" << true << "";
        // connectionError is set before the call is placed. After "accepted" the set-up fails, the
        // call drops back to idle and a non-error message is shown.
        QTest::newRow("set-up failed") << QStringList{"signIn", "noEngine", "place", "accepted"} << "Your ID: ME0001"
                                       << "Connection: connected"
                                       << "The call could not be set up." << false << "";
        // Both camera and microphone fail. The message names the microphone and uses the error
        // colour.
        QTest::newRow("no microphone") << QStringList{"signIn", "noMicrophone", "place", "accepted"}
                                       << "Your ID: ME0001"
                                       << "Connection: connected"
                                       << "The call could not be set up: no microphone could be opened." << true << "";
        QTest::newRow("signed in elsewhere") << QStringList{"signIn", "replaced"} << "Your ID: ME0001"
                                             << "Connection: connected"
                                             << "Signed in elsewhere." << false << "";
    }
    void footer()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, id);
        QFETCH(QString, connection);
        QFETCH(QString, message);
        QFETCH(bool, isError);
        QFETCH(QString, calling);
        Harness h;
        // The alias is set before the sidebar exists, so the calling line reads "Calling Alice…".
        await(h.state.renamePeer(QStringLiteral("ALICE1"), QStringLiteral("Alice")));
        Sidebar sidebar(h.state);
        sidebar.show();
        for (const QString &step : steps) {
            if (step == "start") {
                // start only opens the connection without signing in, which leaves it pending.
                h.client.start();
            } else if (step == "signIn") {
                h.signIn(QStringLiteral("ME0001"));
            } else if (step == "place") {
                h.state.placeCall(QStringLiteral("ALICE1"));
            } else if (step == "rejected") {
                h.deliver(R"({"type":"rejected","from_id":"ALICE1"})");
            } else if (step == "busy") {
                h.deliver(R"({"type":"error","code":"target_busy","detail":"<i>detail</i>"})");
            } else if (step == "noMicrophone") {
                h.api.cameraError = QStringLiteral("NotFoundError: no camera");
                h.api.microphoneError = QStringLiteral("NotFoundError: no microphone");
            } else if (step == "noEngine") {
                h.api.connectionError = QStringLiteral("no engine");
            } else if (step == "accepted") {
                h.deliver(R"({"type":"accepted","from_id":"ALICE1"})");
                // Waits for the failed set-up to return the call to idle before the next step.
                QVERIFY(waitUntil([&] { return h.state.callPhase() == CallPhase::idle; }));
            } else if (step == "replaced") {
                h.deliver(R"({"type":"error","code":"replaced","detail":"x"})");
            }
        }
        redrawn();
        // The connecting row is checked apart from the rest and returns early, once the pending
        // connection has failed.
        if (steps == QStringList{"start"}) {
            // Let the pending connection fail so nothing outlives the test.
            const QStringList shown = [&] {
                QStringList texts;
                for (QLabel *label : element(&sidebar, "sidebar-footer")->findChildren<QLabel *>())
                    texts.append(label->text());
                return texts;
            }();
            QVERIFY(shown.contains(connection));
            h.channel->fail("refused");
            QVERIFY(waitUntil([&] { return h.state.connectionStatus() == ConnectionStatus::disconnected; }));
            return;
        }
        auto *footer = element(&sidebar, "sidebar-footer");
        QStringList lines;
        for (QLabel *label : footer->findChildren<QLabel *>())
            lines.append(label->text());
        // On failure, QVERIFY2 prints all footer lines joined by "|".
        QVERIFY2(lines.contains(id), qPrintable(lines.join('|')));
        QVERIFY2(lines.contains(connection), qPrintable(lines.join('|')));
        QVERIFY(lines.contains("Profile: default"));
        auto *messageLine = element<QLabel>(&sidebar, "sidebar-message");
        QCOMPARE(messageLine->isVisible(), !message.isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(messageLine->text(), message);
            // Plain text format keeps markup in an error detail from being rendered.
            QCOMPARE(messageLine->textFormat(), Qt::PlainText);
            const AppTheme &theme = AppTheme::light();
            // Errors use the error colour, and other messages use the muted text colour.
            QCOMPARE(messageLine->palette().color(QPalette::WindowText), isError ? theme.error : theme.mutedText);
        }
        auto *hangUp = element<QPushButton>(&sidebar, "footer-hangup");
        QCOMPARE(hangUp->isVisible(), !calling.isEmpty());
        if (!calling.isEmpty()) {
            QVERIFY(lines.contains(calling));
            // The hang-up click takes effect at once: the phase is checked without waiting. Then
            // "Call ended." replaces the message and the button hides.
            QTest::mouseClick(hangUp, Qt::LeftButton);
            QVERIFY(h.state.callPhase() == CallPhase::idle);
            redrawn();
            QCOMPARE(messageLine->text(), QString("Call ended."));
            QVERIFY(!hangUp->isVisible());
        }
    }
};

QTEST_MAIN(SidebarTest)
#include "tst_sidebar.moc"
