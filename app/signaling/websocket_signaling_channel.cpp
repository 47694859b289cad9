#include "signaling/websocket_signaling_channel.h"

#include <stdexcept>

namespace halvern {

WebSocketSignalingChannel::WebSocketSignalingChannel(const QUrl &uri, QObject *parent)
    : SignalingChannel(parent), m_ready(std::make_unique<QPromise<void>>())
{
    m_ready->start();
    m_socket.setMaxAllowedIncomingMessageSize(quint64(maxIncomingMessageSize));
    m_socket.setMaxAllowedIncomingFrameSize(quint64(maxIncomingMessageSize));

    connect(&m_socket, &QWebSocket::connected, this, [this] { settleReady(QString()); });
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        const QString error = m_socket.errorString();
        settleReady(error);
        emit streamError(error);
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        // A refused connection may end before its error is reported: name the cause when known.
        settleReady(m_socket.error() == QAbstractSocket::UnknownSocketError
                        ? QStringLiteral("connection closed before it was established")
                        : m_socket.errorString());
        emit streamEnded();
    });
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &SignalingChannel::textFrame);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &SignalingChannel::binaryFrame);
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

} // namespace halvern
