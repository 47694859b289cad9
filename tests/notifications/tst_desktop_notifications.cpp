// Desktop notifications against a notification service of the test's own on
// a private session bus, driven by the real state over a hand-driven server.

#include "notification_service.h"

#include "app_state/app_state_harness.h"
#include "common/log_capture.h"
#include "core/log_channels.h"
#include "core/text.h"
#include "notifications/dbus_notification_api.h"
#include "notifications/desktop_notifier.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace halvern;
using namespace halvern::testing;

namespace {

// With "body-markup" present the notifier is expected to escape markup in message text (see
// capabilities_data), and with "actions" it is expected to offer buttons.
const QStringList fullCapabilities{"body", "body-markup", "actions"};

// Members are built in declaration order: the service takes the bus name before the harness signs
// in, and notifier is built after the state and api it uses. api uses the default session
// connection, not the service's own, and raised counts how often the notifier asks to raise the
// window.
struct Rig {
    std::unique_ptr<NotificationService> service;
    Harness h;
    DBusNotificationApi api{QDBusConnection::sessionBus()};
    int raised = 0;
    DesktopNotifier notifier{h.state, api, [this] { ++raised; }};

    // std::nullopt creates no service, which lets a test check behaviour when the name has no
    // owner.
    explicit Rig(std::optional<QStringList> capabilities = fullCapabilities)
        : service(capabilities ? std::make_unique<NotificationService>(*capabilities) : nullptr)
    {
        if (service)
            QVERIFY(service->registered);
        h.signIn();
    }

    void directMessage(const QString &msgId, const QString &from, const QString &text, bool lobby = false)
    {
        // A lobby message has a null "to"; a direct message is addressed to "ME". The frame is
        // passed to the harness as compact JSON.
        QJsonObject frame{{"type", "chat"},  {"msg_id", msgId},
                          {"from_id", from}, {"to", lobby ? QJsonValue() : QJsonValue("ME")},
                          {"text", text},    {"ts", "2026-01-01T10:00:00Z"}};
        h.deliver(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    void ring() { h.deliver(R"({"type":"incoming","from_id":"P","call_id":"c1"})"); }
    bool notifiedCount(qsizetype count)
    {
        // Waits for an exact count, so a notification that arrives twice makes the wait fail.
        return waitUntil([&] { return service->notified.size() == count; });
    }
    // Lets a notification that should not come have every chance to arrive.
    void settle()
    {
        drainEvents();
        QTest::qWait(200);
        drainEvents();
    }
};

} // namespace

class TstDesktopNotifications : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the action invoked on the call notification, the call phase expected
    // afterwards, the frame type expected to be sent, how many window raises to expect, and
    // whether the notification is closed.
    void incomingCall_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<int>("raised");
        QTest::addColumn<bool>("closed");
        QTest::newRow("accept") << "accept" << CallPhase::connected << "accept" << 1 << true;
        QTest::newRow("reject") << "reject" << CallPhase::idle << "reject" << 0 << true;
        // A plain click on "default" raises the window but leaves the call ringing and the
        // notification open.
        QTest::newRow("click") << "default" << CallPhase::ringingIncoming << "" << 1 << false;
    }
    void incomingCall()
    {
        QFETCH(QString, action);
        QFETCH(CallPhase, phase);
        QFETCH(QString, sent);
        QFETCH(int, raised);
        QFETCH(bool, closed);
        Rig rig;
        // An unfocused window is what makes the ring produce a notification;
        // activeWindowShowsNoCall covers the other case.
        rig.h.state.setWindowFocused(false);
        rig.ring();
        QVERIFY(rig.notifiedCount(1));
        const NotificationService::Notified shown = rig.service->notified.first();
        QCOMPARE(shown.summary, "Incoming call from P");
        // Actions alternate between key and label in the freedesktop format. Urgency 2 is the
        // spec's critical level, and a timeout of 0 means the notification never expires on its
        // own.
        QCOMPARE(shown.actions, (QStringList{"default", "Open", "accept", "Accept", "reject", "Reject"}));
        QCOMPARE(shown.hints.value("urgency").toInt(), 2);
        QCOMPARE(shown.timeout, 0);

        rig.service->invokeAction(shown.id, action);
        QVERIFY(waitUntil([&] { return rig.raised == raised && rig.h.state.callPhase() == phase; }));
        if (!sent.isEmpty())
            QVERIFY(rig.h.sentTypes().contains(sent));
        // Waiting and then checking again after settle catches a close that arrives late in the
        // click row. The size check rules out a second notification.
        QVERIFY(waitUntil([&] { return rig.service->closed.contains(shown.id) == closed; }));
        rig.settle();
        QCOMPARE(rig.service->closed.contains(shown.id), closed);
        QCOMPARE(rig.service->notified.size(), 1);
    }

