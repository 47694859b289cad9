// The call side of the application state: placing, answering, rejecting and
// ending calls, the one routine that ends a call, and the media getters.

#include "app_state.h"
#include "call/sound_devices.h"

#include "core/log.h"
#include "core/text.h"
#include "core/log_channels.h"

namespace halvern {

namespace {
const QString &channel = channels::appState;
} // namespace

void AppState::placeCall(const QString &peerId)
{
    const QString id = trimmed(peerId);
    if (id.isEmpty())
        return;
    if (m_callPhase != CallPhase::idle) {
        log(QStringLiteral("refused call, already in a call"), channel);
        m_lastError = QStringLiteral("You are already in a call.");
        notifyListeners();
        return;
    }
    if (id == m_myId) {
        log(QStringLiteral("refused self-call locally"), channel);
        m_lastError = QStringLiteral("You cannot call yourself.");
        notifyListeners();
        return;
    }
    log(QLatin1String("placing call, toId=") + id, channel);
    m_client.send(Call{id});
    m_callPhase = CallPhase::calling;
    m_callPeer = id;
    m_lastError.reset();
    m_lastEndReason.reset();
    m_ringTimer->start();
    notifyListeners();
    // Capture and the peer connection get ready while it rings.
    m_controller.prepare();
}

void AppState::handleIncoming(const Incoming &incoming)
{
    // Only the peer we are calling may ring over our call (both called at
    // once); any other ring is turned down without touching the call we have.
    const bool crossing = m_callPhase == CallPhase::calling && incoming.fromId == m_callPeer;
    if (m_callPhase != CallPhase::idle && !crossing) {
        log(QLatin1String("rejecting ring during a call, fromId=") + incoming.fromId + QLatin1String(", callId=")
                + incoming.callId,
            channel);
        m_client.send(Reject{incoming.callId});
        return;
    }
    log(QLatin1String("incoming call, fromId=") + incoming.fromId + QLatin1String(", callId=") + incoming.callId,
        channel);
    m_callPhase = CallPhase::ringingIncoming;
    m_sound.loop(Sound::ringtone);
    log(QStringLiteral("ringtone started"), channel);
    m_badge.requestAttention();
    m_callPeer = incoming.fromId;
    m_incomingCallId = incoming.callId;
    m_lastError.reset();
    m_lastEndReason.reset();
    notifyListeners();
}

void AppState::acceptIncoming()
{
    if (!m_incomingCallId)
        return;
    log(QLatin1String("accepting call, callId=") + *m_incomingCallId, channel);
    m_client.send(Accept{*m_incomingCallId});
    m_sound.stopLoop();
    log(QStringLiteral("ringtone stopped"), channel);
    m_callPhase = CallPhase::connected;
    m_incomingCallId.reset();
    notifyListeners();
    // Its completion reports the media session's own outcome; nobody waits for it.
    m_controller.start(false);
}

void AppState::rejectIncoming()
{
    if (!m_incomingCallId)
        return;
    log(QLatin1String("rejecting call, callId=") + *m_incomingCallId, channel);
    m_client.send(Reject{*m_incomingCallId});
    endCall(EndReason::localHangup);
}

// Call answers are matched to the call they answer: with two users calling
// each other at once, or a hang-up crossing an accept, a late answer must not
// end or start the wrong call.
void AppState::handleAccepted(const Accepted &accepted)
{
    if (m_callPhase != CallPhase::calling || accepted.fromId != m_callPeer) {
        log(QLatin1String("accepted without a matching call, fromId=") + accepted.fromId, channel);
        m_client.send(Hangup{});
        return;
    }
    log(QStringLiteral("call accepted by peer"), channel);
    m_ringTimer->stop();
    m_callPhase = CallPhase::connected;
    notifyListeners();
    m_controller.start(true);
}

void AppState::handleRejected(const Rejected &rejected)
{
    if (m_callPhase != CallPhase::calling || rejected.fromId != m_callPeer) {
        log(QLatin1String("rejected without a matching call, fromId=") + rejected.fromId, channel);
        return;
    }
    log(QStringLiteral("call rejected by peer"), channel);
    endCall(EndReason::rejected);
}

// The server relays a hang-up only from the partner of the call it knows.
void AppState::handleHangup()
{
    if (m_callPhase == CallPhase::idle) {
        log(QStringLiteral("hangup without a call"), channel);
        return;
    }
    log(QStringLiteral("peer hung up"), channel);
    endCall(EndReason::remoteHangup);
}

void AppState::handlePeerGone(const PeerGone &gone)
{
    if (m_callPhase == CallPhase::idle || gone.peerId != m_callPeer) {
        log(QLatin1String("peer gone without a matching call, peerId=") + gone.peerId, channel);
        return;
    }
    log(QStringLiteral("peer disconnected"), channel);
    endCall(EndReason::peerGone);
}

void AppState::giveUpRinging()
{
    if (m_callPhase != CallPhase::calling)
        return;
    log(QStringLiteral("call not answered, hanging up"), channel);
    m_client.send(Hangup{});
    endCall(EndReason::noAnswer);
}

void AppState::hangUp()
{
    log(QStringLiteral("hanging up"), channel);
    m_client.send(Hangup{});
    endCall(EndReason::localHangup);
}

void AppState::handleConnectionFailed()
{
    if (m_callPhase != CallPhase::connected)
        return;
    log(QStringLiteral("peer connection failed"), channel);
    m_client.send(Hangup{});
    endCall(EndReason::mediaFailed);
}

// A call that cannot be set up ends on both sides at once, so the peer does
// not wait on a call that will never carry media.
void AppState::handleSetupFailed(SetupFailure failure)
{
    if (m_callPhase != CallPhase::connected)
        return;
    log(QLatin1String("call set-up failed, hanging up reason=") + toString(failure), channel);
    m_client.send(Hangup{});
    if (failure == SetupFailure::notConnected)
        endCall(EndReason::notConnected);
    else if (failure == SetupFailure::microphone)
        endCall(EndReason::setupFailed, QStringLiteral("The call could not be set up: no microphone could be opened."));
    else
        endCall(EndReason::setupFailed);
}

void AppState::endCall(EndReason reason, std::optional<QString> detail)
{
    const CallPhase previous = m_callPhase;
    m_ringTimer->stop();
    m_callPhase = CallPhase::idle;
    m_callPeer.reset();
    m_incomingCallId.reset();
    m_lastEndReason = reason;
    m_lastError = std::move(detail);
    m_sound.stopLoop();
    if (previous == CallPhase::ringingIncoming)
        log(QStringLiteral("ringtone stopped"), channel);
    if (previous == CallPhase::ringingIncoming || previous == CallPhase::connected) {
        m_sound.play(Sound::callEnd);
        log(QLatin1String("call end tone played reason=") + toString(reason), channel);
    }
    m_callChatOpen = false;
    markVisibleRead();
    m_controller.stop();
    notifyListeners();
}

// The controller tells the application state through onChanged, which notifies.
void AppState::toggleMute()
{
    m_controller.setMuted(!m_controller.isMuted());
}

void AppState::toggleCamera()
{
    m_controller.setCameraEnabled(!m_controller.isCameraEnabled());
}

bool AppState::isMuted() const
{
    return m_controller.isMuted();
}

bool AppState::isCameraEnabled() const
{
    return m_controller.isCameraEnabled();
}

bool AppState::hasLocalVideo() const
{
    return m_controller.hasLocalVideo();
}

bool AppState::hasRemoteVideo() const
{
    return m_controller.hasRemoteVideo();
}

std::shared_ptr<VideoRenderer> AppState::localRenderer() const
{
    return m_controller.localRenderer();
}

std::shared_ptr<VideoRenderer> AppState::remoteRenderer() const
{
    return m_controller.remoteRenderer();
}

std::optional<CameraFailureReason> AppState::cameraFailure() const
{
    return m_controller.cameraFailure();
}

std::optional<QString> AppState::soundDeviceWarning() const
{
    if (m_callPhase != CallPhase::connected)
        return std::nullopt;
    return SoundDevices::instance().missingSentence();
}

std::optional<QString> AppState::mediaError() const
{
    return m_controller.mediaError();
}

std::optional<InboundVideoStats> AppState::inboundVideo() const
{
    return m_controller.inboundVideo();
}

std::optional<qint64> AppState::inboundAudioBytes() const
{
    return m_controller.inboundAudioBytes();
}

PeerConnectionState AppState::peerConnectionState() const
{
    return m_controller.peerConnectionState();
}

} // namespace halvern
