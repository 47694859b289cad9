#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "main.h"
#include "ui/call_screen.h"
#include "ui/incoming_screen.h"
#include "ui/input_field.h"
#include "ui/main_screen.h"
#include "ui/rename_dialog.h"

#include <QDialog>
#include <QGuiApplication>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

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
    QString screenKind() const { return QString::fromLatin1(app.screen()->metaObject()->className()); }
};

QDialog *renameDialog(const QWidget *window)
{
    return window->findChild<QDialog *>("rename-dialog");
}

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
        element<InputField>(f.app.screen(), "sidebar-search")->setText("typed before the call");
        element<InputField>(f.app.screen(), "chat-input")->setText("draft");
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
            QCOMPARE(f.app.screen()->geometry(), f.app.rect());
        }
        // The main screen came back new: nothing typed before the call survives.
        QCOMPARE(element<InputField>(f.app.screen(), "sidebar-search")->text(), QString());
        QCOMPARE(element<InputField>(f.app.screen(), "chat-input")->text(), QString());
    }

    void renameDialogStaysOverAScreenChange()
    {
        ShellFixture f;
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
        QVERIFY(hit == dialog || dialog->isAncestorOf(hit));
    }

    void focusFollowsTheWindow()
    {
        Harness h;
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
        QVERIFY(!h.state.windowFocused());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!h.state.windowFocused());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QVERIFY(h.state.windowFocused());
    }
};

QTEST_MAIN(ShellTest)
#include "tst_shell.moc"
