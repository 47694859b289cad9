#pragma once

#include "calls.h"
#include "chat_relay.h"
#include "client_limits.h"
#include "identities.h"
#include "online_users.h"
#include "server_settings.h"
#include "server_store.h"
#include "session.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QWebSocketServer>

#include <memory>

namespace halvern {

// halvern-server's WebSocket endpoint: accepts connections, signs them in,
// keeps presence, and hands calls and chat to their parts.
class SignalingServer : public QObject {
    Q_OBJECT

public:
    SignalingServer(ServerSettings settings, ServerStore &store, QObject *parent = nullptr);
    ~SignalingServer() override;

    // Starts listening (with TLS when the settings name a certificate and key);
    // raises ArgumentError with the reason when that fails.
    void listen();
    // ws:// or wss:// URL of the listening socket (the port chosen when 0 was asked).
    QUrl url() const;
    // See ChatRelay::historyEncodings().
    qint64 historyEncodings() const { return m_chat.historyEncodings(); }

private:
    void upgradeConnections();
    void acceptConnections();
    void receive(Session *session, const QString &text);
    void signIn(Session *session, const Hello &hello);
    void welcome(Session *session, const Welcome &granted);
    void dispatch(Session *session, const QString &id, const SignalingMessage &message, const QString &text);
    void signOut(Session *session);
    // Ends the sign-in of `id` on its present connection, as if it had left.
    void release(const QString &id, Session *session);

    void prune();

    ServerSettings m_settings;
    ServerStore &m_store;
    ClientLimits m_limits;
    // Connections in their WebSocket handshake, by peer address and port;
    // declared before the listeners, whose sockets leave it as they go.
    QHash<QString, QTcpSocket *> m_transports;
    // Accepts TCP (and TLS) so that every socket can be tuned before the
    // WebSocket handshake, which m_server then does.
    std::unique_ptr<QTcpServer> m_listener;
    QWebSocketServer m_server;
    OnlineUsers m_online;
    Identities m_identities;
    Calls m_calls;
    ChatRelay m_chat;
    QTimer m_pruneTimer;
    // Hands the buffers of closed connections back to the system, a moment
    // after the last one went.
    QTimer m_releaseTimer;
};

} // namespace halvern
