/*
 * Runs SignalingClient against in-process WebSocket servers and hand-driven ManualChannel
 * instances to check its connection lifecycle: the hello handshake with or without a stored
 * identity, saving an issued identity before the Welcome is published, reconnecting after a loss
 * with the set delay, ping time-outs, sends dropped before the handshake, and frames dropped for
 * type, syntax or nesting while an oversized one ends the connection. init builds, for every test,
 * a fresh temporary directory, a FaultyFileStore that can delay or fail file access, and an
 * IdentityStore over it. Recorder keeps statuses and messages in arrival order, and LogCapture
 * checks exact log lines per channel.
 */
#include "common/faulty_file_store.h"
#include "common/log_capture.h"
#include "common/loopback_server.h"
#include "common/manual_channel.h"
#include "common/silent_server.h"
#include "common/wait.h"
#include "core/async.h"
#include "signaling/signaling_client.h"
#include "signaling/websocket_signaling_channel.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvern;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::ManualChannel;
using testing::SilentServer;
using testing::waitUntil;

namespace {

// Log channel of the client's own connection lines; identity file lines are checked under
// identity.store instead.
const QString channel = QStringLiteral("signaling.client");
// The hello a client sends when no identity is stored or the stored file cannot be read.
const QString helloWithoutIdentity = QStringLiteral(R"({"type":"hello","id":null,"secret":null})");

// Records the client's events in arrival order.
struct Recorder {
    // The client is the context object of both connections, so they are removed when the client is
    // destroyed.
    explicit Recorder(SignalingClient &client)
    {
        QObject::connect(&client, &SignalingClient::statusChanged, &client,
                         [this](ConnectionStatus s) { statuses.append(s); });
        QObject::connect(&client, &SignalingClient::messageReceived, &client, [this](const SignalingMessage &m) {
            types.append(typeOf(m));
            messages.append(m);
        });
    }
    // Every status change in order; tests compare whole sequences, so any extra change fails them.
    QList<ConnectionStatus> statuses;
    // Type names of published messages, kept parallel to messages for short comparisons.
    QStringList types;
    QList<SignalingMessage> messages;
};

} // namespace

class SignalingClientTest : public QObject {
    Q_OBJECT

private:
    // Declared in dependency order: each store refers to the one above it, and members are
    // destroyed in reverse order, so no store outlives what it refers to.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<IoFileStore> m_disk;
    std::unique_ptr<testing::FaultyFileStore> m_files;
    std::unique_ptr<IdentityStore> m_identities;

