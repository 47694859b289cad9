/*
 * Tests the badge method channel between the app's PlatformBadgeApi and the host's
 * LauncherBadgeHandler, both attached to one QtBinaryMessenger. A second session-bus connection
 * named "launcher" subscribes to the Unity LauncherEntry Update signal and collects each signal in
 * m_updates, which is emptied before each test. callAndReply turns the outcome of a channel call
 * into a MethodReply so that data rows can compare its kind by index. drain sends a probe and
 * waits for its reply, so that log checks run only after every earlier reply has been handled.
 */
#include "common/log_capture.h"
#include "common/wait.h"
#include "launcher_badge_handler.h"
#include "notifications/badge_api.h"
#include "qt_binary_messenger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>
#include <QVariantMap>
#include <QWidget>

using namespace halvern;
using testing::LogCapture;

// Lets EncodableValue serve as a QTest data column in hostAnswersTheContract_data.
Q_DECLARE_METATYPE(halvern::EncodableValue)

namespace {
const QString badgeChannel = QStringLiteral("notifications.badge");
// Every malformed setUnread call is expected to fail with exactly this message.
const std::string unreadMessage = "setUnread requires an int 'count'";

// Waits until every message sent before it on `messenger` has been answered:
// replies come back in the order their messages were handled.
void drain(BinaryMessenger &messenger)
{
    bool done = false;
    // The probe's callback only sets the flag. If no reply ever arrives, waitUntil returns false
    // and QVERIFY fails the test.
    messenger.send("test/none", {}, [&done](BinaryMessage) { done = true; });
    QVERIFY(testing::waitUntil([&] { return done; }));
}

QCoro::Task<MethodReply> callAndReply(MethodChannel &channel, std::string method, EncodableValue arguments)
{
    try {
        // The three outcomes match the kinds used by the data rows: a returned value becomes
        // MethodSuccess, MethodCallError becomes its own error reply, and
        // MethodNotImplementedError becomes MethodNotImplemented.
        co_return MethodSuccess{co_await channel.call(std::move(method), std::move(arguments))};
    } catch (const MethodCallError &e) {
        co_return e.reply();
    } catch (const MethodNotImplementedError &) {
        co_return MethodNotImplemented{};
    }
}
} // namespace

