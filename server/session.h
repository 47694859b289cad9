#pragma once

#include "connection.h"
#include "server_settings.h"
#include "signaling/messages.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <optional>

namespace halvern {

class ConnectionHost;

// A client connection as the logic thread sees it: who is signed in on it,
// and the way to its Connection, which lives on an I/O thread and is only
// ever reached through its host, by key. Everything sent is encoded here,
// once; the host's queue keeps it in order (a probe after the messages it
// proves).
class Session : public QObject {
    Q_OBJECT

public:
    Session(ConnectionHost *host, quint64 key, const QHostAddress &address, quint16 port,
            const ServerSettings &settings, QObject *parent = nullptr);

    // The signed-in identifier; none before `welcome` and after being replaced.
    const std::optional<QString> &id() const { return m_id; }
    void setSignedIn(const QString &id);
    void clearId() { m_id.reset(); }
    // Between a `hello` and its `welcome`, while a new identity is stored.
    void setSigningIn() { m_signingIn = true; }
    bool isSigningIn() const { return m_signingIn; }
    bool isClosing() const { return m_closing; }
    // The connection is gone: nothing more is sent.
    void setClosed();

    void send(const SignalingMessage &message);
    void sendText(const QString &text);
    void sendFrame(const QByteArray &frame);
    void sendError(const QString &code, const QString &detail);
    // See Connection::probe().
    void probe(const Deliveries &deliveries);
    // Starts the closing handshake once what was answered already went out.
    void close(const QString &reason);
    // Writes `frame` to every session of `sessions` that is not closing:
    // one message per I/O thread, all sharing the one frame.
    static void sendToAll(const QList<Session *> &sessions, const QByteArray &frame);

    ConnectionHost *host() const { return m_host; }
    quint64 key() const { return m_key; }
    // For log lines: the peer's address and port.
    const QString &peer() const { return m_peer; }
    const QHostAddress &address() const { return m_address; }

signals:
    // The closing handshake is about to start: the last chance to send.
    void closing(halvern::Session *session);

private:
    ConnectionHost *m_host;
    quint64 m_key;
    QHostAddress m_address;
    QString m_peer;
    std::optional<QString> m_id;
    bool m_closing = false;
    bool m_signingIn = false;
    QTimer m_helloTimer;
};

} // namespace halvern
