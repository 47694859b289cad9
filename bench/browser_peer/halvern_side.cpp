// Our side of a call with a browser peer, as start-up builds it (real client,
// controller and engine), driven from the command line:
//
//   browser_peer_halvern --server ws://127.0.0.1:PORT [--call ID] [--ice JSON] [--seconds 30]
//
// Prints "id <ID>" once signed in, then one JSON line of state every 250 ms:
// phase, connection state, decoded frames, audio bytes received, media error,
// end reason, the milliseconds from entering the connected phase to the first
// remote frame on the GUI thread, and the descriptions it sent. Answers every
// incoming call at once.

#include "call/engine_webrtc_api.h"
#include "common/event_loop.h"
#include "app_state.h"
#include "core/json.h"
#include "common/quiet_collaborators.h"
#include "storage/file_store.h"
#include "config.h"
#include "frame_registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace halvern;

namespace {

// Absent statistics become 0 or empty strings; firstFrameMs stays -1 until a first remote frame
// has been measured.
QJsonObject stateOf(AppState &state, const QString &offer, const QString &answer, double firstFrameMs)
{
    const auto video = state.inboundVideo();
    return {
        {QStringLiteral("firstFrameMs"), firstFrameMs},
        {QStringLiteral("phase"), toString(state.callPhase())},
        {QStringLiteral("connection"), nameOf(state.peerConnectionState())},
        {QStringLiteral("framesDecoded"), video ? double(video->framesDecoded.value_or(0)) : 0.0},
        {QStringLiteral("audioBytes"), double(state.inboundAudioBytes().value_or(0))},
        {QStringLiteral("mediaError"), state.mediaError().value_or(QString())},
        {QStringLiteral("endReason"), state.lastEndReason() ? toString(*state.lastEndReason()) : QString()},
        {QStringLiteral("offer"), offer},
        {QStringLiteral("answer"), answer},
    };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("server"), QStringLiteral("Signaling server URL."), QStringLiteral("url")},
        {QStringLiteral("call"), QStringLiteral("Identifier to call once signed in."), QStringLiteral("id")},
        {QStringLiteral("ice"), QStringLiteral("ICE servers as config.json's \"ice_servers\"."),
         QStringLiteral("json")},
        {QStringLiteral("seconds"), QStringLiteral("How long to run."), QStringLiteral("s"), QStringLiteral("30")},
    });
    parser.process(app);
    // Defaults apply only when the environment does not already set them, and are set before any
    // of the objects below are created.
    if (qEnvironmentVariableIsEmpty("HALVERN_MEDIA_SOURCE"))
        qputenv("HALVERN_MEDIA_SOURCE", "test");
    if (qEnvironmentVariableIsEmpty("GST_AUDIOSINK"))
        qputenv("GST_AUDIOSINK", "fakesink");

    QList<IceServer> iceServers;
    if (parser.isSet(QStringLiteral("ice"))) {
        // Wraps the --ice JSON into a whole config document so AppConfig::fromJson reads the
        // servers as it reads config.json; only iceServers() is kept.
        const QByteArray config =
            R"({"server_url":"ws://unused/","ice_servers":)" + parser.value(QStringLiteral("ice")).toUtf8() + "}";
        iceServers = AppConfig::fromJson(parseJson(config.toStdString())).iceServers();
    }

    EngineWebRtcApi api;
    bench::CountingSound sound;
    bench::CountingBadge badge;
    QString offer;
    QString answer;
    // The stores write into a fresh temporary directory, so each run starts with no saved
    // identity, contacts or history.
    QTemporaryDir dir;
    IoFileStore files{dir.path()};
    IdentityStore identities{files};
    ContactsStore contacts{files};
    ChatHistoryStore lobby{files, QStringLiteral("history-lobby.json")};
    SignalingClient client(identities, QUrl(parser.value(QStringLiteral("server"))));
    // The send callback keeps the latest offer and answer SDP for the state lines, then passes
    // every message on to the client.
    CallController controller(api, iceServers, [&](const SignalingMessage &message) {
        if (const auto *sent = std::get_if<Offer>(&message))
            offer = sent->sdp;
        if (const auto *sent = std::get_if<Answer>(&message))
            answer = sent->sdp;
        client.send(message);
    });
    AppState state(client, controller, badge, lobby, contacts, QStringLiteral("default"), sound);
    client.start();

    // From the connected phase (accept) to the first remote frame.
    QElapsedTimer sinceConnected;
    double firstFrameMs = -1;
    // The timer starts on the first change seen in the connected phase and is never restarted.
    QObject::connect(&state, &AppState::changed, [&] {
        if (state.callPhase() == CallPhase::connected && !sinceConnected.isValid())
            sinceConnected.start();
    });
    QObject::connect(&FrameRegistry::instance(), &FrameRegistry::frameAvailable, [&](qint64 texture) {
        const auto renderer = state.remoteRenderer();
        // Recorded once, only after the call connected, and only for the remote renderer's
        // texture; frames of other textures are ignored.
        if (firstFrameMs < 0 && sinceConnected.isValid() && renderer && renderer->textureId() == texture)
            firstFrameMs = double(sinceConnected.nsecsElapsed()) / 1e6;
    });

    bool announced = false;
    bool called = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // The identifier is printed once, on the first tick after sign-in provided it.
        if (state.myId() && !announced) {
            announced = true;
            std::printf("id %s\n", qPrintable(*state.myId()));
        }
        // An incoming call is accepted on the next tick, within 250 ms of ringing.
        if (state.callPhase() == CallPhase::ringingIncoming)
            state.acceptIncoming();
        const QString target = parser.value(QStringLiteral("call"));
        const auto online = [&] {
            for (const PeerPresence &peer : state.peers()) {
                if (peer.id() == target)
                    return true;
            }
            return false;
        };
        // The target is called once, only after this side's identifier was announced and the
        // target appears in state.peers().
        if (announced && !called && !target.isEmpty() && online()) {
            called = true;
            state.placeCall(target);
        }
        // A line is printed every tick, even before sign-in; fflush lets a reading process see
        // each line at once.
        std::printf(
            "%s\n",
            QJsonDocument(stateOf(state, offer, answer, firstFrameMs)).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    });
    tick.start(250);
    // Runs for --seconds (30 by default), then hangs up and waits on the controller's stop with a
    // 5000 ms limit before exiting.
    bench::pause(parser.value(QStringLiteral("seconds")).toInt() * 1000);
    state.hangUp();
    auto stopped = controller.stop();
    bench::waitFor([&] { return stopped.isFinished(); }, 5000);
    return 0;
}
