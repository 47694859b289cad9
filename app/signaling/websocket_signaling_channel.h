#pragma once

#include "signaling/signaling_channel.h"

#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <memory>

namespace halvern {

// How long a connection may take to open, and how it is kept alive.
struct ConnectionTiming {
    // Connect and opening handshake together.
    std::chrono::milliseconds openTimeout{10000};
    std::chrono::milliseconds pingInterval{15000};
    // This many pings in a row without a sign of life are a loss.
    int unansweredPingLimit = 2;
};

// One WebSocket connection to a URI, opened at construction. A connection
// that does not open in time, or stops answering pings, fails like any other.
class WebSocketSignalingChannel final : public SignalingChannel {
    Q_OBJECT

public:
    // The server caps its largest frame, the chat history, at 16 MiB; more is
    // treated as hostile.
    static constexpr qint64 maxIncomingMessageSize = 17 * 1024 * 1024;

    explicit WebSocketSignalingChannel(const QUrl &uri, ConnectionTiming timing = {}, QObject *parent = nullptr);
    ~WebSocketSignalingChannel() override;

    QFuture<void> ready() const override;
    void add(const QString &text) override;

private:
    void settleReady(const QString &error);
    void ping();
    void fail(const QString &error);

    const ConnectionTiming m_timing;
    QWebSocket m_socket;
    QTimer m_openTimer;
    QTimer m_pingTimer;
    int m_unansweredPings = 0;
    std::unique_ptr<QPromise<void>> m_ready;
    bool m_readySettled = false;
};

} // namespace halvern
