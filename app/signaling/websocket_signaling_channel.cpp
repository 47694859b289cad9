#include "signaling/websocket_signaling_channel.h"

#include "core/log.h"

#include <stdexcept>

namespace halvern {

namespace {
const QString channelName = QStringLiteral("signaling.client");
} // namespace

WebSocketSignalingChannel::WebSocketSignalingChannel(const QUrl &uri, ConnectionTiming timing, QObject *parent)
    : SignalingChannel(parent),
      m_timing(timing),
      m_ready(std::make_unique<QPromise<void>>())
{
    m_ready->start();
    m_socket.setMaxAllowedIncomingMessageSize(quint64(maxIncomingMessageSize));
    m_socket.setMaxAllowedIncomingFrameSize(quint64(maxIncomingMessageSize));

    connect(&m_socket, &QWebSocket::connected, this, [this] {
        m_openTimer.stop();
        m_pingTimer.start(m_timing.pingInterval);
        settleReady(QString());
    });
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) {
                const QString error = m_socket.errorString();
                settleReady(error);
                emit streamError(error);
            });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        m_pingTimer.stop();
        // A refused connection may end before its error is reported: name the cause when known.
        settleReady(m_socket.error() == QAbstractSocket::UnknownSocketError
                        ? QStringLiteral("connection closed before it was established")
                        : m_socket.errorString());
        emit streamEnded();
    });
    // Any frame, not only a pong, shows the server is there: a long history
    // on a slow link keeps the connection.
    const auto alive = [this] { m_unansweredPings = 0; };
    connect(&m_socket, &QWebSocket::pong, this, alive);
    connect(&m_socket, &QWebSocket::textFrameReceived, this, alive);
    connect(&m_socket, &QWebSocket::binaryFrameReceived, this, alive);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &SignalingChannel::textFrame);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &SignalingChannel::binaryFrame);

    m_openTimer.setSingleShot(true);
    connect(&m_openTimer, &QTimer::timeout, this, [this] {
        fail(QLatin1String("not open after ") + QString::number(m_timing.openTimeout.count()) + QLatin1String("ms"));
    });
    connect(&m_pingTimer, &QTimer::timeout, this, &WebSocketSignalingChannel::ping);
    m_openTimer.start(m_timing.openTimeout);
    // Certificate errors are never ignored: the handshake fails and errorOccurred reports it.
    m_socket.open(uri);
}

WebSocketSignalingChannel::~WebSocketSignalingChannel()
{
    m_socket.disconnect(this);
    settleReady(QStringLiteral("channel discarded"));
    m_socket.abort();
}

QFuture<void> WebSocketSignalingChannel::ready() const
{
    return m_ready->future();
}

void WebSocketSignalingChannel::add(const QString &text)
{
    m_socket.sendTextMessage(text);
}

void WebSocketSignalingChannel::settleReady(const QString &error)
{
    if (m_readySettled)
        return;
    m_readySettled = true;
    if (!error.isEmpty())
        m_ready->setException(std::make_exception_ptr(std::runtime_error(error.toStdString())));
    m_ready->finish();
}

void WebSocketSignalingChannel::ping()
{
    if (m_unansweredPings >= m_timing.unansweredPingLimit) {
        log(QLatin1String("no answer to ") + QString::number(m_unansweredPings)
                + QLatin1String(" pings, connection lost"),
            channelName);
        fail(QStringLiteral("server stopped answering pings"));
        return;
    }
    ++m_unansweredPings;
    m_socket.ping();
}

// Ends a connection the socket itself still thinks is alive (or opening).
void WebSocketSignalingChannel::fail(const QString &error)
{
    m_openTimer.stop();
    m_pingTimer.stop();
    m_socket.disconnect(this);
    m_socket.abort();
    settleReady(error);
    // The listener may let this channel go: nothing of it is used after this.
    emit streamError(error);
}

} // namespace halvern
