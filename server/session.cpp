#include "session.h"

#include "core/log.h"

#include <algorithm>

namespace halvern {

namespace {
const QString channel = QStringLiteral("server");
// A peer that does not answer our close frame is cut off after this.
constexpr int closeGraceMs = 5000;
} // namespace

Session::Session(QWebSocket *socket, const ServerSettings &settings, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort())),
      m_tokens(settings.rateBurst),
      m_ratePerSecond(settings.ratePerSecond),
      m_burst(settings.rateBurst)
{
    m_socket->setParent(this);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(settings.maxMessageSize));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(settings.maxMessageSize));
    m_sinceRefill.start();

    connect(m_socket, &QWebSocket::textMessageReceived, this, &Session::receiveText);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Session::receiveBinary);
    connect(m_socket, &QWebSocket::pong, this, [this] { m_pongSeen = true; });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        m_closing = true;
        m_helloTimer.stop();
        m_pingTimer.stop();
        emit closed(this);
    });

    m_helloTimer.setSingleShot(true);
    connect(&m_helloTimer, &QTimer::timeout, this, [this] {
        log(QStringLiteral("no hello in time, closing ") + m_peer, channel);
        close(QStringLiteral("no hello"));
    });
    m_helloTimer.start(settings.helloTimeout);

    connect(&m_pingTimer, &QTimer::timeout, this, &Session::keepAlive);
    m_pingTimer.start(settings.pingInterval);

    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, m_socket, &QWebSocket::abort);
}

Session::~Session()
{
    m_socket->disconnect(this);
}

void Session::setSignedIn(const QString &id)
{
    m_helloTimer.stop();
    m_id = id;
}

void Session::send(const SignalingMessage &message)
{
    sendText(encodeMessage(message));
}

void Session::sendText(const QString &text)
{
    if (!m_closing)
        m_socket->sendTextMessage(text);
}

void Session::sendError(const QString &code, const QString &detail)
{
    send(SignalingError{code, detail});
}

void Session::close(const QString &reason)
{
    if (m_closing)
        return;
    m_closing = true;
    m_helloTimer.stop();
    m_pingTimer.stop();
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    m_closeTimer.start(closeGraceMs);
}

bool Session::admit()
{
    if (m_closing)
        return false;
    const double elapsed = double(m_sinceRefill.restart()) / 1000.0;
    m_tokens = std::min(m_burst, m_tokens + elapsed * m_ratePerSecond);
    if (m_tokens < 1.0) {
        sendError(QStringLiteral("rate_limited"), QStringLiteral("Too many messages; this one was dropped."));
        return false;
    }
    m_tokens -= 1.0;
    return true;
}

void Session::receiveText(const QString &text)
{
    if (admit())
        emit textFrame(this, text);
}

void Session::receiveBinary()
{
    if (admit())
        sendError(QStringLiteral("bad_message"), QStringLiteral("Only text frames are understood."));
}

void Session::keepAlive()
{
    if (!m_pongSeen) {
        log(QStringLiteral("no pong, dropping ") + m_peer, channel);
        m_socket->abort();
        return;
    }
    m_pongSeen = false;
    m_socket->ping();
}

} // namespace halvern
