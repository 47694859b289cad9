#include "app_state.h"
#include "call/sound_devices.h"

#include "core/log.h"
#include "core/log_channels.h"

#include <QStringList>

#include <type_traits>

namespace halvern {

namespace {
const QString &channel = channels::appState;

// Server refusals of a call request; while a call is in progress they end it.
// Answers to our own `call`, and the answer to accepting or rejecting a call that is over.
const QStringList callRefusalCodes = {QStringLiteral("self_call"), QStringLiteral("unknown_target"),
                                      QStringLiteral("target_busy"), QStringLiteral("already_in_call")};
const QString staleCallCode = QStringLiteral("stale_call");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

QString toString(CallPhase phase)
{
    switch (phase) {
    case CallPhase::idle:
        return QStringLiteral("CallPhase.idle");
    case CallPhase::calling:
        return QStringLiteral("CallPhase.calling");
    case CallPhase::ringingIncoming:
        return QStringLiteral("CallPhase.ringingIncoming");
    case CallPhase::connected:
        return QStringLiteral("CallPhase.connected");
    }
    return {};
}

QString toString(EndReason reason)
{
    switch (reason) {
    case EndReason::localHangup:
        return QStringLiteral("EndReason.localHangup");
    case EndReason::remoteHangup:
        return QStringLiteral("EndReason.remoteHangup");
    case EndReason::rejected:
        return QStringLiteral("EndReason.rejected");
    case EndReason::peerGone:
        return QStringLiteral("EndReason.peerGone");
    case EndReason::signalingLost:
        return QStringLiteral("EndReason.signalingLost");
    case EndReason::mediaFailed:
        return QStringLiteral("EndReason.mediaFailed");
    case EndReason::callFailed:
        return QStringLiteral("EndReason.callFailed");
    case EndReason::replaced:
        return QStringLiteral("EndReason.replaced");
    case EndReason::noAnswer:
        return QStringLiteral("EndReason.noAnswer");
    case EndReason::setupFailed:
        return QStringLiteral("EndReason.setupFailed");
    case EndReason::notConnected:
        return QStringLiteral("EndReason.notConnected");
    }
    return {};
}

AppState::AppState(SignalingClient &client, CallController &controller, BadgeApi &badge, ChatHistoryStore &lobbyHistory,
                   ContactsStore &contactsStore, QString profileName, SoundApi &sound, QObject *parent,
                   std::chrono::milliseconds ringTimeout)
    : QObject(parent),
      m_client(client),
      m_controller(controller),
      m_badge(badge),
      m_lobbyHistory(lobbyHistory),
      m_contactsStore(contactsStore),
      m_profileName(std::move(profileName)),
      m_sound(sound),
      m_ringTimer(new QTimer(this))
{
    m_ringTimer->setSingleShot(true);
    m_ringTimer->setInterval(ringTimeout);
    connect(m_ringTimer, &QTimer::timeout, this, &AppState::giveUpRinging);
    m_controller.onChanged = [this] { notifyListeners(); };
    m_controller.onConnectionFailed = [this] { handleConnectionFailed(); };
    m_controller.onSetupFailed = [this](SetupFailure failure) { handleSetupFailed(failure); };
    m_chat.setListener([this](const ChatChange &change) { emit chatChanged(change); });
    m_connectionStatus = m_client.status();
    // The client delivers both streams queued, so a direct connection keeps their order.
    connect(&m_client, &SignalingClient::statusChanged, this, &AppState::handleStatus);
    connect(&m_client, &SignalingClient::messageReceived, this, &AppState::handleMessage);
    connect(&SoundDevices::instance(), &SoundDevices::changed, this, [this] {
        if (m_callPhase == CallPhase::connected)
            notifyListeners();
    });
}

// Released on quit before the controller: it must not call into a state that is gone.
AppState::~AppState()
{
    m_controller.onChanged = nullptr;
    m_controller.onConnectionFailed = nullptr;
    m_controller.onSetupFailed = nullptr;
}

void AppState::notifyListeners()
{
    m_badge.setUnread(totalUnread());
    emit changed();
}

void AppState::handleStatus(ConnectionStatus status)
{
    log(QLatin1String("connection status: ") + nameOf(status), channel);
    const ConnectionStatus previous = m_connectionStatus;
    m_connectionStatus = status;
    // A link lost while in doubt was shown as connecting, but was signed in.
    const bool signedIn = previous == ConnectionStatus::connected || m_myId.has_value();
    if (status == ConnectionStatus::disconnected && signedIn) {
        m_myId.reset();
        m_lobby.clear();
        // Messages written while the link was failing unnoticed stay pending
        // and go out again after the next Welcome.
        if (const qsizetype kept = m_chat.pendingMessages().size())
            log(QLatin1String("chat pending kept n=") + QString::number(kept), channel);
        if (m_lastEndReason != EndReason::replaced) {
            endCall(EndReason::signalingLost);
            return;
        }
    }
    notifyListeners();
}

void AppState::handleMessage(const SignalingMessage &message)
{
    std::visit(
        [this](const auto &m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Welcome>) {
                m_myId = m.id;
                m_ownId = m.id;
                m_callPhase = CallPhase::idle;
                m_callPeer.reset();
                m_incomingCallId.reset();
                m_lastError.reset();
                m_lastEndReason.reset();
                log(QLatin1String("welcome received, id=") + m.id, channel);
                resendPending();
                notifyListeners();
            } else if constexpr (std::is_same_v<T, Presence>) {
                QList<PeerPresence> online;
                online.reserve(m.online.size());
                for (const PresenceEntry &entry : m.online)
                    online.append(PeerPresence(entry.id, entry.busy));
                m_lobby.applySnapshot(online);
                log(QLatin1String("presence snapshot n=") + QString::number(m.online.size()), channel);
                notifyListeners();
            } else if constexpr (std::is_same_v<T, PresenceJoin>) {
                m_lobby.join(m.id);
                log(QLatin1String("presence join id=") + m.id, channel);
                notifyListeners();
            } else if constexpr (std::is_same_v<T, PresenceLeave>) {
                m_lobby.leave(m.id);
                log(QLatin1String("presence leave id=") + m.id, channel);
                notifyListeners();
            } else if constexpr (std::is_same_v<T, PresenceUpdate>) {
                m_lobby.update(m.id, m.busy);
                log(QLatin1String("presence update id=") + m.id + QLatin1String(" busy=") + boolText(m.busy), channel);
                notifyListeners();
            } else if constexpr (std::is_same_v<T, Chat>) {
                receiveChat(m);
            } else if constexpr (std::is_same_v<T, ChatAck>) {
                receiveAck(m);
            } else if constexpr (std::is_same_v<T, ChatDelivered>) {
                receiveDelivered(m);
            } else if constexpr (std::is_same_v<T, ChatHistory>) {
                receiveHistory(m);
            } else if constexpr (std::is_same_v<T, Incoming>) {
                handleIncoming(m);
            } else if constexpr (std::is_same_v<T, Accepted>) {
                handleAccepted(m);
            } else if constexpr (std::is_same_v<T, Rejected>) {
                handleRejected(m);
            } else if constexpr (std::is_same_v<T, Hangup>) {
                handleHangup();
            } else if constexpr (std::is_same_v<T, PeerGone>) {
                handlePeerGone(m);
            } else if constexpr (std::is_same_v<T, Offer> || std::is_same_v<T, Answer> || std::is_same_v<T, Ice>) {
                m_controller.handleMessage(m);
            } else if constexpr (std::is_same_v<T, SignalingError>) {
                handleError(m);
            } else {
                // Hello, Call, Accept, Reject and ChatSend only travel to the server.
                static_assert(
                    std::is_same_v<
                        T,
                        Hello> || std::is_same_v<T, Call> || std::is_same_v<T, Accept> || std::is_same_v<T, Reject> || std::is_same_v<T, ChatSend>);
            }
        },
        message);
}

void AppState::handleError(const SignalingError &error)
{
    log(QLatin1String("server error, code=") + error.code, channel);
    if (error.code == QLatin1String("replaced")) {
        endCall(EndReason::replaced);
        return;
    }
    // Each refusal ends only the call it answers: when two users call each
    // other at once, the ring that crossed a refused call stays.
    const bool refusesOurCall = callRefusalCodes.contains(error.code) && m_callPhase == CallPhase::calling;
    const bool refusesOurAnswer = error.code == staleCallCode
                                  && (m_callPhase == CallPhase::ringingIncoming || m_callPhase == CallPhase::connected);
    if (refusesOurCall || refusesOurAnswer) {
        endCall(EndReason::callFailed, error.detail);
        return;
    }
    // The call it refused is gone and another one is on screen: nothing to tell.
    const bool refusal = callRefusalCodes.contains(error.code) || error.code == staleCallCode;
    if (refusal && m_callPhase != CallPhase::idle) {
        log(QLatin1String("call refusal without a matching call, code=") + error.code, channel);
        return;
    }
    m_lastError = error.detail;
    notifyListeners();
}

void AppState::setStoredOwnId(const QString &id)
{
    if (m_ownId == id)
        return;
    m_ownId = id;
    notifyListeners();
}

void AppState::setWindowFocused(bool focused)
{
    if (focused == m_windowFocused)
        return;
    m_windowFocused = focused;
    if (focused)
        markVisibleRead();
    log(QLatin1String("window focus focused=") + boolText(focused), channel);
    notifyListeners();
}

} // namespace halvern
