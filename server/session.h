#pragma once

#include "server_settings.h"
#include "signaling/messages.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include <optional>

namespace halvern {

// One client connection: size limit, rate limit, keep-alive pings and the
// sign-in deadline. Frames that pass the rate limit are handed on as text;
// the session itself knows nothing of the protocol beyond `error`.
class Session : public QObject {
    Q_OBJECT

public:
    // Takes ownership of `socket`.
    Session(QWebSocket *socket, const ServerSettings &settings, QObject *parent = nullptr);
    ~Session() override;

    // The signed-in identifier; none before `welcome` and after being replaced.
    const std::optional<QString> &id() const { return m_id; }
    void setSignedIn(const QString &id);
    void clearId() { m_id.reset(); }

    void send(const SignalingMessage &message);
    void sendText(const QString &text);
    void sendError(const QString &code, const QString &detail);
    // Starts the closing handshake; frames arriving meanwhile are ignored.
    void close(const QString &reason);

    // For log lines: the peer's address and port.
    const QString &peer() const { return m_peer; }

signals:
    void textFrame(halvern::Session *session, const QString &text);
    void closed(halvern::Session *session);

private:
    // False for a frame to be ignored: while closing, or over the rate limit
    // (the client is told).
    bool admit();
    void receiveText(const QString &text);
    void receiveBinary();
    void keepAlive();

    QWebSocket *m_socket;
    QString m_peer;
    std::optional<QString> m_id;
    bool m_closing = false;
    bool m_pongSeen = true;

    double m_tokens;
    double m_ratePerSecond;
    double m_burst;
    QElapsedTimer m_sinceRefill;

    QTimer m_helloTimer;
    QTimer m_pingTimer;
    QTimer m_closeTimer;
};

} // namespace halvern
