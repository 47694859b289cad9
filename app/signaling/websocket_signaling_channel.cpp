#include "signaling/websocket_signaling_channel.h"

#include "core/log.h"

#include <QAbstractSocket>

#include <stdexcept>
#include <utility>

namespace halvern {

namespace {
const QString channelName = QStringLiteral("signaling.client");
// What a paused socket still takes from the kernel.
constexpr qint64 pausedReadBuffer = 64 * 1024;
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
        m_answerTimer.stop();
        m_doubtTimer.stop();
        // A refused connection may end before its error is reported: name the cause when known.
        settleReady(m_socket.error() == QAbstractSocket::UnknownSocketError
                        ? QStringLiteral("connection closed before it was established")
                        : m_socket.errorString());
        emit streamEnded();
    });
    connect(&m_socket, &QWebSocket::pong, this, &WebSocketSignalingChannel::alive);
    connect(&m_socket, &QWebSocket::textFrameReceived, this, &WebSocketSignalingChannel::alive);
    connect(&m_socket, &QWebSocket::binaryFrameReceived, this, &WebSocketSignalingChannel::alive);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &SignalingChannel::textFrame);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &SignalingChannel::binaryFrame);

    m_openTimer.setSingleShot(true);
    connect(&m_openTimer, &QTimer::timeout, this, [this] {
        fail(QLatin1String("not open after ") + QString::number(m_timing.openTimeout.count()) + QLatin1String("ms"));
    });
    connect(&m_pingTimer, &QTimer::timeout, this, &WebSocketSignalingChannel::ping);
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, [this] {
        log(QLatin1String("no answer ") + QString::number(m_timing.answerTimeout.count())
                + QLatin1String(" ms after a ping, connection lost"),
            channelName);
        fail(QStringLiteral("server stopped answering pings"));
    });
    m_doubtTimer.setSingleShot(true);
    connect(&m_doubtTimer, &QTimer::timeout, this, [this] {
        m_doubtful = true;
        emit doubtful(true);
    });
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

// QWebSocket takes in all the data its socket has; a paused socket that
// reports nothing new keeps the rest in the kernel, where TCP holds the
// server back. On resume the socket is told to report what it has.
void WebSocketSignalingChannel::setReadingPaused(bool paused)
{
    auto *socket = m_socket.findChild<QAbstractSocket *>();
    if (!socket || paused == m_readingPaused)
        return;
    m_readingPaused = paused;
    if (paused) {
        // Pongs wait in the kernel too: a paused link is not a silent one.
        m_answerTimer.stop();
        m_doubtTimer.stop();
    }
    socket->setReadBufferSize(paused ? pausedReadBuffer : 0);
    if (paused) {
        socket->blockSignals(true);
        return;
    }
    socket->blockSignals(false);
    QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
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

// The wait for an answer runs from the first ping after the last sign of life.
void WebSocketSignalingChannel::ping()
{
    m_socket.ping();
    if (m_answerTimer.isActive() || m_readingPaused)
        return;
    m_answerTimer.start(m_timing.answerTimeout);
    m_doubtTimer.start(m_timing.doubtAfter);
}

// Any frame, not only a pong, shows the server is there: a long history on
// a slow link keeps the connection.
void WebSocketSignalingChannel::alive()
{
    m_answerTimer.stop();
    m_doubtTimer.stop();
    if (std::exchange(m_doubtful, false))
        emit doubtful(false);
}

// Ends a connection the socket itself still thinks is alive (or opening).
void WebSocketSignalingChannel::fail(const QString &error)
{
    m_openTimer.stop();
    m_pingTimer.stop();
    m_answerTimer.stop();
    m_doubtTimer.stop();
    m_socket.disconnect(this);
    m_socket.abort();
    settleReady(error);
    // The listener may let this channel go: nothing of it is used after this.
    emit streamError(error);
}

} // namespace halvern
