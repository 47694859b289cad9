#pragma once

#include "identity/identity_store.h"
#include "core/turn_budget.h"
#include "signaling/messages.h"
#include "signaling/signaling_channel.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace halvern {

enum class ConnectionStatus { disconnected, connecting, connected };
QString nameOf(ConnectionStatus status);

class FrameSubscription;

// Keeps the one connection to the signaling server: signs in, publishes status
// changes and parsed messages, stores a newly issued identity, reconnects.
class SignalingClient : public QObject {
    Q_OBJECT

public:
    using ChannelFactory = std::function<std::shared_ptr<SignalingChannel>(const QUrl &)>;
    static constexpr std::chrono::milliseconds defaultReconnectDelay{2000};

    SignalingClient(IdentityStore &identityStore, QUrl serverUri, QObject *parent = nullptr);
    ~SignalingClient() override;

    // Loads the identity and begins the first connection attempt; returns at once.
    void start();
    // Sends when connected, else drops the message with a log line. Never raises.
    void send(const SignalingMessage &message);
    ConnectionStatus status() const { return m_status; }
    // For quitting: hands on at once what has been received, then closes the
    // connection for good. Nothing more is taken in or sent, and no new
    // attempt is made.
    void stop();

    // Seams for tests: the transport and the wait between a loss and the next attempt.
    void setChannelFactory(ChannelFactory factory);
    void setReconnectDelay(std::chrono::milliseconds delay);

signals:
    // Both are delivered after the operation that caused them has returned, in order.
    void statusChanged(halvern::ConnectionStatus status);
    void messageReceived(const halvern::SignalingMessage &message);

private:
    QCoro::Task<> connectOnce();
    QCoro::Task<> loadIdentity();
    void handleFrame(const std::optional<SignalingMessage> &decoded, qsizetype length);
    QCoro::Task<> persistAndPublishWelcome(Welcome welcome);
    void publish(SignalingMessage message);
    void setStatus(ConnectionStatus status);
    // Status changes and messages wait here, in order, for the next turns.
    void flushLater();
    void flush();
    void write(SignalingChannel &channel, const SignalingMessage &message);
    void scheduleReconnect(const SignalingChannel *channel);

    IdentityStore &m_identityStore;
    const QUrl m_serverUri;
    std::chrono::milliseconds m_reconnectDelay = defaultReconnectDelay;
    ChannelFactory m_channelFactory;

    std::shared_ptr<SignalingChannel> m_channel;
    QPointer<FrameSubscription> m_subscription;
    ConnectionStatus m_status = ConnectionStatus::disconnected;
    std::optional<StoredIdentity> m_identity;
    QFuture<void> m_identityLoading;
    bool m_replaced = false;
    bool m_stopped = false;
    // The Hello is written on the present channel: messages may follow.
    bool m_open = false;

    using Notice = std::variant<ConnectionStatus, SignalingMessage>;
    std::deque<Notice> m_outbox;
    // Shared by the frames and the messages: together they take at most this
    // much of a turn (and one item more).
    TurnBudget m_budget;
    bool m_flushQueued = false;
};

} // namespace halvern

Q_DECLARE_METATYPE(halvern::ConnectionStatus)
Q_DECLARE_METATYPE(halvern::SignalingMessage)
