/*
 * Drives the whole application window from the keyboard. Focus is checked as the user moves
 * between conversations, handles an incoming call and opens the call chat. The rename dialog's
 * Tab, Enter and Escape keys and the global shortcuts and their tooltips are checked too. The
 * fixture shows and activates the window, signs in and marks the own id and two peers as present
 * before each slot. Focus is read as a string of object name and accessible name and polled with
 * waitUntil, since it can settle after the key event.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "main.h"
#include "ui/call/call_button.h"
#include "ui/common/input_field.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace halvern;
using namespace halvern::testing;

namespace {

// The whole window, active, so that shortcuts and focus behave as on a desktop.
struct KeyboardFixture {
    Harness h;
    // Declared after h because it is built from h.state.
    HalvernApp app{h.state};

    KeyboardFixture()
    {
        app.resize(1280, 720);
        app.show();
        app.activateWindow();
        // A failed QVERIFY here is recorded and the constructor returns early, so the remaining
        // setup is skipped.
        QVERIFY(QTest::qWaitForWindowActive(&app));
        h.signIn("ME0001");
        h.deliver(
            R"({"type":"presence","online":[{"id":"ME0001","busy":false},{"id":"PEER01","busy":false},{"id":"PEER02","busy":false}]})");
        redrawn();
    }
    QString focusKey() const
    {
        const QWidget *focus = QApplication::focusWidget();
        return focus ? focus->objectName() + (focus->accessibleName().isEmpty() ? "" : ":" + focus->accessibleName())
                     : QString("<none>");
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Keys go to the focused widget, and to the main window when nothing has focus.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &app;
        QTest::keyClick(target, Qt::Key(key), modifiers);
        redrawn();
    }
    bool focusIs(const QString &key) const
    {
        return waitUntil([&] { return focusKey() == key; }, 2000);
    }
    void open(const QString &peer)
    {
        await(h.state.selectConversation(peer));
        redrawn();
    }
};

} // namespace

// Focus after each change of screen or panel, the rename dialog's keys, the
// shortcuts and their tooltips.
class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    // Focus starts in the lobby's chat input and moves to the direct-message input once a
    // conversation opens.
    void focusFollowsTheScreens()
    {
        KeyboardFixture f;
        QVERIFY2(f.focusIs("chat-input:Message"), qPrintable(f.focusKey()));
        f.open("PEER01");
        QVERIFY2(f.focusIs("dm-input:Message"), qPrintable(f.focusKey()));
        // Enter on the row of the open conversation gives its field the keys again.
        auto *rows = element<QWidget>(&f.app, "sidebar-rows");
        // Return on the sidebar's open row hands the keyboard back to that conversation's input.
        rows->setFocus(Qt::TabFocusReason);
        f.key(Qt::Key_Return);
        redrawn();
        QVERIFY2(f.focusIs("dm-input:Message"), qPrintable(f.focusKey()));
        // An incoming call puts focus on Accept. Space accepts it, which connects the call and
        // moves focus to Hang up.
        f.h.deliver(R"({"type":"incoming","from_id":"PEER02","call_id":"c1"})");
        redrawn();
        QVERIFY2(f.focusIs(":Accept"), qPrintable(f.focusKey()));
        f.key(Qt::Key_Space);
        QCOMPARE(toString(f.h.state.callPhase()), toString(CallPhase::connected));
        QVERIFY2(f.focusIs(":Hang up"), qPrintable(f.focusKey()));
        // The in-call chat opens to be written in, and gives the keyboard back when it closes.
        f.h.state.toggleCallChat();
        redrawn();
        QVERIFY2(f.focusIs("dm-input:Message"), qPrintable(f.focusKey()));
        f.h.state.toggleCallChat();
        redrawn();
        QVERIFY2(f.focusIs("call-chat-toggle:Chat"), qPrintable(f.focusKey()));
        // Ctrl+Shift+H ends the call, and focus goes back to the conversation's input.
        f.key(Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(toString(f.h.state.callPhase()), toString(CallPhase::idle));
        QVERIFY2(f.focusIs("dm-input:Message"), qPrintable(f.focusKey()));
    }

    void renameDialogHoldsTheKeyboard()
    {
        KeyboardFixture f;
        f.open("PEER01");
        auto *rename = element<QToolButton>(f.app.screen(), "header-rename");
        rename->setFocus(Qt::TabFocusReason);
        f.key(Qt::Key_Space);
        QDialog *dialog = renameDialog(&f.app);
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY2(f.focusIs("rename-field:Alias"), qPrintable(f.focusKey()));
        // The description counts typed characters against 32; it reads 0 because no alias was set.
        QCOMPARE(QApplication::focusWidget()->accessibleDescription(), QString("0/32 characters"));
        // Starting in the field, Tab goes to cancel, then save, then wraps back to the field
        // inside the dialog.
        const QStringList forward{"rename-cancel", "rename-save", "rename-field", "rename-cancel"};
        for (const QString &expected : forward) {
            f.key(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), expected);
        }
        // Shift+Backtab from cancel returns to the field, and from the field goes to save.
        f.key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("rename-field"));
        f.key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("rename-save"));
        // Enter presses the focused button.
        QApplication::focusWidget()->setFocus();
        element<QLineEdit>(dialog, "rename-field")->setText("Pat");
        // Return with save focused presses it. The alias is stored, the dialog closes and focus
        // returns to the rename button.
        f.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return f.h.state.aliasOf("PEER01") == QString("Pat"); }));
        QVERIFY(waitUntil([&] { return !renameDialog(&f.app); }));
        QVERIFY2(f.focusIs("header-rename:Rename"), qPrintable(f.focusKey()));

        // Escape cancels and gives the keyboard back too.
        f.key(Qt::Key_Space);
        QVERIFY(f.focusIs("rename-field:Alias"));
        f.key(Qt::Key_Escape);
        // Escape may delete the dialog or only hide it; either counts as closed.
        QVERIFY(waitUntil([&] { return !renameDialog(&f.app) || !renameDialog(&f.app)->isVisible(); }));
        QVERIFY2(f.focusIs("header-rename:Rename"), qPrintable(f.focusKey()));
    }

    // The two chats add sidebar rows for PEER01 and PEER02 beside the lobby, giving the three rows
    // counted below.
    void shortcuts()
    {
        KeyboardFixture f;
        f.h.chat("m1", "PEER01", "ME0001");
        f.h.chat("m2", "PEER02", "ME0001");
        redrawn();
        auto *search = element<InputField>(f.app.screen(), "sidebar-search");
        QVERIFY(search->toolTip().contains("Ctrl+K"));
        // Ctrl+K and Ctrl+F both focus the search field. Escape empties it.
        f.key(Qt::Key_K, Qt::ControlModifier);
        QVERIFY(search->hasFocus());
        QTest::keyClicks(search, "PEER");
        f.key(Qt::Key_Escape);
        QCOMPARE(search->text(), QString());
        f.key(Qt::Key_F, Qt::ControlModifier);
        QVERIFY(search->hasFocus());

        // Next and previous conversation, in the order of the sidebar, wrapping.
        QStringList rows = visibleKeys(f.app.screen(), "sidebar-row-");
        QCOMPARE(rows.size(), 3);
        rows.replaceInStrings("sidebar-row-", "");
        QCOMPARE(rows.first(), QString("lobby"));
        // No selected peer means the lobby, so the result compares directly with the row keys once
        // their prefix is stripped.
        const auto selected = [&] { return f.h.state.selectedPeer().value_or("lobby"); };
        // Ctrl+Tab and Alt+Down step forward and wrap from the last row to the first.
        // Ctrl+Shift+Backtab and Alt+Up step back and wrap from the first row to the last.
        f.key(Qt::Key_Tab, Qt::ControlModifier);
        QVERIFY(waitUntil([&] { return selected() == rows[1]; }));
        f.key(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(waitUntil([&] { return selected() == rows[2]; }));
        f.key(Qt::Key_Tab, Qt::ControlModifier);
        QVERIFY(waitUntil([&] { return selected() == rows[0]; }));
        f.key(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(waitUntil([&] { return selected() == rows[2]; }));
        f.key(Qt::Key_Up, Qt::AltModifier);
        QVERIFY(waitUntil([&] { return selected() == rows[1]; }));

        // In a call.
        f.h.state.placeCall("PEER01");
        f.h.deliver(R"({"type":"accepted","from_id":"PEER01"})");
        redrawn();
        QList<CallButton *> buttons = f.app.screen()->findChildren<CallButton *>();
        QStringList tips;
        for (const CallButton *button : buttons)
            tips.append(button->toolTip());
        QVERIFY2(tips.contains("Mute (Ctrl+D)") && tips.contains("Camera off (Ctrl+E)")
                     && tips.contains("Hang up (Ctrl+Shift+H)"),
                 qPrintable(tips.join(" | ")));
        // Comparing with the starting value tests that Ctrl+D toggles, whatever the initial mute
        // state.
        const bool muted = f.h.state.isMuted();
        f.key(Qt::Key_D, Qt::ControlModifier);
        QVERIFY(waitUntil([&] { return f.h.state.isMuted() != muted; }));
        f.key(Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(toString(f.h.state.callPhase()), toString(CallPhase::idle));
    }
};

QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
