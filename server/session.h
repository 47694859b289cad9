#pragma once

#include "server_settings.h"
#include "signaling/messages.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <optional>

namespace halvern {

// What a ping can prove arrived: queued direct messages and queued delivery
// receipts, by their places in their queues.
struct Deliveries {
    QList<qint64> messages;
    QList<qint64> receipts;
    bool isEmpty() const { return messages.isEmpty() && receipts.isEmpty(); }
    Deliveries &operator+=(const Deliveries &other)
    {
        messages += other.messages;
        receipts += other.receipts;
        return *this;
    }
};

// One client connection: size limit, rate limit, send-buffer cap, keep-alive
// pings, proofs of arrival and the sign-in deadline. Frames that pass the rate
// limit are handed on as text; the session itself knows nothing of the
// protocol beyond `error`.
class Session : public QObject {
    Q_OBJECT

public:
    // Takes ownership of `socket`; `transport` is the connection it runs on.
    Session(QWebSocket *socket, QTcpSocket *transport, const ServerSettings &settings, QObject *parent = nullptr);
    ~Session() override;

    // The signed-in identifier; none before `welcome` and after being replaced.
    const std::optional<QString> &id() const { return m_id; }
    void setSignedIn(const QString &id);
    void clearId() { m_id.reset(); }
    // Between a `hello` and its `welcome`, while a new identity is stored.
    void setSigningIn() { m_signingIn = true; }
    bool isSigningIn() const { return m_signingIn; }
    bool isClosing() const { return m_closing; }

    void send(const SignalingMessage &message);
    void sendText(const QString &text);
    // A whole frame made by frameOf(), written as it is: a broadcast is
    // encoded and framed once, not once per recipient.
    void sendFrame(const QByteArray &frame);
    // One unmasked, final text frame holding `utf8`, as a server sends it.
    static QByteArray frameOf(const QByteArray &utf8);
    void sendError(const QString &code, const QString &detail);
    // Pings now. When the answer comes, everything written before has reached
    // the peer: `proven` carries `deliveries`. Without an answer in time the
    // connection is dropped and they are never proven.
    void probe(const Deliveries &deliveries);
    // Starts the closing handshake; frames arriving meanwhile are ignored.
    void close(const QString &reason);

    // For log lines: the peer's address and port.
    const QString &peer() const { return m_peer; }
    QHostAddress address() const { return m_socket->peerAddress(); }

signals:
    void textFrame(halvern::Session *session, const QString &text);
    void proven(halvern::Session *session, const halvern::Deliveries &deliveries);
    void closed(halvern::Session *session);
    // The closing handshake is about to start: the last chance to send.
    void closing(halvern::Session *session);

private:
    struct Probe {
        quint64 sequence;
        Deliveries deliveries;
        QDeadlineTimer deadline;
    };

    // False for a frame of `bytes` (UTF-16 units for text) to be ignored:
    // while closing, or over the rate limit.
    bool admit(qsizetype bytes);
    // After the connection's input was read: every byte received counts,
    // control frames too, and Qt's own pongs count against the send buffer.
    void afterRead();
    void checkSendBuffer();
    void receiveText(const QString &text);
    void receiveBinary(const QByteArray &data);
    void receivePong(const QByteArray &payload);
    void keepAlive();
    void ping(Deliveries deliveries);
    void armProbeDeadline();
    // Cuts the connection off with a reset, after the current event:
    // callers may be walking the list of sessions. Also during a closing
    // handshake, which a peer that reads nothing never finishes.
    void drop(const QString &why);
    void stopTimers();
    // Drops the connection unless a pong is read before the next turn.
    void dropUnlessAnswered(const QString &why);

    QWebSocket *m_socket;
    QPointer<QTcpSocket> m_transport;
    QString m_peer;
    std::optional<QString> m_id;
    bool m_closing = false;
    bool m_dropping = false;
    bool m_signingIn = false;
    int m_unansweredPings = 0;
    quint64 m_pongs = 0;
    qint64 m_maxSendBuffer;

    double m_tokens;
    double m_ratePerSecond;
    double m_burst;
    QElapsedTimer m_sinceRefill;
    // The present stretch over the rate limit: when it began, the weight of
    // the frames dropped.
    QElapsedTimer m_limitedSince;
    double m_dropped = 0;

    // Bytes received by the connection: a bucket of `receiveBytesPerSecond`
    // holding four of the largest frames.
    double m_byteTokens;
    double m_bytesPerSecond;
    double m_byteBurst;
    QElapsedTimer m_sinceByteRefill;
    qint64 m_bytesSeen = 0;

    // Our pings carry their sequence and this, so a pong the peer made up
    // answers nothing.
    QByteArray m_pingNonce;
    quint64 m_nextPing = 1;
    std::deque<Probe> m_probes;
    std::chrono::milliseconds m_deliveryTimeout;

    QTimer m_helloTimer;
    QTimer m_pingTimer;
    QTimer m_probeTimer;
    QTimer m_closeTimer;
};

} // namespace halvern
