#pragma once

#include "server_settings.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <deque>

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

// One client connection on its I/O thread: size limit, rate limit,
// send-buffer cap, keep-alive pings and proofs of arrival. Frames that pass
// the rate limit are handed on as text; it knows nothing of the protocol
// beyond `error`. It reports under its key, which is all the logic thread
// knows of it.
class Connection : public QObject {
    Q_OBJECT

public:
    // Takes ownership of `socket`; `transport` is the connection it runs on.
    Connection(quint64 key, QWebSocket *socket, QTcpSocket *transport, const ServerSettings &settings,
               QObject *parent = nullptr);
    ~Connection() override;

    // A whole frame made by textFrameOf(), to be written as it is by the next
    // flush(): a broadcast is encoded and framed once, not once per
    // recipient, and the frames of one turn go out in one write. True when
    // it is the first since the last flush.
    bool queueFrame(const QByteArray &frame);
    // Writes the queued frames.
    void flush();
    // Pings now. When the answer comes, everything written before has reached
    // the peer: `proven` carries `deliveries`. Without an answer in time the
    // connection is dropped and they are never proven.
    void probe(const Deliveries &deliveries);
    // Starts the closing handshake; frames arriving meanwhile are ignored.
    void close(const QString &reason);

signals:
    void textFrame(quint64 key, const QString &text);
    void proven(quint64 key, const halvern::Deliveries &deliveries);
    void closed(quint64 key);
    // Over the rate limit: frames are ignored from now on, and the logic
    // thread closes the connection once what it answered went out.
    void closeWanted(quint64 key, const QString &reason);
    // A line for the server's log, which the logic thread writes.
    void logged(const QString &line);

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
    void sendError(const QString &code, const QString &detail);
    void receiveText(const QString &text);
    void receiveBinary(const QByteArray &data);
    void receivePong(const QByteArray &payload);
    void keepAlive();
    void ping(Deliveries deliveries);
    void armProbeDeadline();
    // Cuts the connection off with a reset, after the current event. Also
    // during a closing handshake, which a peer that reads nothing never
    // finishes.
    void drop(const QString &why);
    void stopTimers();
    // Drops the connection unless a pong is read before the next turn.
    void dropUnlessAnswered(const QString &why);

    quint64 m_key;
    QWebSocket *m_socket;
    QPointer<QTcpSocket> m_transport;
    QString m_peer;
    // A plain TCP transport, written straight to the socket while Qt holds
    // nothing for it: no write notifier to arm and disarm on every turn.
    bool m_plain = false;
    QByteArray m_queued;
    bool m_closing = false;
    bool m_refusing = false;
    bool m_dropping = false;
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

    QTimer m_pingTimer;
    QTimer m_probeTimer;
    QTimer m_closeTimer;
};

// One unmasked, final text frame holding `utf8`, as a server sends it.
QByteArray textFrameOf(const QByteArray &utf8);

} // namespace halvern