    // The 50ms reconnect delay keeps the reconnect tests short and appears in the expected log
    // line connection lost, reconnecting in 50ms.
    std::unique_ptr<SignalingClient> makeClient(const QUrl &url)
    {
        auto client = std::make_unique<SignalingClient>(*m_identities, url);
        client->setReconnectDelay(50ms);
        return client;
    }
    // Reads the identity file as stored on disk; an empty string means it could not be opened,
    // which lets tests tell a missing save apart from a saved identity.
    QString identityFile() const
    {
        QFile file(m_dir->filePath(QStringLiteral("identity.json")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // QVERIFY inside a helper only returns from this function, so a failed open ends the helper,
    // not the calling test.
    void writeIdentityFile(const QByteArray &bytes)
    {
        QFile file(m_dir->filePath(QStringLiteral("identity.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Real WebSocket channels with the open time-out and ping interval shortened.
    static SignalingClient::ChannelFactory quickChannels()
    {
        return [](const QUrl &uri) {
            // Channels are deleted with deleteLater so none is destroyed while one of its own
            // signals is still being delivered. The 300ms and 400ms match the open time-out and
            // the ping answer time quoted in the expected log lines of silentServerCountsAsLoss,
            // and ten ping intervals fit in the 1000ms wait of answeredPingsKeepTheConnection.
            return std::shared_ptr<SignalingChannel>(new WebSocketSignalingChannel(uri, {300ms, 100ms, 400ms, 200ms}),
                                                     [](SignalingChannel *c) { c->deleteLater(); });
        };
    }

private slots:
    // Every test starts with an empty directory, so no identity file exists unless the test writes
    // one.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_disk = std::make_unique<IoFileStore>(m_dir->path());
        m_files = std::make_unique<testing::FaultyFileStore>(*m_disk);
        m_identities = std::make_unique<IdentityStore>(*m_files);
    }
    // Drains events left by the test, such as the deferred deletion of its channels, before the
    // next test starts.
    void cleanup() { testing::drainEvents(); }

    void firstStartStoresIssuedIdentityBeforePublishingWelcome()
    {
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        QString fileWhenWelcomeArrived;
        // Reads the file at the moment the Welcome is published, which proves the save finished
        // before publication.
        connect(client.get(), &SignalingClient::messageReceived, this, [&](const SignalingMessage &m) {
            if (std::holds_alternative<Welcome>(m))
                fileWhenWelcomeArrived = identityFile();
        });
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        QCOMPARE(server.received(0), QStringList{helloWithoutIdentity});

        // A frame right behind the Welcome waits until the Welcome is published.
        server.latest()->sendTextMessage(QStringLiteral(R"({"type":"welcome","id":"AB12CD","secret":"f00d"})"));
        server.latest()->sendTextMessage(
            QStringLiteral(R"({"type":"presence","online":[{"id":"AB12CD","busy":false}]})"));
        // Both messages must be published in the order sent, although the presence frame arrived
        // while the Welcome was held for its save.
        QVERIFY(waitUntil([&] { return events.types.size() == 2; }));
        QCOMPARE(events.types, (QStringList{"welcome", "presence"}));
        QCOMPARE(fileWhenWelcomeArrived, QStringLiteral(R"({"id":"AB12CD","secret":"f00d"})"));
        QCOMPARE(events.statuses, (QList{ConnectionStatus::connecting, ConnectionStatus::connected}));

        // The next run signs in with the stored identity.
        LoopbackServer second;
        // A fresh IdentityStore over the same files has to read the identity back from disk, not
        // from the first store's memory.
        IdentityStore reloaded(*m_files);
        SignalingClient restarted(reloaded, second.url());
        restarted.start();
        QVERIFY(second.waitForFrames(1, 1));
        QCOMPARE(second.received(0), QStringList{R"({"type":"hello","id":"AB12CD","secret":"f00d"})"});
    }

    void welcomeWithoutSecretLeavesIdentityFileAlone()
    {
        // A stored identity exists, so the first hello carries it.
        writeIdentityFile(R"({"id":"OLD","secret":"s"})");
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        QCOMPARE(server.received(0), QStringList{R"({"type":"hello","id":"OLD","secret":"s"})"});
        // A Welcome without a secret must leave the stored file exactly as it was.
        server.latest()->sendTextMessage(QStringLiteral(R"({"type":"welcome","id":"OLD"})"));
        QVERIFY(waitUntil([&] { return events.types.size() == 1; }));
        QCOMPARE(identityFile(), QStringLiteral(R"({"id":"OLD","secret":"s"})"));
    }

    // The identity file may be unreadable as JSON, of the wrong shape or hold an out-of-range
    // number; each time the client falls back to a hello without identity and logs one line with
    // only an offset. In the first row the secret string is never closed, so the offset is 24, the
    // length of the whole content; the other rows give no syntax position, so offset is null.
    void malformedIdentityFileIsLoggedByOffsetOnly_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("line");
        QTest::newRow("not json") << QByteArray("{\"id\":\"X\",\"secret\":\"hush")
                                  << "malformed identity file, offset=24";
        QTest::newRow("array") << QByteArray(R"(["hush"])") << "malformed identity file, offset=null";
        QTest::newRow("id a number") << QByteArray(R"({"id":5,"secret":"hush"})")
                                     << "malformed identity file, offset=null";
        QTest::newRow("number overflow") << QByteArray(R"({"id":"X","secret":"hush","n":1e999})")
                                         << "malformed identity file, offset=null";
    }
    void malformedIdentityFileIsLoggedByOffsetOnly()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, line);
        writeIdentityFile(content);
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        QCOMPARE(server.received(0), QStringList{helloWithoutIdentity});
        QCOMPARE(logs.messages(QStringLiteral("identity.store")), QStringList{line});
        // The secret in the file must not show up in any captured line of any channel.
        QVERIFY(!logs.lines().join(u'\n').contains(QLatin1String("hush")));
    }

    void welcomeDuringTheIdentityLoadIsNotUndoneByIt()
    {
        // The load reads the old file before the Welcome's save replaces it.
        writeIdentityFile(R"({"id":"OLD","secret":"s"})");
        // The slow read keeps the load running while the Welcome arrives, and the slower write
        // keeps the Welcome's save in flight after the load completes; the load's result must not
        // replace the newer identity.
        m_files->readDelay = 100ms;
        m_files->writeDelay = 400ms;
        ManualChannel *current = nullptr;
        auto client = makeClient(QUrl(QStringLiteral("ws://unused/")));
        // The factory runs inside start, so current points at the channel by the time open is
        // called.
        client->setChannelFactory([&](const QUrl &) {
            current = new ManualChannel;
            return std::shared_ptr<SignalingChannel>(current, [](SignalingChannel *p) { p->deleteLater(); });
        });
        Recorder events(*client);
        client->start();
        current->open();
        // The Welcome arrives before any hello is written; the only hello sent must already carry
        // the Welcome's identity, not the OLD one being read.
        emit current->textFrame(QStringLiteral(R"({"type":"welcome","id":"NEW","secret":"n"})"));
        QVERIFY(waitUntil([&] { return current->sent.size() == 1; }));
        QCOMPARE(current->sent, QStringList{R"({"type":"hello","id":"NEW","secret":"n"})"});
        QVERIFY(waitUntil([&] { return events.types == QStringList{"welcome"}; }));
        QCOMPARE(identityFile(), QStringLiteral(R"({"id":"NEW","secret":"n"})"));

        // Ending the stream makes the client build a fresh channel, which current then points at;
        // its hello must still carry NEW.
        emit current->streamEnded();
        QVERIFY(waitUntil([&] { return client->status() == ConnectionStatus::connecting; }));
        current->open();
        QVERIFY(waitUntil([&] { return current->sent.size() == 1; }));
        QCOMPARE(current->sent, QStringList{R"({"type":"hello","id":"NEW","secret":"n"})"});
    }

    void failedIdentitySaveStillPublishesKeepsIdentityAndRetries()
    {
        // Makes the listed write of the file store fail; the expected lines report disk full once
        // and then one failed attempt when saving resumes.
        m_files->failingWrites = {1};
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        server.latest()->sendTextMessage(QStringLiteral(R"({"type":"welcome","id":"NEW","secret":"n"})"));
        QVERIFY(waitUntil([&] { return events.types == QStringList{"welcome"}; }));
        // The Welcome is published even though its save failed, and the failure is logged once on
        // the client's channel.
        QCOMPARE(logs.messages(channel), QStringList{"failed to persist identity, error=disk full"});

        // Closing from the server forces a reconnect, whose hello must use the identity the client
        // kept in memory, since the file was not yet written.
        server.latest()->close();
        QVERIFY(server.waitForFrames(2, 1));
        QCOMPARE(server.received(1), QStringList{R"({"type":"hello","id":"NEW","secret":"n"})"});
        // The file is written again after a back-off, with one line for the failures and one when they end.
        QVERIFY(waitUntil([&] { return logs.messages(QStringLiteral("identity.store")).size() == 2; }, 5000));
        QCOMPARE(identityFile(), QStringLiteral(R"({"id":"NEW","secret":"n"})"));
        QCOMPARE(logs.messages(QStringLiteral("identity.store")),
                 (QStringList{"save failed, retrying with back-off, name=identity.json, error=disk full",
                              "saved again, name=identity.json, failed attempts=1"}));
    }

    // Five statuses: the first connection, its loss, and the reconnect's connecting and connected;
    // the reconnect sends a hello without identity because no Welcome was ever received.
    void reconnectsAfterLossWithTheSameIdentity()
    {
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        server.latest()->close();
        QVERIFY(server.waitForFrames(2, 1));
        QVERIFY(waitUntil([&] { return events.statuses.size() == 5; }));
        QCOMPARE(events.statuses,
                 (QList{ConnectionStatus::connecting, ConnectionStatus::connected, ConnectionStatus::disconnected,
                        ConnectionStatus::connecting, ConnectionStatus::connected}));
        QCOMPARE(logs.count(channel, QStringLiteral("connection lost, reconnecting in 50ms")), 1);
        QCOMPARE(server.received(1), QStringList{helloWithoutIdentity});
    }

    void unreachableServerRetriesWithoutEnd()
    {
        LogCapture logs;
        // The server's port is taken and then released when it goes out of scope, so connections
        // to it are refused.
        quint16 closedPort = 0;
        {
            LoopbackServer gone;
            closedPort = gone.port();
        }
        auto client = makeClient(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(closedPort)));
        Recorder events(*client);
        client->start();
        QVERIFY(waitUntil([&] { return events.statuses.size() >= 6; }));
        // The first six statuses alternate connecting and disconnected, since no attempt ever
        // reaches connected.
        for (qsizetype i = 0; i < 6; ++i)
            QCOMPARE(events.statuses[i], i % 2 ? ConnectionStatus::disconnected : ConnectionStatus::connecting);
        const QStringList lines = logs.messages(channel);
        const auto count = [&](const QString &prefix) {
            return std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); });
        };
        // Each disconnected status is one failed attempt, which should log one failure line and
        // one reconnect line, give or take one for an attempt caught midway when the lines are
        // read.
        const qsizetype attempts = events.statuses.count(ConnectionStatus::disconnected);
        QVERIFY(qAbs(count(QStringLiteral("connection lost, reconnecting in 50ms")) - attempts) <= 1);
        QVERIFY(qAbs(count(QStringLiteral("connection failed: ")) - attempts) <= 1);
    }

    // A channel that fails, then reports an error and then ends must still cause just one
    // disconnect, one failure line and one reconnect.
    void failedReadyErrorAndEndGiveOneReconnect()
    {
        LogCapture logs;
        QList<ManualChannel *> channels;
        auto client = makeClient(QUrl(QStringLiteral("ws://unused/")));
        client->setChannelFactory([&](const QUrl &) {
            auto *c = new ManualChannel;
            channels.append(c);
            return std::shared_ptr<SignalingChannel>(c, [](SignalingChannel *p) { p->deleteLater(); });
        });
        Recorder events(*client);
        client->start();
        QCOMPARE(channels.size(), 1);
        channels[0]->fail(QStringLiteral("refused"));
        emit channels[0]->streamError(QStringLiteral("refused"));
        emit channels[0]->streamEnded();
        QVERIFY(waitUntil([&] { return channels.size() == 2; }));
        // Four reconnect delays pass with no third channel, so the later signals did not schedule
        // more attempts.
        QTest::qWait(200);
        QCOMPARE(channels.size(), 2);
        QCOMPARE(logs.count(channel, QStringLiteral("connection lost, reconnecting in 50ms")), 1);
        QCOMPARE(logs.count(channel, QStringLiteral("connection failed: refused")), 1);
        QCOMPARE(events.statuses,
                 (QList{ConnectionStatus::connecting, ConnectionStatus::disconnected, ConnectionStatus::connecting}));
        // The pending attempt holds its channel until the channel settles.
        client.reset();
        // Settling the second channel lets it be released after the client is gone.
        channels[1]->fail(QStringLiteral("test over"));
    }

    void silentServerCountsAsLoss_data()
    {
        QTest::addColumn<SilentServer::Mode>("mode");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("wasConnected");
        // A connection that never opens goes straight from connecting to disconnected, while one
        // that opens passes through connected and then connecting while in doubt.
        QTest::newRow("opening never completes")
            << SilentServer::Mode::neverOpens << "connection failed: not open after 300ms" << false;
        QTest::newRow("pings go unanswered")
            << SilentServer::Mode::opensThenSilent << "no answer 400 ms after a ping, connection lost" << true;
    }
    void silentServerCountsAsLoss()
    {
        QFETCH(SilentServer::Mode, mode);
        QFETCH(QString, line);
        QFETCH(bool, wasConnected);
        LogCapture logs;
        SilentServer server(mode);
        auto client = makeClient(server.url());
        client->setChannelFactory(quickChannels());
        Recorder events(*client);
        client->start();
        // A second connection to the server means the client treated the silence as a loss and
        // reconnected.
        QVERIFY(waitUntil([&] { return server.connections() == 2; }));
        QCOMPARE(logs.count(channel, line), 1);
        QList statuses{ConnectionStatus::connecting, ConnectionStatus::disconnected, ConnectionStatus::connecting};
        if (wasConnected) {
            // In doubt (shown as connecting) before the loss.
            statuses.insert(1, ConnectionStatus::connected);
            statuses.insert(2, ConnectionStatus::connecting);
            QVERIFY(server.pings(0) >= 1);
        }
        QVERIFY(waitUntil([&] { return events.statuses.size() >= statuses.size(); }));
        QCOMPARE(events.statuses.mid(0, statuses.size()), statuses);
    }

    // The interval between pings stays; a loss is declared once a ping has
    // gone unanswered for the answer time, however few pings that is, and
    // the link shows as connecting while in doubt.
    void lossIsDeclaredOnceAPingGoesUnanswered()
    {
        LogCapture logs;
        SilentServer server(SilentServer::Mode::opensThenSilent);
        auto client = makeClient(server.url());
        client->setChannelFactory([](const QUrl &uri) {
            // Here the answer time is 200 ms, matching the expected log line, and the open
            // time-out is long enough that only the ping path can end this connection.
            return std::shared_ptr<SignalingChannel>(new WebSocketSignalingChannel(uri, {2000ms, 400ms, 200ms, 100ms}),
                                                     [](SignalingChannel *c) { c->deleteLater(); });
        });
        Recorder events(*client);
        client->start();
        QVERIFY(waitUntil([&] { return events.statuses.size() >= 4; }));
        QCOMPARE(events.statuses.mid(0, 4), (QList{ConnectionStatus::connecting, ConnectionStatus::connected,
                                                   ConnectionStatus::connecting, ConnectionStatus::disconnected}));
        // One ping, not the two in a row it took before.
        QCOMPARE(server.pings(0), 1);
        // The in-doubt line and the loss line each appear once for the single unanswered ping.
        QCOMPARE(logs.count(channel, "no answer yet, link in doubt"), 1);
        QCOMPARE(logs.count(channel, "no answer 200 ms after a ping, connection lost"), 1);
    }

    void answeredPingsKeepTheConnection()
    {
        LoopbackServer server;
        auto client = makeClient(server.url());
        client->setChannelFactory(quickChannels());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        // Ten ping intervals; the loopback server answers each ping.
        QTest::qWait(1000);
        // No status change and no second connection over the whole wait.
        QCOMPARE(events.statuses, (QList{ConnectionStatus::connecting, ConnectionStatus::connected}));
        QCOMPARE(server.connections().size(), 1);
    }

    void sendIsDroppedUntilTheHandshakeIsWritten()
    {
        LogCapture logs;
        ManualChannel *current = nullptr;
        auto client = makeClient(QUrl(QStringLiteral("ws://unused/")));
        client->setChannelFactory([&](const QUrl &) {
            current = new ManualChannel;
            return std::shared_ptr<SignalingChannel>(current, [](SignalingChannel *p) { p->deleteLater(); });
        });
        // Before start there is no channel, so this send is dropped as not connected.
        client->send(Call{"B"});
        client->start();
        // The channel exists but is not open, so this send is dropped because the handshake is
        // incomplete.
        client->send(Hangup{});
        current->open();
        QVERIFY(waitUntil([&] { return client->status() == ConnectionStatus::connected; }));
        client->send(ChatSend{"m1", std::nullopt, "hi"});
        QCOMPARE(logs.messages(channel), (QStringList{"send dropped, not connected, type=call",
                                                      "send dropped, handshake not complete, type=hangup"}));
        // Only the hello and the send made after connected reach the channel, in that order;
        // dropped sends are not queued.
        QCOMPARE(current->sent,
                 (QStringList{helloWithoutIdentity, R"({"type":"chat_send","msg_id":"m1","to":null,"text":"hi"})"}));
    }

    void replacedThenClosedStaysDisconnected()
    {
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        // An error with code replaced makes the following close final.
        server.latest()->sendTextMessage(
            QStringLiteral(R"({"type":"error","code":"replaced","detail":"Signed in elsewhere."})"));
        QVERIFY(waitUntil([&] { return events.types == QStringList{"error"}; }));
        server.latest()->close();
        QVERIFY(waitUntil([&] { return client->status() == ConnectionStatus::disconnected; }));
        // Six reconnect delays pass with no second connection; the three statuses are connecting,
        // connected and disconnected.
        QTest::qWait(300);
        QCOMPARE(server.connections().size(), 1);
        QCOMPARE(events.statuses.last(), ConnectionStatus::disconnected);
        QCOMPARE(events.statuses.size(), 3);
        QCOMPARE(logs.count(channel, QStringLiteral("not reconnecting, replaced by another connection")), 1);
    }

    void dropsFramesItCannotRead()
    {
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        // A binary frame, a frame with an unknown type and a frame that is not JSON are each
        // dropped with a log line while the connection stays up, so the final presence_join still
        // arrives.
        server.latest()->sendBinaryMessage("\x01\x02");
        server.latest()->sendTextMessage(QString::fromUtf16(u"{\"type\":\"welc\u00F6me\"}"));
        server.latest()->sendTextMessage(QStringLiteral("not json"));
        server.latest()->sendTextMessage(QStringLiteral(R"({"type":"presence_join","id":"B"})"));
        QVERIFY(waitUntil([&] { return events.types.size() == 1; }));
        QCOMPARE(events.types, QStringList{"presence_join"});
        // Lengths count UTF-16 characters: the unknown-type frame is 18 characters long though its
        // UTF-8 form is 19 bytes, and not json is 8; the log names no frame content.
        QCOMPARE(logs.messages(channel), (QStringList{"dropped non-text frame", "dropped unparsable frame, length=18",
                                                      "dropped unparsable frame, length=8"}));
    }

    void largestHistoryFrameIsReadAndDeepNestingDropped()
    {
        LogCapture logs;
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        // The server's history frame may reach 16 MiB.
        const QString text(4 * 1024 * 1024 - 100, u'h');
        QString history = QStringLiteral(R"({"type":"chat_history","messages":[)");
        // Four entries of 4 MiB minus 100 characters each, plus the JSON around them, bring the
        // frame just under 16 MiB and above the 16 MiB less 1000 checked below.
        for (int i = 0; i < 4; ++i)
            history += QStringLiteral(R"(%1{"msg_id":"m%2","from_id":"A","to":null,"text":"%3","ts":"t"})")
                           .arg(QLatin1String(i ? "," : ""))
                           .arg(i)
                           .arg(text);
        history += QStringLiteral("]}");
        QVERIFY(history.size() > 16 * 1024 * 1024 - 1000);
        server.latest()->sendTextMessage(history);
        // A frame of brackets one below the size limit passes the channel but is refused by the
        // nesting scan, so it is dropped as unparsable while the connection stays up.
        server.latest()->sendTextMessage(QString(WebSocketSignalingChannel::maxIncomingMessageSize - 1, u'['));
        server.latest()->sendTextMessage(QStringLiteral(R"({"type":"presence_join","id":"B"})"));
        // The 30 s limit leaves room for frames of this size.
        QVERIFY(waitUntil([&] { return events.types.size() == 2; }, 30000));
        QCOMPARE(events.types, (QStringList{"chat_history", "presence_join"}));
        QCOMPARE(std::get<ChatHistory>(events.messages[0]).messages[3].text, text);
        QCOMPARE(logs.messages(channel),
                 QStringList{"dropped unparsable frame, length="
                             + QString::number(WebSocketSignalingChannel::maxIncomingMessageSize - 1)});
        // Neither large frame caused a disconnect.
        QCOMPARE(events.statuses, (QList{ConnectionStatus::connecting, ConnectionStatus::connected}));
    }

    void oversizedMessageCountsAsLoss()
    {
        LoopbackServer server;
        auto client = makeClient(server.url());
        Recorder events(*client);
        client->start();
        QVERIFY(server.waitForFrames(1, 1));
        // One character over the limit makes the channel end the connection, so the client
        // disconnects, reconnects with a second hello and publishes nothing.
        server.latest()->sendTextMessage(QString(WebSocketSignalingChannel::maxIncomingMessageSize + 1, u'x'));
        QVERIFY(waitUntil([&] { return events.statuses.contains(ConnectionStatus::disconnected); }, 30000));
        QVERIFY(server.waitForFrames(2, 1));
        QVERIFY(events.types.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SignalingClientTest)
#include "tst_signaling_client.moc"
