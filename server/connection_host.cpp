/*
 * Accepts sockets handed over by descriptor, may read a balancer's PROXY header first, may wrap
 * them in TLS, and passes them to a QWebSocketServer for the WebSocket handshake. The transport is
 * registered under its peer address and port before the handshake, and the QWebSocket that comes
 * out is matched back to it by the same address and port, to recover its key and client. Each
 * matched socket becomes a Connection whose signals are forwarded under its key. Frames from
 * send() are queued on their connection and written by one posted flushQueued() per batch.
 */
#include "connection_host.h"

#include "proxy_reader.h"
#include "socket_tuning.h"

#include <QSslSocket>
#include <QTimer>

#include <memory>

#include <unistd.h>

namespace halvern {

namespace {

// The address text, a space and the port number: the QTcpSocket and the QWebSocket made from it
// report the same pair, so this names one connection on both sides of the handshake.
QString transportKey(const QHostAddress &address, quint16 port)
{
    return address.toString() + QLatin1Char(' ') + QString::number(port);
}

} // namespace

ConnectionHost::ConnectionHost(ServerSettings settings, const LogicPulse *pulse, QObject *parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_pulse(pulse),
      m_server(QStringLiteral("halvern-server"), QWebSocketServer::NonSecureMode, this)
{
    // The WebSocket handshake gets the same limit as the PROXY header and the TLS handshake.
    m_server.setHandshakeTimeout(int(m_settings.helloTimeout.count()));
    connect(&m_server, &QWebSocketServer::newConnection, this, &ConnectionHost::acceptConnections);
}

void ConnectionHost::readProxyHeader(qintptr descriptor, quint64 key)
{
    // Known now: the balancer may be gone by the time its header is read.
    const QHostAddress balancer = peerAddressOf(descriptor);
    // A header whose source is null is the balancer speaking for itself, which is its health
    // check; any other source goes to the logic thread with the descriptor still open.
    const auto done = [this, descriptor, key, balancer](const proxy_header::Result &result) {
        if (const auto *header = std::get_if<proxy_header::Header>(&result)) {
            if (header->source.isNull())
                answerBalancer(descriptor, key, balancer);
            else
                emit proxied(descriptor, key, header->source, header->sourcePort);
            return;
        }
        // An empty reason closes the socket without a log line.
        const QString reason = std::get<proxy_header::Invalid>(result).reason;
        if (!reason.isEmpty())
            emit logged(QStringLiteral("no PROXY header from balancer ") + balancer.toString() + QStringLiteral(": ")
                        + reason);
        // No QTcpSocket owns the descriptor yet, so it is tuned and closed directly.
        resetOnClose(descriptor);
        ::close(int(descriptor));
    };
    // The reader is parented to this host and calls `done` once it has a result.
    new ProxyReader(descriptor, m_settings.helloTimeout, done, this);
}

void ConnectionHost::answerBalancer(qintptr descriptor, quint64 key, const QHostAddress &balancer)
{
    // Answered here, not after the logic thread's turn: a node busy taking
    // over another's clients stays in, and is not cut off with all of its
    // own. One whose logic thread is stuck fails.
    if (m_pulse && m_pulse->silentMs() > m_settings.heartbeatTtl.count()) {
        emit logged(QStringLiteral("the logic thread is stuck, failing the balancer's check"));
        resetOnClose(descriptor);
        ::close(int(descriptor));
        return;
    }
    // Uncounted, from the balancer's own address; port 0 means the socket's own peer port is used.
    adopt(descriptor, key, balancer, 0, false);
}

void ConnectionHost::adopt(qintptr descriptor, quint64 key, const QHostAddress &client, quint16 clientPort,
                           bool counted)
{
    QTcpSocket *socket = m_tls ? new QSslSocket : new QTcpSocket;
    // On failure, a counted socket still gives back its count, so the address's count stays
    // balanced.
    if (!socket->setSocketDescriptor(descriptor)) {
        emit logged(QStringLiteral("cannot take a connection: ") + socket->errorString());
        if (counted)
            emit ended(client.isNull() ? peerAddressOf(descriptor) : client);
        delete socket;
        return;
    }
    // A null client or port 0 falls back to the socket's own peer.
    const Transport transport{socket, key, client.isNull() ? socket->peerAddress() : client,
                              clientPort == 0 ? socket->peerPort() : clientPort};
    const QHostAddress address = transport.client;
    // Counted until the connection ends, whether or not its handshake succeeded.
    auto stillCounted = std::make_shared<bool>(counted);
    const auto ended = [this, address, stillCounted] {
        if (std::exchange(*stillCounted, false))
            emit this->ended(address);
    };
    connect(socket, &QAbstractSocket::disconnected, this, ended);
    connect(socket, &QObject::destroyed, this, ended);
    // Frames are small and often come in pairs (an acknowledgement and the
    // message): Nagle's algorithm would hold the second one back.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto *tls = qobject_cast<QSslSocket *>(socket);
    if (!tls) {
        handshake(socket, transport);
        return;
    }
    // In the TLS path, `handshaking` lets exactly one of failure, timeout or success act. After
    // `encrypted`, errors belong to the WebSocket.
    tls->setSslConfiguration(*m_tls);
    // Until encrypted, the socket is ours to end; then it is the WebSocket's.
    auto handshaking = std::make_shared<bool>(true);
    const QMetaObject::Connection failure =
        connect(tls, &QSslSocket::errorOccurred, this, [this, tls, handshaking](QAbstractSocket::SocketError) {
            if (std::exchange(*handshaking, false)) {
                emit logged(QStringLiteral("TLS connection failed: ") + tls->errorString());
                tls->deleteLater();
            }
        });
    connect(tls, &QSslSocket::encrypted, this, [this, transport, handshaking, failure] {
        *handshaking = false;
        disconnect(failure);
        handshake(transport.socket, transport);
    });
    // The timer's context is `tls`, so it is dropped if the socket is deleted first.
    QTimer::singleShot(m_settings.helloTimeout, tls, [this, tls, handshaking] {
        if (std::exchange(*handshaking, false)) {
            emit logged(QStringLiteral("TLS connection failed: the handshake took too long"));
            tls->abort();
            tls->deleteLater();
        }
    });
    tls->startServerEncryption();
}

void ConnectionHost::handshake(QTcpSocket *socket, const Transport &transport)
{
    // The connection writes broadcast frames straight to its transport.
    const QString name = transportKey(socket->peerAddress(), socket->peerPort());
    // Must be registered before handleConnection(), which may produce the QWebSocket that
    // acceptConnections() looks up.
    m_transports.insert(name, transport);
    connect(socket, &QObject::destroyed, this, [this, name, socket] {
        // A later socket from the same address and port may hold the entry by now, and it is left
        // in place.
        if (m_transports.value(name).socket == socket)
            m_transports.remove(name);
    });
    m_server.handleConnection(socket);
}

void ConnectionHost::acceptConnections()
{
    // take() removes the entry, so each registered transport is matched once.
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        const Transport transport = m_transports.take(transportKey(socket->peerAddress(), socket->peerPort()));
        if (!transport.socket) {
            emit logged(QStringLiteral("connection of unknown origin, closing ") + socket->peerAddress().toString());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint64 key = transport.key;
        // The Connection takes ownership of the QWebSocket and is a child of this host.
        auto *connection = new Connection(key, socket, transport.socket, m_settings, this);
        m_connections.insert(key, connection);
        connect(connection, &Connection::textFrame, this, &ConnectionHost::textFrame);
        connect(connection, &Connection::proven, this, &ConnectionHost::proven);
        connect(connection, &Connection::closed, this, &ConnectionHost::closed);
        connect(connection, &Connection::closeWanted, this, &ConnectionHost::closeWanted);
        connect(connection, &Connection::logged, this, &ConnectionHost::logged);
        emit opened(key, transport.client, transport.clientPort);
    }
}

void ConnectionHost::send(quint64 key, const QByteArray &frame)
{
    Connection *connection = m_connections.value(key);
    // queueFrame() returns true only for the first frame since the last flush, so each key enters
    // m_unflushed once per flush.
    if (!connection || !connection->queueFrame(frame))
        return;
    m_unflushed.append(key);
    // Posted behind the work already waiting, so a busy thread writes each
    // connection once for many frames.
    if (!std::exchange(m_flushPosted, true))
        QMetaObject::invokeMethod(this, &ConnectionHost::flushQueued, Qt::QueuedConnection);
}

void ConnectionHost::flushQueued()
{
    // The flag is cleared first, so a send after this point posts a new flush.
    m_flushPosted = false;
    for (const quint64 key : std::exchange(m_unflushed, {}))
        if (Connection *connection = m_connections.value(key))
            connection->flush();
}

void ConnectionHost::broadcast(const QList<quint64> &keys, const QByteArray &frame)
{
    // The same frame bytes are queued on every connection, so one encoding serves all of them.
    for (const quint64 key : keys)
        send(key, frame);
}

void ConnectionHost::probe(quint64 key, const Deliveries &deliveries)
{
    if (Connection *connection = m_connections.value(key))
        connection->probe(deliveries);
}

void ConnectionHost::close(quint64 key, const QString &reason)
{
    if (Connection *connection = m_connections.value(key))
        connection->close(reason);
}

void ConnectionHost::release(quint64 key)
{
    // deleteLater() lets the event being handled finish before the Connection goes.
    if (Connection *connection = m_connections.take(key))
        connection->deleteLater();
}

void ConnectionHost::releaseAll()
{
    for (Connection *connection : std::as_const(m_connections)) {
        // Disconnected first, so nothing it emits while it is deleted reaches the host's signals.
        connection->disconnect(this);
        delete connection;
    }
    m_connections.clear();
}

} // namespace halvern