class BadgeChannelTest : public QObject {
    Q_OBJECT

public slots:
    void onLauncherUpdate(const QDBusMessage &message) { m_updates.append(message); }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        // A second connection sees the signals as a desktop launcher would.
        m_observer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("launcher"));
        // An empty service name matches Update signals from any sender on the handler's object
        // path.
        QVERIFY(m_observer.connect(QString(), LauncherBadgeHandler::objectPath(),
                                   QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), this,
                                   SLOT(onLauncherUpdate(QDBusMessage))));
    }

    void cleanupTestCase() { QDBusConnection::disconnectFromBus(QStringLiteral("launcher")); }

    void init() { m_updates.clear(); }

    void hostAnswersTheContract_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<EncodableValue>("arguments");
        QTest::addColumn<int>("kind"); // index into MethodReply
        QTest::addColumn<QString>("errorMessage");
        // These are the expected values of reply.index(). The checks further down treat 0 as
        // MethodSuccess and 1 as MethodErrorReply.
        const int ok = 0, error = 1, missing = 2;
        const QString bad = QString::fromStdString(unreadMessage);
        QTest::newRow("int32 count") << "setUnread" << EncodableValue(EncodableMap{{"count", std::int32_t(3)}}) << ok
                                     << "";
        // Five billion does not fit in 32 bits, so this row shows that an int64 count is accepted
        // too.
        QTest::newRow("int64 count beyond 32 bits")
            << "setUnread" << EncodableValue(EncodableMap{{"count", std::int64_t(5'000'000'000)}}) << ok << "";
        QTest::newRow("zero") << "setUnread" << EncodableValue(EncodableMap{{"count", std::int32_t(0)}}) << ok << "";
        QTest::newRow("negative") << "setUnread" << EncodableValue(EncodableMap{{"count", std::int64_t(-1)}}) << ok
                                  << "";
        QTest::newRow("other keys ignored")
            << "setUnread" << EncodableValue(EncodableMap{{"count", std::int32_t(1)}, {"extra", "x"}}) << ok << "";
        // The rows from here to "list" show that only an integer under the key "count", inside a
        // map, is accepted. Text, a double, another key, no arguments or a list all get bad_args
        // with the same message.
        QTest::newRow("text count") << "setUnread" << EncodableValue(EncodableMap{{"count", "3"}}) << error << bad;
        QTest::newRow("double count") << "setUnread" << EncodableValue(EncodableMap{{"count", 3.0}}) << error << bad;
        QTest::newRow("wrong key") << "setUnread" << EncodableValue(EncodableMap{{"total", std::int32_t(3)}}) << error
                                   << bad;
        QTest::newRow("no arguments") << "setUnread" << EncodableValue() << error << bad;
        QTest::newRow("list") << "setUnread" << EncodableValue(EncodableList{std::int32_t(3)}) << error << bad;
        QTest::newRow("attention") << "requestAttention" << EncodableValue() << ok << "";
        QTest::newRow("attention ignores arguments") << "requestAttention" << EncodableValue("x") << ok << "";
        // Method names are matched case-sensitively: "SetUnread" and unknown names are answered as
        // not implemented, not as bad arguments.
        QTest::newRow("letter case") << "SetUnread" << EncodableValue(EncodableMap{{"count", std::int32_t(3)}})
                                     << missing << "";
        QTest::newRow("other name") << "clearUnread" << EncodableValue() << missing << "";
    }
    void hostAnswersTheContract()
    {
        QFETCH(QString, method);
        QFETCH(EncodableValue, arguments);
        QFETCH(int, kind);
        QFETCH(QString, errorMessage);
        // Each row gets a fresh messenger, window and handler, so no state carries over between
        // rows.
        QtBinaryMessenger messenger;
        QWidget window;
        LauncherBadgeHandler handler(messenger, &window);
        MethodChannel app(messenger, "halvern/badge");
        const MethodReply reply = testing::await(callAndReply(app, method.toStdString(), arguments));
        QCOMPARE(int(reply.index()), kind);
        if (const auto *success = std::get_if<MethodSuccess>(&reply))
            QVERIFY(success->value.isNull());
        if (const auto *error = std::get_if<MethodErrorReply>(&reply)) {
            QCOMPARE(error->code, std::string("bad_args"));
            QCOMPARE(QString::fromStdString(error->message), errorMessage);
            QVERIFY(error->details.isNull());
        }
    }

    void publishesTheCountOnTheLauncher()
    {
        LogCapture logs;
        QtBinaryMessenger messenger;
        QWidget window;
        LauncherBadgeHandler handler(messenger, &window);
        PlatformBadgeApi badge(messenger);
        // Each waitUntil finishes before the next call is made, so m_updates[i] lines up with
        // expected[i] in the loop below.
        badge.setUnread(3);
        QVERIFY(testing::waitUntil([&] { return m_updates.size() == 1; }));
        badge.setUnread(0);
        QVERIFY(testing::waitUntil([&] { return m_updates.size() == 2; }));
        MethodChannel app(messenger, "halvern/badge");
        testing::await(callAndReply(app, "setUnread", EncodableMap{{"count", std::int64_t(5'000'000'000)}}));
        QVERIFY(testing::waitUntil([&] { return m_updates.size() == 3; }));

        // Each pair holds the count and whether it should be visible. A count of 0 is published
        // with count-visible false; every count other than zero here has it true.
        const QList<std::pair<qlonglong, bool>> expected{{3, true}, {0, false}, {5'000'000'000, true}};
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QList<QVariant> args = m_updates[i].arguments();
            QCOMPARE(m_updates[i].signature(), QStringLiteral("sa{sv}"));
            QCOMPARE(args.value(0).toString(), QStringLiteral("application://halvern.desktop"));
            const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(1));
            QCOMPARE(properties.value(QStringLiteral("count")).toLongLong(), expected[i].first);
            QCOMPARE(properties.value(QStringLiteral("count-visible")).toBool(), expected[i].second);
        }
        // Draining before the log check lets any late failure get logged first, so the empty check
        // really covers all three calls.
        drain(messenger);
        QVERIFY(logs.lines().isEmpty());
    }

    void withoutSessionBusSucceedsWithoutEffect()
    {
        QtBinaryMessenger messenger;
        QWidget window;
        // A QDBusConnection looked up by a name that was never connected gives the handler no bus.
        // The call must still succeed, and after the 100 ms wait no Update may have reached the
        // observer.
        LauncherBadgeHandler handler(messenger, &window, QDBusConnection(QStringLiteral("no bus")));
        MethodChannel app(messenger, "halvern/badge");
        const MethodReply reply =
            testing::await(callAndReply(app, "setUnread", EncodableMap{{"count", std::int32_t(4)}}));
        QVERIFY(std::holds_alternative<MethodSuccess>(reply));
        QTest::qWait(100);
        QVERIFY(m_updates.isEmpty());
    }

    void missingHandlerIsLoggedOnce()
    {
        LogCapture logs;
        QtBinaryMessenger messenger;
        PlatformBadgeApi badge(messenger);
        // No handler is registered on the messenger. Three calls of two different methods are
        // expected to produce exactly one log line.
        badge.setUnread(2);
        badge.requestAttention();
        badge.setUnread(0);
        drain(messenger);
        QCOMPARE(logs.lines(), QStringList({"notifications.badge: badge channel not implemented on this platform"}));
    }

    void removedHandlerCountsAsMissing()
    {
        LogCapture logs;
        QtBinaryMessenger messenger;
        {
            QWidget window;
            // The handler is destroyed at the end of this block, so the later call must be treated
            // the same as a call with no handler at all.
            LauncherBadgeHandler handler(messenger, &window);
        }
        PlatformBadgeApi badge(messenger);
        badge.requestAttention();
        drain(messenger);
        QCOMPARE(logs.messages(badgeChannel), QStringList({"badge channel not implemented on this platform"}));
    }

    void errorRepliesLogTheTypeOnly()
    {
        LogCapture logs;
        QtBinaryMessenger messenger;
        int calls = 0;
        MethodChannel host(messenger, "halvern/badge");
        host.setMethodCallHandler([&calls](const MethodCall &, MethodResult result) {
            ++calls;
            // The error carries a code and a detailed message, yet the expected log line names
            // only the exception type. Neither the code nor the message may appear in the log.
            result.error("overlay_failed", "LoadImageW returned no icon for IDI_UNREAD_DOT");
        });
        PlatformBadgeApi badge(messenger);
        badge.setUnread(1);
        badge.setUnread(2);
        drain(messenger);
        QCOMPARE(calls, 2);
        QCOMPARE(logs.messages(badgeChannel), QStringList({"badge setUnread failed error=MethodCallError",
                                                           "badge setUnread failed error=MethodCallError"}));

        logs.clear();
        // A raw handler on the same channel name replies with a single byte that the codec cannot
        // read, so the failure logged here is CodecError and not MethodCallError.
        messenger.setMessageHandler("halvern/badge", [](const BinaryMessage &, BinaryReply reply) { reply({0x7f}); });
        badge.requestAttention();
        drain(messenger);
        QCOMPARE(logs.messages(badgeChannel), QStringList({"badge requestAttention failed error=CodecError"}));
    }

private:
    // Starts as a connection with an empty name and is replaced in initTestCase.
    QDBusConnection m_observer{QString()};
    QList<QDBusMessage> m_updates;
};

QTEST_MAIN(BadgeChannelTest)
#include "tst_badge_channel.moc"
