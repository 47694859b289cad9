#include "session.h"

#include "core/log.h"
#include "socket_tuning.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>

namespace halvern {

namespace {
const QString channel = QStringLiteral("server");
// A peer that does not answer our close frame is cut off after this.
constexpr int closeGraceMs = 5000;
// Keep-alive pings left unanswered before the session is dropped.
constexpr int maxUnansweredPings = 2;
// Characters (bytes of a binary frame) that weigh as much as one frame
// against the rate limit.
constexpr qsizetype unitsPerToken = 16 * 1024;
} // namespace

Session::Session(QWebSocket *socket, QTcpSocket *transport, const ServerSettings &settings, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_transport(transport),
      m_peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort())),
      m_maxSendBuffer(settings.maxSendBuffer),
      m_tokens(settings.rateBurst),
      m_ratePerSecond(settings.ratePerSecond),
      m_burst(settings.rateBurst),
      m_byteTokens(4.0 * double(settings.maxMessageSize)),
      m_bytesPerSecond(double(settings.receiveBytesPerSecond)),
      m_byteBurst(4.0 * double(settings.maxMessageSize)),
      m_pingNonce(sizeof(quint64), Qt::Uninitialized),
      m_deliveryTimeout(settings.deliveryTimeout)
{
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(m_pingNonce.data()), 2);
    m_sinceByteRefill.start();
    if (m_transport) {
        m_bytesSeen = std::max<qint64>(0, tcpBytesReceived(m_transport->socketDescriptor()));
        // Queued like QWebSocket's own reading, and connected after it: runs
        // once the frames are parsed and Qt has written its pongs.
        connect(m_transport, &QIODevice::readyRead, this, &Session::afterRead, Qt::QueuedConnection);
    }
    m_socket->setParent(this);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(settings.maxMessageSize));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(settings.maxMessageSize));
    m_sinceRefill.start();

    connect(m_socket, &QWebSocket::textMessageReceived, this, &Session::receiveText);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Session::receiveBinary);
    connect(m_socket, &QWebSocket::pong, this, [this](quint64, const QByteArray &payload) { receivePong(payload); });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        m_closing = true;
        stopTimers();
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

    m_probeTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, [this] {
        if (!m_probes.empty() && m_probes.front().deadline.hasExpired())
            dropUnlessAnswered(QStringLiteral("no pong after a delivery"));
        else
            armProbeDeadline();
    });

    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, [this] { drop(QStringLiteral("no answer to close")); });
}

Session::~Session()
{
    m_socket->disconnect(this);
}

void Session::setSignedIn(const QString &id)
{
    m_helloTimer.stop();
    m_signingIn = false;
    m_id = id;
}

void Session::send(const SignalingMessage &message)
{
    sendText(encodeMessage(message));
}

void Session::sendText(const QString &text)
{
    if (m_closing)
        return;
    m_socket->sendTextMessage(text);
    checkSendBuffer();
}

void Session::checkSendBuffer()
{
    if (m_socket->bytesToWrite() > m_maxSendBuffer)
        drop(QStringLiteral("send buffer over %1 bytes").arg(m_maxSendBuffer));
}

void Session::afterRead()
{
    if (m_transport) {
        const qint64 total = tcpBytesReceived(m_transport->socketDescriptor());
        if (total > m_bytesSeen) {
            const double elapsed = double(m_sinceByteRefill.restart()) / 1000.0;
            m_byteTokens =
                std::min(m_byteBurst, m_byteTokens + elapsed * m_bytesPerSecond) - double(total - m_bytesSeen);
            m_bytesSeen = total;
            if (m_byteTokens < 0) {
                drop(QStringLiteral("over %1 bytes a second received").arg(qint64(m_bytesPerSecond)));
                return;
            }
        }
    }
    checkSendBuffer();
}

void Session::sendFrame(const QByteArray &frame)
{
    if (m_closing)
        return;
    // QWebSocket writes every message of its own whole, so frames written
    // beside it never land inside one of them.
    if (m_transport)
        m_transport->write(frame);
    checkSendBuffer();
}

QByteArray Session::frameOf(const QByteArray &utf8)
{
    QByteArray frame;
    frame.reserve(utf8.size() + 10);
    frame.append(char(0x81));
    const quint64 size = quint64(utf8.size());
    if (size < 126) {
        frame.append(char(size));
    } else if (size < 65536) {
        frame.append(char(126));
        frame.append(char(size >> 8)).append(char(size & 0xff));
    } else {
        frame.append(char(127));
        char length[8];
        qToBigEndian(size, length);
        frame.append(length, 8);
    }
    frame.append(utf8);
    return frame;
}

void Session::sendError(const QString &code, const QString &detail)
{
    send(SignalingError{code, detail});
}

