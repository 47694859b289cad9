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
    // After a ping, this long without any frame or pong is a loss...
    std::chrono::milliseconds answerTimeout{20000};
    // ...and this long puts the link in doubt meanwhile.
    std::chrono::milliseconds doubtAfter{5000};
};

// One WebSocket connection to a URI, opened at construction. A connection
// that does not open in time, or stops answering pings, fails like any other.
// While a ping waits for its answer past `doubtAfter`, the link is reported
// in doubt; any frame or pong clears it.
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
    void setReadingPaused(bool paused) override;

private:
    void settleReady(const QString &error);
    void ping();
    void alive();
    void fail(const QString &error);

    const ConnectionTiming m_timing;
    QWebSocket m_socket;
    QTimer m_openTimer;
    QTimer m_pingTimer;
    QTimer m_answerTimer;
    QTimer m_doubtTimer;
    bool m_doubtful = false;
    bool m_readingPaused = false;
    std::unique_ptr<QPromise<void>> m_ready;
    bool m_readySettled = false;
};

} // namespace halvern
