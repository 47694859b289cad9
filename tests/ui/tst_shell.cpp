/*
 * Drives the whole application window over a harness. The fixture shows the window, signs in as
 * ME0001 and delivers a presence list with ME0001 and PEER01. It reports the current screen by its
 * class name. Tests feed signalling JSON or call actions on the state and check several things:
 * the screen follows the call phase and is rebuilt each time; the rename dialog and a message menu
 * survive a screen swap; events reach the announcer's notification; and application state changes
 * drive windowFocused.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "main.h"
#include "ui/common/announcer.h"
#include "ui/call/call_screen.h"
#include "ui/call/incoming_screen.h"
#include "ui/common/input_field.h"
#include "ui/main_screen.h"
#include "ui/chat/message_list.h"
#include "ui/chat/rename_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QGuiApplication>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

// h is declared before app because members are built in declaration order and app takes h.state.
struct ShellFixture {
    Harness h;
    HalvernApp app{h.state};

    ShellFixture()
    {
        app.resize(1280, 720);
        app.show();
        h.signIn("ME0001");
        h.deliver(R"({"type":"presence","online":[{"id":"ME0001","busy":false},{"id":"PEER01","busy":false}]})");
        redrawn();
    }
    // The class name includes the namespace, so comparisons use strings such as
    // "halvern::MainScreen".
    QString screenKind() const { return QString::fromLatin1(app.screen()->metaObject()->className()); }
};

} // namespace

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void screenFollowsCallPhase_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("screens");
        const QString main = "halvern::MainScreen";
        const QString incoming = "halvern::IncomingScreen";
        const QString call = "halvern::CallScreen";
        // Each step is paired with the screen expected right after it. Placing a call keeps the
        // main screen, and only the remote "accepted" moves to the call screen.
        QTest::newRow("incoming, accepted, hung up")
            << QStringList{"incoming", "accept", "hangUp"} << QStringList{incoming, call, main};
        QTest::newRow("incoming, rejected") << QStringList{"incoming", "reject"} << QStringList{incoming, main};
        QTest::newRow("outgoing stays until connected")
            << QStringList{"place", "accepted", "remoteHangup"} << QStringList{main, call, main};
    }
    void screenFollowsCallPhase()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, screens);
        ShellFixture f;
        QCOMPARE(f.screenKind(), QString("halvern::MainScreen"));
        // Text typed in the search and chat fields before the call is checked at the end to prove
        // the main screen was rebuilt.
        element<InputField>(f.app.screen(), "sidebar-search")->setText("typed before the call");
        element<InputField>(f.app.screen(), "chat-input")->setText("draft");
        // steps and screens are index-aligned, so screens[i] is the screen after step i.
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QString &step = steps[i];
            if (step == "incoming")
                f.h.deliver(R"({"type":"incoming","from_id":"PEER01","call_id":"c1"})");
            else if (step == "accept")
                f.h.state.acceptIncoming();
            else if (step == "reject")
                f.h.state.rejectIncoming();
            else if (step == "hangUp")
                f.h.state.hangUp();
            else if (step == "place")
                f.h.state.placeCall("PEER01");
            else if (step == "accepted")
                f.h.deliver(R"({"type":"accepted","from_id":"PEER01"})");
            else if (step == "remoteHangup")
                f.h.deliver(R"({"type":"hangup"})");
            redrawn();
            QCOMPARE(f.screenKind(), screens[i]);
            // Every new screen must fill the whole window rectangle.
            QCOMPARE(f.app.screen()->geometry(), f.app.rect());
        }
        // The main screen came back new: nothing typed before the call survives.
        QCOMPARE(element<InputField>(f.app.screen(), "sidebar-search")->text(), QString());
        QCOMPARE(element<InputField>(f.app.screen(), "chat-input")->text(), QString());
    }

    void renameDialogStaysOverAScreenChange()
    {
        ShellFixture f;
        // The dialog is opened on the main screen. renameDialog(&f.app) must return the same
        // pointer after that screen is replaced, so the dialog outlives it.
        showRenameDialog(f.app.screen(), f.h.state, "PEER01");
        QDialog *dialog = renameDialog(&f.app);
        QVERIFY(dialog && dialog->isVisible());
        f.h.deliver(R"({"type":"incoming","from_id":"PEER01","call_id":"c1"})");
        redrawn();
        QCOMPARE(f.screenKind(), QString("halvern::IncomingScreen"));
        QCOMPARE(renameDialog(&f.app), dialog);
        QVERIFY(dialog->isVisible());
        // Still on top: a click in the middle of the window lands on the dialog, not on the screen.
        QWidget *hit = f.app.childAt(f.app.rect().center());
        // childAt returns the deepest child under the point, so a hit anywhere inside the dialog
        // counts.
        QVERIFY(hit == dialog || dialog->isAncestorOf(hit));
    }

    // A ring while the message menu is open replaces the screen under it:
    // the menu goes with its list and nothing runs in a deleted one.
    void messageMenuSurvivesAScreenChange()
    {
        ShellFixture f;
        f.h.deliver(
            R"({"type":"chat","msg_id":"m1","from_id":"PEER01","to":null,"text":"hello","ts":"2026-01-01T10:00:00Z"})");
        redrawn();
        // A QPointer becomes null when the list is deleted with its screen, which is checked
        // below.
        QPointer<MessageList> list = f.app.screen()->findChild<MessageList *>();
        QVERIFY(list && list->count() == 1);
        // Both zero-delay timers are queued before the context menu event, so they fire while the
        // menu is showing. The first rings and replaces the screen. The second, queued from the
        // first, closes any popup left open.
        QTimer::singleShot(0, &f.app, [&] {
            f.h.deliver(R"({"type":"incoming","from_id":"PEER01","call_id":"c1"})");
            QTimer::singleShot(0, [] {
                if (QWidget *menu = QApplication::activePopupWidget())
                    menu->close();
            });
        });
        const QPoint inside = list->viewport()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, inside, list->viewport()->mapToGlobal(inside));
        QApplication::sendEvent(list->viewport(), &event);
        QVERIFY(waitUntil([&] { return f.screenKind() == "halvern::IncomingScreen"; }));
        // The list went with the old screen, and the popup must be gone too.
        QVERIFY(list.isNull());
        QVERIFY(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    }

    // What happens out of a screen reader's sight is announced: the text
    // appears on the window's notification object, which screen readers
    // speak when it shows (checked over AT-SPI by the keyboard journey).
    void announcements()
    {
        ShellFixture f;
        // Returns a fixed marker unless an "announcer" widget exists, is visible and has the
        // Notification role. Otherwise it returns the accessible name.
        const auto announced = [&] {
            QWidget *notice = f.app.findChild<QWidget *>("announcer");
            QAccessibleInterface *item = notice ? QAccessible::queryAccessibleInterface(notice) : nullptr;
            if (!item || item->role() != QAccessible::Notification || !notice->isVisible())
                return QString("<no notification>");
            return item->text(QAccessible::Name);
        };
        f.h.deliver(
            R"({"type":"chat","msg_id":"m1","from_id":"PEER01","to":null,"text":"hello\nthere","ts":"2026-01-01T10:00:00Z"})");
        redrawn();
        // The newline in "hello\nthere" is read out as a space, prefixed by the sender's id.
        QCOMPARE(announced(), "PEER01: hello there");
        // The user's own message and one in a conversation not open are not read out.
        f.h.deliver(
            R"({"type":"chat","msg_id":"m2","from_id":"ME0001","to":null,"text":"mine","ts":"2026-01-01T10:00:01Z"})");
        f.h.deliver(
            R"({"type":"chat","msg_id":"m3","from_id":"PEER01","to":"ME0001","text":"not open","ts":"2026-01-01T10:00:02Z"})");
        redrawn();
        // Neither m2, sent by the user, nor m3, a direct message while the lobby is open, replaces
        // the previous announcement.
        QCOMPARE(announced(), "PEER01: hello there");
        f.h.deliver(R"({"type":"incoming","from_id":"PEER01","call_id":"c1"})");
        redrawn();
        QCOMPARE(announced(), "Incoming call from PEER01");
        f.h.state.rejectIncoming();
        redrawn();
        QCOMPARE(announced(), "Call ended.");
        f.h.deliver(R"({"type":"error","code":"bad_request","detail":"Something went wrong."})");
        redrawn();
        QCOMPARE(announced(), "Something went wrong.");
        // lastAnnouncement must agree with what the notification object shows.
        QCOMPARE(lastAnnouncement(&f.app), "Something went wrong.");
    }

    void focusFollowsTheWindow()
    {
        Harness h;
        // The state starts focused before any window exists.
        QVERIFY(h.state.windowFocused());
        HalvernApp app(h.state);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        QVERIFY(waitUntil([&] { return h.state.windowFocused(); }));
        // The offscreen platform never loses focus by itself: play the
        // lifecycle changes a desktop reports when the user switches away,
        // minimises and comes back.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        // Both Inactive and Hidden clear the flag, and only Active restores it, with no wait
        // between signal and check.
        QVERIFY(!h.state.windowFocused());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!h.state.windowFocused());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QVERIFY(h.state.windowFocused());
    }
};

QTEST_MAIN(ShellTest)
#include "tst_shell.moc"
