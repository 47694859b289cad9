#pragma once

#include "connection.h"
#include "server_settings.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QWebSocketServer>

#include <atomic>
#include <optional>
#include <utility>

namespace halvern {

// When the logic thread last came round to its timers, for the I/O threads
// to read.
class LogicPulse {
public:
    LogicPulse() { m_clock.start(); }
    void beat() { m_last.store(m_clock.elapsed(), std::memory_order_relaxed); }
    qint64 silentMs() const { return m_clock.elapsed() - m_last.load(std::memory_order_relaxed); }

private:
    QElapsedTimer m_clock;
    std::atomic<qint64> m_last = 0;
};

// The connections of one I/O thread. It lives on that thread, and so do its
// connections; the logic thread posts work to it (post()) and hears back
// through its signals, queued: keys cross threads, never pointers to
// connections. Work posted from one thread runs in the order posted.
class ConnectionHost : public QObject {
    Q_OBJECT

public:
    // `pulse`, when given, is the logic thread's: the balancer's own checks
    // are answered here while it beats.
    explicit ConnectionHost(ServerSettings settings, const LogicPulse *pulse = nullptr, QObject *parent = nullptr);

    // Runs `work` on the host's thread, after all work posted before.
    template<class Work>
    void post(Work work)
    {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    }

    // Like post(), for work that writes `bytes` of frames: until it ran, they
    // count in backlog().
    template<class Work>
    void postWrite(qint64 bytes, Work work)
    {
        m_backlog.fetch_add(bytes, std::memory_order_relaxed);
        post([this, bytes, work = std::move(work)] {
            work();
            m_backlog.fetch_sub(bytes, std::memory_order_relaxed);
        });
    }

    // Bytes of frames posted to this host and not yet written: what a host
    // that falls behind (starved of CPU) holds for its connections. Safe from
    // any thread.
    qint64 backlog() const { return m_backlog.load(std::memory_order_relaxed); }

    // The calls below run on the host's thread only.

    // Speaks TLS on the connections adopted from now on.
    void setTls(const QSslConfiguration &configuration) { m_tls = configuration; }
    // Takes over an accepted socket, makes it a WebSocket, and reports it
    // `opened` under `key`, from `client` (when given: the client a balancer
    // spoke for) or else the socket's peer. An uncounted connection (the
    // balancer's own) reports no `ended`.
    void adopt(qintptr descriptor, quint64 key, const QHostAddress &client = {}, quint16 clientPort = 0,
               bool counted = true);
    // Reads the PROXY header a balancer sent first on an accepted socket and
    // reports it `proxied`, or answers it when the balancer spoke for itself
    // (its health check); closes the socket when there is none.
    void readProxyHeader(qintptr descriptor, quint64 key);
    void send(quint64 key, const QByteArray &frame);
    void broadcast(const QList<quint64> &keys, const QByteArray &frame);
    void probe(quint64 key, const Deliveries &deliveries);
    void close(quint64 key, const QString &reason);
    // Forgets the connection, which has reported `closed`.
    void release(quint64 key);
    // Ends every connection without a word: the server stops.
    void releaseAll();

signals:
    // The balancer on `descriptor` spoke for `client` (its own address when
    // it spoke for itself).
    void proxied(qintptr descriptor, quint64 key, const QHostAddress &client, quint16 clientPort);
    void opened(quint64 key, const QHostAddress &address, quint16 port);
    void textFrame(quint64 key, const QString &text);
    void proven(quint64 key, const halvern::Deliveries &deliveries);
    void closed(quint64 key);
    void closeWanted(quint64 key, const QString &reason);
    // A socket adopted from this address is gone, WebSocket or not.
    void ended(const QHostAddress &address);
    void logged(const QString &line);

private:
    // A connection in its WebSocket handshake, and whom it counts for.
    struct Transport {
        QTcpSocket *socket = nullptr;
        quint64 key = 0;
        QHostAddress client;
        quint16 clientPort = 0;
    };

    void handshake(QTcpSocket *socket, const Transport &transport);
    void answerBalancer(qintptr descriptor, quint64 key, const QHostAddress &balancer);
    // Writes what send() queued, once the work posted so far has run.
    void flushQueued();
    void acceptConnections();

    ServerSettings m_settings;
    const LogicPulse *m_pulse;
    std::optional<QSslConfiguration> m_tls;
    // Connections in their WebSocket handshake, by peer address and port;
    // declared before m_server, whose sockets leave it as they go.
    QHash<QString, Transport> m_transports;
    QWebSocketServer m_server;
    QHash<quint64, Connection *> m_connections;
    std::atomic<qint64> m_backlog = 0;
    // Connections with frames queued since the last flushQueued().
    QList<quint64> m_unflushed;
    bool m_flushPosted = false;
};

} // namespace halvern
