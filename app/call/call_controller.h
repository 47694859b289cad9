#pragma once

#include "call/webrtc_api.h"
#include "config.h"
#include "core/async.h"
#include "signaling/messages.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace halvern {

// Why a call could not be set up: every one ends the call on both sides.
enum class SetupFailure {
    microphone,   // no microphone could be opened
    negotiation,  // the peer connection, the offer, the answer or the peer's description failed
    notConnected, // the connection never reached `connected` in time, or failed before it
};
QString toString(SetupFailure failure);

// The media side of one call at a time. Starts, stops and relay messages run
// one after another through a queue; a generation counter raised by every stop
// lets work of an ended call notice that it is stale and undo itself.
class CallController : public QObject {
    Q_OBJECT

public:
    using Send = std::function<void(const SignalingMessage &)>;

    CallController(WebRtcApi &api, QList<IceServer> iceServers, Send send,
                   std::chrono::milliseconds statsInterval = std::chrono::seconds(1),
                   std::chrono::milliseconds rendererReleaseDelay = std::chrono::milliseconds(100));
    ~CallController() override;

    // How long a set-up may take from start() to a connected peer connection.
    static constexpr std::chrono::milliseconds defaultSetupTimeout{20'000};

    // Set by the application state after construction; each may be empty.
    std::function<void()> onChanged;
    // The connection failed or closed after it had been connected.
    std::function<void()> onConnectionFailed;
    // The call cannot be set up; told at most once per call.
    std::function<void(SetupFailure)> onSetupFailed;

    void setSetupTimeout(std::chrono::milliseconds timeout) { m_setupTimeout = timeout; }

    // The completions report the operation's own success or failure.
    // Opens capture and makes the peer connection while a call this side
    // placed rings, so that the accept only waits for the offer; stop()
    // releases them. Failures are reported by the start() that follows.
    QFuture<void> prepare();
    QFuture<void> start(bool isCaller);
    QFuture<void> stop();
    // Queues Offer, Answer and Ice; any other message is ignored.
    QFuture<void> handleMessage(const SignalingMessage &message);
    void setMuted(bool muted);
    void setCameraEnabled(bool enabled);

    PeerConnectionState peerConnectionState() const { return m_peerConnectionState; }
    bool isMuted() const { return m_isMuted; }
    bool isCameraEnabled() const { return m_isCameraEnabled; }
    std::optional<CameraFailureReason> cameraFailure() const { return m_cameraFailure; }
    std::optional<QString> mediaError() const { return m_mediaError; }
    std::shared_ptr<VideoRenderer> localRenderer() const { return m_localRenderer; }
    std::shared_ptr<VideoRenderer> remoteRenderer() const { return m_remoteRenderer; }
    std::optional<qint64> inboundAudioBytes() const { return m_inboundAudioBytes; }
    std::optional<InboundVideoStats> inboundVideo() const { return m_inboundVideo; }
    bool hasLocalVideo() const { return m_localStream && m_localStream->hasVideo(); }
    bool hasRemoteVideo() const { return m_remoteStream && m_remoteStream->hasVideo(); }

private:
    using Connection = std::shared_ptr<PeerConnectionSeam>;

    QFuture<void> serialize(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> prepareQueued(int generation);
    QCoro::Task<> startQueued(int generation, bool isCaller);
    // Capture, peer connection, local media and renderers: m_peerConnection
    // is set when all went well and the call still stands.
    QCoro::Task<> setUp(int generation, QString role);
    QCoro::Task<> continueSetUp(int generation, std::shared_ptr<LocalMediaStream> stream);
    QCoro::Task<> sendOffer(int generation, Connection connection);
    QCoro::Task<> stopQueued();
    QCoro::Task<> dispatchGuarded(int generation, SignalingMessage message);
    QCoro::Task<> dispatch(int generation, Connection connection, const SignalingMessage &message);
    QCoro::Task<> handleOffer(int generation, Connection connection, Offer offer);
    QCoro::Task<> handleAnswer(int generation, Connection connection, Answer answer);
    QCoro::Task<bool> applyRemoteDescription(int generation, Connection connection, SessionDescription remote);
    QCoro::Task<> handleIce(Connection connection, Ice ice);
    QCoro::Task<> applyBuffered(Connection connection);
    QCoro::Task<> applyCandidate(Connection connection, IceCandidate candidate);
    void handleLocalIceCandidate(const IceCandidate &candidate);
    void handleRemoteStream(std::shared_ptr<RemoteMediaStream> stream);
    void handleConnectionStateChanged(int generation, PeerConnectionState state);
    void startStatsTimer();
    QCoro::Task<> pollStats();
    void notify();
    void setMediaError(const QString &text);
    void failSetup(int generation, SetupFailure failure, const QString &text);
    void reportUndecodableVideo(const QString &offer);
    QCoro::Task<> disposeRendererGuarded(std::shared_ptr<VideoRenderer> renderer);
    QCoro::Task<> disposeStreamGuarded(std::shared_ptr<LocalMediaStream> stream);
    QCoro::Task<> closeConnectionGuarded(Connection connection);
    bool isStale(int generation) const { return generation != m_generation; }

    WebRtcApi &m_api;
    const QList<IceServer> m_iceServers;
    const Send m_send;
    const std::chrono::milliseconds m_statsInterval;
    const std::chrono::milliseconds m_rendererReleaseDelay;
    Connection m_peerConnection;
    std::shared_ptr<LocalMediaStream> m_localStream;
    std::shared_ptr<VideoRenderer> m_localRenderer;
    std::shared_ptr<VideoRenderer> m_remoteRenderer;
    std::shared_ptr<RemoteMediaStream> m_remoteStream;
    PeerConnectionState m_peerConnectionState = PeerConnectionState::newConnection;
    bool m_isMuted = false;
    bool m_isCameraEnabled = true;
    std::optional<CameraFailureReason> m_cameraFailure;
    std::optional<QList<IceCandidate>> m_pendingCandidates = QList<IceCandidate>();
    std::optional<qint64> m_inboundAudioBytes;
    std::optional<InboundVideoStats> m_inboundVideo;
    QTimer *m_statsTimer = nullptr;
    QTimer *m_setupTimer;
    int m_setupGeneration = -1;
    std::chrono::milliseconds m_setupTimeout = defaultSetupTimeout;
    bool m_setupFailed = false;
    bool m_wasConnected = false;
    QString m_role; // who this side is, in set-up lines
    // The connection was made by prepare() and awaits its start().
    bool m_prepared = false;
    std::optional<QString> m_mediaError;
    SerialQueue m_queue;
    int m_generation = 0;
    // Lets a statistics poll that outlives the controller see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace halvern
