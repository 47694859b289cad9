#pragma once

// The application state over the real client on a hand-driven channel, the
// real stores on a temporary profile folder and the real controller over the
// scriptable engine, with recording sound and badge.

#include "app_state.h"
#include "core/async.h"

#include "common/fake_webrtc_api.h"
#include "common/faulty_file_store.h"
#include "common/manual_channel.h"
#include "common/profile_state.h"
#include "common/wait.h"
#include "storage/file_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace halvern::testing {

class RecordingSound final : public SoundApi {
public:
    void play(Sound sound) override { calls.append(QLatin1String("play ") + toString(sound)); }
    void loop(Sound sound) override { calls.append(QLatin1String("loop ") + toString(sound)); }
    void stopLoop() override { calls.append(QStringLiteral("stopLoop")); }
    QStringList calls;
};

class RecordingBadge final : public BadgeApi {
public:
    void setUnread(int count) override { calls.append(QLatin1String("setUnread ") + QString::number(count)); }
    void requestAttention() override { calls.append(QStringLiteral("attention")); }
    QStringList calls;
};

// One profile as start-up builds it, signed in to a real server at `url`
// over `api`; its call stopped before it goes.
struct StartedClient {
    RecordingSound sound;
    RecordingBadge badge;
    ProfileState profile;
    AppState &state = profile.state;

    StartedClient(const QUrl &url, WebRtcApi &api) : profile(url, api, sound, badge)
    {
        await(state.loadChatHistory());
        profile.client.start();
    }
    ~StartedClient()
    {
        await(profile.controller.stop());
        drainEvents();
    }
};

// The real client over a hand-driven channel, the real stores on a temporary
// profile folder, the real controller over a fake engine.
struct Harness {
    QTemporaryDir dir;
    IoFileStore disk{dir.path()};
    FaultyFileStore files{disk};
    IdentityStore identities{files};
    ContactsStore contactsStore{files};
    ChatHistoryStore lobbyHistory{files, QStringLiteral("history-lobby.json")};
    SignalingClient client{identities, QUrl(QStringLiteral("ws://unused/"))};
    FakeWebRtcApi api;
    CallController controller{api, {}, [this](const SignalingMessage &m) { client.send(m); }};
    RecordingSound sound;
    RecordingBadge badge;
    std::chrono::milliseconds ringTimeout;
    AppState state{client, controller, badge,      lobbyHistory, contactsStore, QStringLiteral("default"),
                   sound,  nullptr,    ringTimeout};
    ManualChannel *channel = nullptr;
    int notifications = 0;
    int delivered = 0;

    explicit Harness(std::chrono::milliseconds ringTimeout = AppState::defaultRingTimeout) : ringTimeout(ringTimeout)
    {
        client.setChannelFactory([this](const QUrl &) {
            channel = new ManualChannel;
            return std::shared_ptr<SignalingChannel>(channel, [](SignalingChannel *p) { p->deleteLater(); });
        });
        QObject::connect(&state, &AppState::changed, [this] { ++notifications; });
        QObject::connect(&client, &SignalingClient::messageReceived, [this] { ++delivered; });
    }
    ~Harness()
    {
        // Nothing pending may outlive the folder, the state or the controller:
        // a stop queued last finishes after every media operation before it.
        await(controller.stop());
        // A history or alias write still on the I/O threads resumes into its
        // store: let each finish, and what it queued next, while all is alive.
        for (int round = 0; round < 3; ++round) {
            ioPool()->waitForDone();
            drainEvents();
        }
        QTest::qWait(50);
    }

    void signIn(const QString &id = QStringLiteral("ME"))
    {
        client.start();
        channel->open();
        QVERIFY(waitUntil([&] { return state.connectionStatus() == ConnectionStatus::connected; }));
        deliver(QStringLiteral("{\"type\":\"welcome\",\"id\":\"%1\",\"secret\":\"s\"}").arg(id));
    }
    // One server frame, routed through the client and the state.
    void deliver(const QString &frame)
    {
        const int before = delivered;
        emit channel->textFrame(frame);
        QVERIFY(waitUntil([&] { return delivered > before; }));
    }
    void chat(const QString &msgId, const QString &from, const QString &to, const QString &ts = "2026-01-01T10:00:00Z")
    {
        const QString toJson = to.isEmpty() ? QStringLiteral("null") : QLatin1Char('"') + to + QLatin1Char('"');
        deliver(QStringLiteral(
                    "{\"type\":\"chat\",\"msg_id\":\"%1\",\"from_id\":\"%2\",\"to\":%3,\"text\":\"t\",\"ts\":\"%4\"}")
                    .arg(msgId, from, toJson, ts));
    }
    QStringList sentTypes() const
    {
        QStringList types;
        for (const QString &frame : channel->sent) {
            const QString type = frame.section(QLatin1Char('"'), 3, 3);
            if (type != QLatin1String("hello") && type != QLatin1String("offer") && type != QLatin1String("ice"))
                types.append(type);
        }
        return types;
    }
    QString file(const QString &name) const
    {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

} // namespace halvern::testing
