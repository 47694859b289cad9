#include "connection.h"

#include "core/json.h"
#include "signaling/messages.h"
#include "socket_tuning.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QtEndian>

#include <algorithm>

namespace halvern {

namespace {
// A peer that does not answer our close frame is cut off after this.
constexpr int closeGraceMs = 5000;
// Keep-alive pings left unanswered before the session is dropped.
constexpr int maxUnansweredPings = 2;
// Characters (bytes of a binary frame) that weigh as much as one frame
// against the rate limit.
constexpr qsizetype unitsPerToken = 16 * 1024;
} // namespace

Connection::Connection(quint64 key, QWebSocket *socket, QTcpSocket *transport, const ServerSettings &settings,
                       QObject *parent)
    : QObject(parent),
      m_key(key),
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
        m_plain = !qobject_cast<QSslSocket *>(m_transport.data());
        m_bytesSeen = std::max<qint64>(0, tcpBytesReceived(m_transport->socketDescriptor()));
        // Queued like QWebSocket's own reading, and connected after it: runs
        // once the frames are parsed and Qt has written its pongs.
        connect(m_transport, &QIODevice::readyRead, this, &Connection::afterRead, Qt::QueuedConnection);
    }
    m_socket->setParent(this);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(settings.maxMessageSize));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(settings.maxMessageSize));
    m_sinceRefill.start();

    connect(m_socket, &QWebSocket::textMessageReceived, this, &Connection::receiveText);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Connection::receiveBinary);
    connect(m_socket, &QWebSocket::pong, this, [this](quint64, const QByteArray &payload) { receivePong(payload); });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        m_closing = true;
        stopTimers();
        emit closed(m_key);
    });

    connect(&m_pingTimer, &QTimer::timeout, this, &Connection::keepAlive);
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

Connection::~Connection()
{
    m_socket->disconnect(this);
}

void Connection::checkSendBuffer()
{
    if (m_socket->bytesToWrite() > m_maxSendBuffer)
        drop(QStringLiteral("send buffer over %1 bytes").arg(m_maxSendBuffer));
}

void Connection::afterRead()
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

bool Connection::queueFrame(const QByteArray &frame)
{
    if (m_closing)
        return false;
    const bool first = m_queued.isEmpty();
    m_queued.append(frame);
    return first;
}

void Connection::flush()
{
    const QByteArray frames = std::exchange(m_queued, {});
    if (frames.isEmpty() || m_closing || !m_transport)
        return;
    // QWebSocket writes every message of its own whole, so frames written
    // beside it never land inside one of them; what Qt holds goes first.
    qint64 written = 0;
    if (m_plain && m_transport->bytesToWrite() == 0)
        written = sendNow(m_transport->socketDescriptor(), frames.constData(), frames.size());
    if (written < frames.size())
        m_transport->write(frames.constData() + written, frames.size() - written);
    checkSendBuffer();
}

QByteArray textFrameOf(const QByteArray &utf8)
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

void Connection::sendError(const QString &code, const QString &detail)
{
    queueFrame(textFrameOf(QByteArray::fromStdString(dumpJsonUtf8(toJson(SignalingError{code, detail})))));
    flush();
}

void Connection::probe(const Deliveries &deliveries)
{
    if (m_closing)
        return;
    // The ping proves what was written before it.
    flush();
    ping(deliveries);
}

void Connection::close(const QString &reason)
{
    if (m_closing)
        return;
    flush();
    m_closing = true;
    stopTimers();
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    m_closeTimer.start(closeGraceMs);
}

void Connection::stopTimers()
{
    m_pingTimer.stop();
    m_probeTimer.stop();
}

void Connection::drop(const QString &why)
{
    if (m_dropping)
        return;
    emit logged(why + QStringLiteral(", dropping ") + m_peer);
    m_closing = true;
    m_dropping = true;
    stopTimers();
    m_closeTimer.stop();
    // Neither this process nor the kernel keeps anything for the connection.
    if (m_transport)
        resetOnClose(m_transport->socketDescriptor());
    QMetaObject::invokeMethod(m_socket, &QWebSocket::abort, Qt::QueuedConnection);
}

void Connection::dropUnlessAnswered(const QString &why)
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

bool Connection::admit(qsizetype bytes)
{
    if (m_closing || m_refusing)
        return false;
    const double elapsed = double(m_sinceRefill.restart()) / 1000.0;
    m_tokens = std::min(m_burst, m_tokens + elapsed * m_ratePerSecond);
    // Every 16 Ki characters begun count as a frame: a burst of the largest
    // frames would otherwise hold the logic thread for all their parsing.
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
        emit logged(QStringLiteral("stays over the rate limit, closing ") + m_peer);
        // What was answered already goes out before the close frame.
        m_refusing = true;
        emit closeWanted(m_key, QStringLiteral("rate limit"));
    }
    return false;
}

void Connection::receiveText(const QString &text)
{
    if (admit(text.size()))
        emit textFrame(m_key, text);
}

void Connection::receiveBinary(const QByteArray &data)
{
    if (admit(data.size()))
        sendError(QStringLiteral("bad_message"), QStringLiteral("Only text frames are understood."));
}

void Connection::receivePong(const QByteArray &payload)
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
        emit proven(m_key, deliveries);
}

void Connection::keepAlive()
{
    if (m_unansweredPings >= maxUnansweredPings) {
        dropUnlessAnswered(QStringLiteral("no pong"));
        return;
    }
    ++m_unansweredPings;
    ping({});
}

void Connection::ping(Deliveries deliveries)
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

void Connection::armProbeDeadline()
{
    if (m_probes.empty() || m_closing)
        m_probeTimer.stop();
    else
        m_probeTimer.start(std::max<qint64>(0, m_probes.front().deadline.remainingTime()));
}

} // namespace halvern