void Session::probe(const Deliveries &deliveries)
{
    if (!m_closing)
        ping(deliveries);
}

void Session::close(const QString &reason)
{
    if (m_closing)
        return;
    // What was answered already goes out before the close frame.
    emit closing(this);
    m_closing = true;
    stopTimers();
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    m_closeTimer.start(closeGraceMs);
}

void Session::stopTimers()
{
    m_helloTimer.stop();
    m_pingTimer.stop();
    m_probeTimer.stop();
}

void Session::drop(const QString &why)
{
    if (m_dropping)
        return;
    log(why + QStringLiteral(", dropping ") + m_peer, channel);
    m_closing = true;
    m_dropping = true;
    stopTimers();
    m_closeTimer.stop();
    // Neither this process nor the kernel keeps anything for the connection.
    if (m_transport)
        resetOnClose(m_transport->socketDescriptor());
    QMetaObject::invokeMethod(m_socket, &QWebSocket::abort, Qt::QueuedConnection);
}

void Session::dropUnlessAnswered(const QString &why)
{
    // After the server was held up, a timer may fire before the pong that is
    // already waiting is read: the connection is judged one turn later.
    const quint64 pongs = m_pongs;
    QTimer::singleShot(0, this, [this, pongs, why] {
        if (m_pongs == pongs)
            drop(why);
        else
            armProbeDeadline();
    });
}

bool Session::admit(qsizetype bytes)
{
    if (m_closing)
        return false;
    const double elapsed = double(m_sinceRefill.restart()) / 1000.0;
    m_tokens = std::min(m_burst, m_tokens + elapsed * m_ratePerSecond);
    // Every 16 Ki characters begun count as a frame: a burst of the largest
    // frames would otherwise hold the one server thread for all their parsing.
    const double cost = std::min(m_burst, 1.0 + double(bytes / unitsPerToken));
    if (m_tokens >= cost) {
        m_tokens -= cost;
        return true;
    }
    // One answer per refill of the whole bucket; a client that goes on
    // sending meanwhile is not listening to it. Dropped frames weigh as they
    // would have: large ones close the connection before the server has
    // spent long reading them.
    const qint64 windowMs = qint64(1000.0 * m_burst / m_ratePerSecond);
    if (!m_limitedSince.isValid() || m_limitedSince.elapsed() >= windowMs) {
        m_limitedSince.start();
        m_dropped = cost;
        sendError(QStringLiteral("rate_limited"), QStringLiteral("Too many messages; this one was dropped."));
    } else if ((m_dropped += cost) > m_burst) {
        log(QStringLiteral("stays over the rate limit, closing ") + m_peer, channel);
        close(QStringLiteral("rate limit"));
    }
    return false;
}

void Session::receiveText(const QString &text)
{
    if (admit(text.size()))
        emit textFrame(this, text);
}

void Session::receiveBinary(const QByteArray &data)
{
    if (admit(data.size()))
        sendError(QStringLiteral("bad_message"), QStringLiteral("Only text frames are understood."));
}

void Session::receivePong(const QByteArray &payload)
{
    if (payload.size() != qsizetype(sizeof(quint64)) + m_pingNonce.size() || !payload.endsWith(m_pingNonce))
        return;
    const quint64 sequence = qFromBigEndian<quint64>(payload.constData());
    if (sequence >= m_nextPing)
        return;
    m_unansweredPings = 0;
    ++m_pongs;
    // Pongs come in the order of the pings: this one answers every probe up to its own.
    Deliveries deliveries;
    while (!m_probes.empty() && m_probes.front().sequence <= sequence) {
        deliveries += m_probes.front().deliveries;
        m_probes.pop_front();
    }
    armProbeDeadline();
    if (!deliveries.isEmpty())
        emit proven(this, deliveries);
}

void Session::keepAlive()
{
    if (m_unansweredPings >= maxUnansweredPings) {
        dropUnlessAnswered(QStringLiteral("no pong"));
        return;
    }
    ++m_unansweredPings;
    ping({});
}

void Session::ping(Deliveries deliveries)
{
    const quint64 sequence = m_nextPing++;
    char payload[sizeof(quint64)];
    qToBigEndian(sequence, payload);
    m_socket->ping(QByteArray(payload, sizeof payload) + m_pingNonce);
    if (deliveries.isEmpty())
        return;
    m_probes.push_back(Probe{sequence, std::move(deliveries), QDeadlineTimer(m_deliveryTimeout)});
    if (!m_probeTimer.isActive())
        armProbeDeadline();
}

void Session::armProbeDeadline()
{
    if (m_probes.empty() || m_closing)
        m_probeTimer.stop();
    else
        m_probeTimer.start(std::max<qint64>(0, m_probes.front().deadline.remainingTime()));
}

} // namespace halvern
