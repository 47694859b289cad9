#pragma once

#include "call/call_controller.h"
#include "chat/chat_history_store.h"
#include "chat/chat_state.h"
#include "contacts/contacts_store.h"
#include "core/time.h"
#include "lobby/contact_row.h"
#include "lobby/lobby_state.h"
#include "notifications/badge_api.h"
#include "notifications/sound_api.h"
#include "signaling/messages.h"
#include "signaling/signaling_client.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace halvern {

enum class CallPhase { idle, calling, ringingIncoming, connected };

enum class EndReason {
    localHangup,
    remoteHangup,
    rejected,
    peerGone,
    signalingLost,
    mediaFailed,
    callFailed,
    replaced,
    noAnswer,
    setupFailed,
    notConnected
};

// Text forms: "CallPhase.idle", "EndReason.mediaFailed".
QString toString(CallPhase phase);
QString toString(EndReason reason);

// The one object every screen reads. It is the only listener of the signaling
// client, routes every server message, runs the call and chat flows, keeps
// the unread counts and composes the contact list. Screens connect to
// `changed` and redraw; every change goes through one of its operations.
class AppState : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype maxChatLength = 4000;
    // How long an outgoing call rings before the caller gives up.
    static constexpr std::chrono::milliseconds defaultRingTimeout{60'000};

    AppState(SignalingClient &client, CallController &controller, BadgeApi &badge, ChatHistoryStore &lobbyHistory,
             ContactsStore &contactsStore, QString profileName, SoundApi &sound, QObject *parent = nullptr,
             std::chrono::milliseconds ringTimeout = defaultRingTimeout);
    ~AppState() override;

    // Hands the unread total to the badge, then runs the listeners in order.
    void notifyListeners();

    ConnectionStatus connectionStatus() const { return m_connectionStatus; }
    const std::optional<QString> &myId() const { return m_myId; }
    // The user's own identifier for telling their messages apart: kept across
    // disconnects, unlike `myId`, which gates sending.
    const std::optional<QString> &ownId() const { return m_ownId; }
    // The identifier of the stored identity, known before the first welcome.
    void setStoredOwnId(const QString &id);
    CallPhase callPhase() const { return m_callPhase; }
    const std::optional<QString> &callPeer() const { return m_callPeer; }
    const std::optional<QString> &incomingCallId() const { return m_incomingCallId; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    std::optional<EndReason> lastEndReason() const { return m_lastEndReason; }
    const std::optional<QString> &selectedPeer() const { return m_selectedPeer; }
    bool callChatOpen() const { return m_callChatOpen; }
    int lobbyUnread() const { return m_lobbyUnread; }
    std::optional<UtcTime> lastMessageSoundAt() const { return m_lastMessageSoundAt; }
    bool windowFocused() const { return m_windowFocused; }
    const QString &profileName() const { return m_profileName; }

    void setWindowFocused(bool focused);

    // Calls (app_state_calls.cpp).
    void placeCall(const QString &peerId);
    void acceptIncoming();
    void rejectIncoming();
    void hangUp();
    void toggleMute();
    void toggleCamera();
    bool isMuted() const;
    bool isCameraEnabled() const;
    bool hasLocalVideo() const;
    bool hasRemoteVideo() const;
    std::shared_ptr<VideoRenderer> localRenderer() const;
    std::shared_ptr<VideoRenderer> remoteRenderer() const;
    std::optional<CameraFailureReason> cameraFailure() const;
    std::optional<QString> mediaError() const;
    // During a call, the sentence saying which sound device is missing.
    std::optional<QString> soundDeviceWarning() const;
    std::optional<InboundVideoStats> inboundVideo() const;
    std::optional<qint64> inboundAudioBytes() const;
    PeerConnectionState peerConnectionState() const;

    // Chats and unread accounting (app_state_chat.cpp).
    bool sendLobbyMessage(const QString &text);
    bool sendDirectMessage(const QString &peerId, const QString &text);
    // Completes once the chosen conversation's history is in the model.
    QCoro::Task<> selectConversation(std::optional<QString> peerId);
    void toggleCallChat();
    // Reads the lobby history and every stored direct conversation.
    QCoro::Task<> loadChatHistory();
    // The same in two steps, so that start-up can show the window between
    // them: the lobby's history first, then the direct conversations, one
    // notification after each file merged. A message that arrives before its
    // conversation's file is read goes behind the file's messages.
    QCoro::Task<> loadLobbyHistory();
    QCoro::Task<> loadDirectHistories();
    QList<ChatMessage> lobbyMessages() const { return m_chat.messages(); }
    // The lobby (no peerId) or one conversation in place; see `ChatState::rows`.
    const QList<ChatMessage> &chatRows(const std::optional<QString> &peerId) const { return m_chat.rows(peerId); }
    QList<ChatMessage> conversation(const QString &peerId) const { return m_chat.conversation(peerId); }
    int unreadCount(const QString &peerId) const { return m_chat.unreadCount(peerId); }
    int totalUnread() const { return m_lobbyUnread + m_chat.totalUnread(); }

    // Contact list (app_state_contacts.cpp).
    QList<PeerPresence> peers() const;
    // Composed anew on every read: the sidebar redraws from it.
    QList<ContactRow> contacts() const;
    QString displayName(const QString &id) const;
    std::optional<QString> aliasOf(const QString &id) const;
    // Fails with the store's error, after logging it.
    QCoro::Task<> renamePeer(QString peerId, QString alias);

signals:
    void changed();
    // Right after each change of a conversation's rows, before `changed`.
    void chatChanged(const ChatChange &change);
    // A new direct message whose conversation is not on screen in a focused
    // window; emitted before the listeners are notified of it.
    void directMessageUnseen(const ChatMessage &message);

private:
    // Core.
    void handleStatus(ConnectionStatus status);
    void handleMessage(const SignalingMessage &message);
    void handleError(const SignalingError &error);

    // Calls.
    void handleIncoming(const Incoming &incoming);
    void handleAccepted(const Accepted &accepted);
    void handleRejected(const Rejected &rejected);
    void handleHangup();
    void handlePeerGone(const PeerGone &gone);
    void giveUpRinging();
    void handleConnectionFailed();
    void handleSetupFailed(SetupFailure failure);
    void endCall(EndReason reason, std::optional<QString> detail = std::nullopt);

    // Chats.
    bool sendChat(std::optional<QString> to, const QString &typed);
    void resendPending();
    void receiveChat(const Chat &chat);
    void receiveAck(const ChatAck &ack);
    void receiveDelivered(const ChatDelivered &delivered);
    void receiveHistory(const ChatHistory &history);
    QCoro::Task<> openConversation(QString peerId);
    QCoro::Task<> openCallChat(QString peerId);
    QFuture<void> ensurePeerHistoryLoaded(const QString &peerId);
    QCoro::Task<> loadPeerHistory(QString peerId);
    QCoro::Task<> readDirectHistories(bool notifyEach);
    ChatHistoryStore &peerHistoryStore(const QString &peerId);
    bool hasOwnHistoryFile(const QString &peerId);
    void persistChatHistory();
    void savePeerHistory(const QString &peerId);
    void saveAtEndOfTurn();
    void saveDue();
    QCoro::Task<> persistPeerHistory(QString peerId);
    void persistForMsgId(const QString &msgId);
    void notifyUnreadGrew();
    void markVisibleRead();
    bool isConversationOpen(const QString &peerId) const;
    bool isLobbyVisible() const;

    SignalingClient &m_client;
    CallController &m_controller;
    BadgeApi &m_badge;
    ChatHistoryStore &m_lobbyHistory;
    ContactsStore &m_contactsStore;
    const QString m_profileName;
    SoundApi &m_sound;

    LobbyState m_lobby;
    ChatState m_chat;
    std::map<QString, ChatHistoryStore> m_peerHistoryStores;
    // Case-folded identifier -> the peer whose history file that name is.
    QHash<QString, QString> m_historyFileOwners;
    QHash<QString, QFuture<void>> m_peerHistoryLoads;
    // History saves asked for in this event-loop turn, made once at its end
    // however many messages arrived; quitting waits for them.
    bool m_lobbySaveDue = false;
    QStringList m_peerSavesDue;
    std::shared_ptr<QPromise<void>> m_savesDue;

    ConnectionStatus m_connectionStatus = ConnectionStatus::disconnected;
    std::optional<QString> m_myId;
    std::optional<QString> m_ownId;
    CallPhase m_callPhase = CallPhase::idle;
    std::optional<QString> m_callPeer;
    std::optional<QString> m_incomingCallId;
    std::optional<QString> m_lastError;
    std::optional<EndReason> m_lastEndReason;
    std::optional<QString> m_selectedPeer;
    bool m_callChatOpen = false;
    int m_lobbyUnread = 0;
    std::optional<UtcTime> m_lastMessageSoundAt;
    bool m_windowFocused = true;
    QTimer *m_ringTimer;
};

} // namespace halvern
