#pragma once

#include "calls.h"
#include "broker.h"
#include "chat_relay.h"
#include "cluster.h"
#include "client_limits.h"
#include "identities.h"
#include "io_threads.h"
#include "online_users.h"
#include "server_settings.h"
#include "server_store.h"
#include "session.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

namespace halvern {

// halvern-server's WebSocket endpoint: accepts connections and hands them to
// the I/O threads, signs them in, keeps presence, and hands calls and chat to
// their parts. All of it, the database included, runs on the thread that
// made it (the logic thread); only the connections live elsewhere.
class SignalingServer : public QObject {
    Q_OBJECT

public:
    // With a `broker` this is one node of a cluster sharing `store`.
    SignalingServer(ServerSettings settings, ServerStore &store, Broker *broker = nullptr, QObject *parent = nullptr);
    ~SignalingServer() override;

    // Starts listening (with TLS when the settings name a certificate and key);
    // raises ArgumentError with the reason when that fails.
    void listen();
    // ws:// or wss:// URL of the listening socket (the port chosen when 0 was asked).
    QUrl url() const;
    // See ChatRelay::historyEncodings().
    qint64 historyEncodings() const { return m_chat.historyEncodings(); }
    const IoThreads &ioThreads() const { return m_io; }

private:
    // On the listener's thread (an I/O thread), so that the balancer's checks
    // never wait for the logic thread.
    void accept(qintptr descriptor);
    // Counts a new connection from `address`; refuses it (and closes the
    // socket) when a limit is reached.
    bool admit(qintptr descriptor, const QHostAddress &address);
    void listenTo(ConnectionHost *host);
    void open(ConnectionHost *host, quint64 key, const QHostAddress &address, quint16 port);
    void end(quint64 key);
    void receive(Session *session, const QString &text);
    void signIn(Session *session, const Hello &hello);
    void welcome(Session *session, const Welcome &granted);
    // Closes `previous`, the session of `id` that a later sign-in took over.
    void replace(const QString &id, Session *previous);
    void dispatch(Session *session, const QString &id, const SignalingMessage &message, const QString &text);
    void signOut(Session *session);
    // Ends the sign-in of `id` on its present connection, as if it had left.
    void release(const QString &id, Session *session);

    void prune();

    ServerSettings m_settings;
    ServerStore &m_store;
    ClientLimits m_limits;
    // Accepts TCP on the first I/O thread; the I/O threads do TLS and the
    // WebSocket handshake.
    std::unique_ptr<QTcpServer> m_listener;
    QHostAddress m_listenAddress;
    quint16 m_listenPort = 0;
    std::atomic<quint64> m_lastKey = 0;
    QHash<quint64, Session *> m_sessions;
    OnlineUsers m_online;
    Identities m_identities;
    // Who calls whom when this server is alone; a cluster's is its broker's.
    LocalCallBook m_callBook;
    Calls m_calls;
    ChatRelay m_chat;
    std::unique_ptr<Cluster> m_cluster;
    QTimer m_pruneTimer;
    QTimer m_resendTimer;
    // Beats the I/O threads' LogicPulse.
    QTimer m_pulseTimer;
    // Hands the buffers of closed connections back to the system, a moment
    // after the last one went.
    QTimer m_releaseTimer;
    // Last: the connections go before the sessions and parts they report to.
    IoThreads m_io;
};

} // namespace halvern
