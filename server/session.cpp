/*
 * Handles the logic-thread side of one client connection. Everything it sends is encoded here and
 * posted to its ConnectionHost as a lambda that captures the host and key, not the session, so the
 * write runs on the host's thread whether or not the session still exists. m_closing gates every
 * send. close() emits closing before setting it, so listeners can still send answers before the
 * close request is queued behind them.
 */
#include "session.h"

#include "connection_host.h"
#include "core/json.h"
#include "core/log.h"

#include <QHash>

namespace halvern {

namespace {
const QString channel = QStringLiteral("server");
} // namespace

Session::Session(ConnectionHost *host, quint64 key, const QHostAddress &address, quint16 port,
                 const ServerSettings &settings, QObject *parent)
    : QObject(parent),
      m_host(host),
      m_key(key),
      m_address(address),
      m_peer(address.toString() + QLatin1Char(':') + QString::number(port))
{
    m_helloTimer.setSingleShot(true);
    // Armed on creation with settings.helloTimeout; only setSignedIn() or setClosed() stops it.
    connect(&m_helloTimer, &QTimer::timeout, this, [this] {
        log(QStringLiteral("no hello in time, closing ") + m_peer, channel);
        close(QStringLiteral("no hello"));
    });
    m_helloTimer.start(settings.helloTimeout);
}

void Session::setSignedIn(const QString &id)
{
    m_helloTimer.stop();
    m_signingIn = false;
    m_id = id;
}

void Session::setClosed()
{
    m_closing = true;
    m_helloTimer.stop();
}

void Session::send(const SignalingMessage &message)
{
    sendFrame(textFrameOf(QByteArray::fromStdString(dumpJsonUtf8(toJson(message)))));
}

void Session::sendText(const QString &text)
{
    sendFrame(textFrameOf(text.toUtf8()));
}

void Session::sendFrame(const QByteArray &frame)
{
    if (!m_closing)
        m_host->postWrite(frame.size(), [host = m_host, key = m_key, frame] { host->send(key, frame); });
}

void Session::sendError(const QString &code, const QString &detail)
{
    send(SignalingError{code, detail});
}

void Session::probe(const Deliveries &deliveries)
{
    if (!m_closing)
        m_host->post([host = m_host, key = m_key, deliveries] { host->probe(key, deliveries); });
}

void Session::close(const QString &reason)
{
    if (m_closing)
        return;
    // What was answered already goes out before the close frame.
    emit closing(this);
    setClosed();
    m_host->post([host = m_host, key = m_key, reason] { host->close(key, reason); });
}

void Session::sendToAll(const QList<Session *> &sessions, const QByteArray &frame)
{
    QHash<ConnectionHost *, QList<quint64>> keys;
    for (const Session *session : sessions) {
        if (!session->m_closing)
            keys[session->m_host].append(session->m_key);
    }
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        it.key()->postWrite(frame.size() * it->size(),
                            [host = it.key(), keys = *it, frame] { host->broadcast(keys, frame); });
}

} // namespace halvern