    // The ring ends by the caller or by the screen's own buttons: the
    // notification goes with it.
    void ringEndClosesNotification_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("caller gave up") << "hangup";
        QTest::newRow("accepted in the window") << "accept";
    }
    void ringEndClosesNotification()
    {
        QFETCH(QString, end);
        Rig rig;
        rig.h.state.setWindowFocused(false);
        rig.ring();
        QVERIFY(rig.notifiedCount(1));
        if (end == "hangup")
            rig.h.deliver(R"({"type":"hangup"})");
        else
            rig.h.state.acceptIncoming();
        // The list must hold exactly the id of the one notification, closed once.
        QVERIFY(waitUntil([&] { return rig.service->closed == QList<uint>{rig.service->notified.first().id}; }));
    }

    void activeWindowShowsNoCall()
    {
        // The window focus is left at its initial state, and with it a ring is expected to produce
        // no notification.
        Rig rig;
        rig.ring();
        rig.settle();
        QVERIFY(rig.service->notified.isEmpty());
    }

    void directMessage_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("lobby");
        QTest::addColumn<bool>("notifies");
        // A direct message notifies unless its own conversation is on screen in a focused window.
        // A lobby message never notifies, even when the window is unfocused.
        QTest::newRow("window inactive") << false << "P" << false << true;
        QTest::newRow("another conversation") << true << "Q" << false << true;
        QTest::newRow("lobby on screen") << true << "" << false << true;
        QTest::newRow("its conversation") << true << "P" << false << false;
        QTest::newRow("lobby message") << false << "" << true << false;
    }
    void directMessage()
    {
        QFETCH(bool, focused);
        QFETCH(QString, selected);
        QFETCH(bool, lobby);
        QFETCH(bool, notifies);
        Rig rig;
        // An empty selection stands for no selected conversation, which is the lobby screen.
        await(rig.h.state.selectConversation(selected.isEmpty() ? std::nullopt : std::optional(selected)));
        rig.h.state.setWindowFocused(focused);
        rig.directMessage("m1", "P", "hello", lobby);
        rig.settle();
        QCOMPARE(rig.service->notified.size(), notifies ? 1 : 0);
        if (notifies) {
            QCOMPARE(rig.service->notified.first().summary, "P");
            QCOMPARE(rig.service->notified.first().body, "hello");
            QCOMPARE(rig.service->notified.first().hints.value("category").toString(), "im.received");
        }
    }

    // A notification shows a message as the characters it is made of, cut
    // short, and offers only what the service can show.
    void capabilities_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        const QString markup = R"(<b>bold</b> & <a href="http://x">link</a>)";
        // With body-markup the characters <, >, & and " become entities; the plain service gets
        // the text unchanged. Without "actions" no buttons are offered, and without "body" the
        // body is empty.
        QTest::newRow("markup escaped")
            << fullCapabilities << markup
            << "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;http://x&quot;&gt;link&lt;/a&gt;"
            << QStringList{"default", "Open"};
        QTest::newRow("plain service") << QStringList{"body", "actions"} << markup << markup
                                       << QStringList{"default", "Open"};
        QTest::newRow("no actions") << QStringList{"body"} << "hi"
                                    << "hi" << QStringList{};
        QTest::newRow("no body") << QStringList{} << "hi"
                                 << "" << QStringList{};
        // "e" with a combining accent: two code units, one character.
        const QString accented = QString(300, QChar('e')).replace("e", QString::fromUtf8("e\xcc\x81"));
        QTest::newRow("long text cut") << QStringList{"body"} << accented << accented.left(2 * 199) + QChar(0x2026)
                                       << QStringList{};
    }
    void capabilities()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, text);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        Rig rig(capabilities);
        rig.h.state.setWindowFocused(false);
        rig.directMessage("m1", "P", text);
        QVERIFY(rig.notifiedCount(1));
        QCOMPARE(rig.service->notified.first().body, body);
        QCOMPARE(rig.service->notified.first().actions, actions);
        // The grapheme limit is checked on every row, not only on the long one.
        QVERIFY(graphemeCount(rig.service->notified.first().body) <= DesktopNotifier::maxBodyGraphemes);
    }

    void conversationReplacesItsNotification()
    {
        Rig rig;
        rig.h.state.setWindowFocused(false);
        rig.directMessage("m1", "P", "one");
        QVERIFY(rig.notifiedCount(1));
        // Sent before the service answered the first: still one notification.
        rig.directMessage("m2", "P", "two");
        rig.directMessage("m3", "P", "three");
        rig.directMessage("m4", "Q", "other");
        // The P messages sent in quick succession may reach the service as one or more updates, so
        // at least three Notify calls are awaited and not an exact number.
        QVERIFY(waitUntil([&] { return rig.service->notified.size() >= 3; }));
        rig.settle();
        const QList<NotificationService::Notified> &shown = rig.service->notified;
        const uint first = shown.first().id;
        QStringList bodies;
        for (const auto &n : shown) {
            if (n.summary == "P") {
                // Every notification about P keeps the first id, while the one for Q gets its own
                // fresh id without replacing anything.
                QVERIFY(n.id == first);
                bodies.append(n.body);
            } else {
                QCOMPARE(n.replacesId, 0u);
                QVERIFY(n.id != first);
            }
        }
        QCOMPARE(bodies.last(), "three");
        // Dismissed by the user: the next message gets a new one.
        rig.service->reportClosed(first, 2);
        rig.settle();
        rig.directMessage("m5", "P", "four");
        QVERIFY(waitUntil([&] { return rig.service->notified.last().body == "four"; }));
        QCOMPARE(rig.service->notified.last().replacesId, 0u);
    }

    void clickOpensConversation()
    {
        Rig rig;
        rig.h.state.setWindowFocused(false);
        rig.directMessage("m1", "P", "hello");
        QVERIFY(rig.notifiedCount(1));
        const uint id = rig.service->notified.first().id;
        rig.service->invokeAction(id, "default");
        // Clicking selects P's conversation and raises the window exactly once. Focusing the
        // window then marks the message as read and closes its notification.
        QVERIFY(waitUntil([&] { return rig.h.state.selectedPeer() == "P"; }));
        QCOMPARE(rig.raised, 1);
        // Once the window has focus the message is read and its notification goes.
        rig.h.state.setWindowFocused(true);
        QCOMPARE(rig.h.state.unreadCount("P"), 0);
        QVERIFY(waitUntil([&] { return rig.service->closed.contains(id); }));
    }

    void absentServiceChangesNothing()
    {
        LogCapture logs;
        // No service owns the name, so each Notify fails with a D-Bus error. Exactly one
        // "unavailable" line is expected across two messages and a ring.
        Rig rig(std::nullopt);
        rig.h.state.setWindowFocused(false);
        rig.directMessage("m1", "P", "one");
        rig.settle();
        rig.directMessage("m2", "P", "two");
        rig.ring();
        rig.settle();
        QStringList unavailable = logs.messages(channels::desktopNotifications).filter("unavailable");
        QCOMPARE(unavailable.size(), 1);
        QVERIFY(unavailable.first().startsWith("desktop notifications unavailable reason=org.freedesktop.DBus.Error"));
        // An unavailable service must not disturb the state: the call keeps ringing and both
        // messages remain unread.
        QVERIFY(rig.h.state.callPhase() == CallPhase::ringingIncoming);
        QCOMPARE(rig.h.state.unreadCount("P"), 2);
        // A service that starts later is used.
        NotificationService late(fullCapabilities);
        rig.directMessage("m3", "P", "three");
        QVERIFY(waitUntil([&] { return late.notified.size() == 1; }));
    }
};

QTEST_MAIN(TstDesktopNotifications)
#include "tst_desktop_notifications.moc"
