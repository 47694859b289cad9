#pragma once

#include "signaling/signaling_channel.h"

#include <QPromise>
#include <QUrl>
#include <QWebSocket>

#include <memory>

namespace halvern {

// One WebSocket connection to a URI, opened at construction.
class WebSocketSignalingChannel final : public SignalingChannel {
    Q_OBJECT

public:
    // A full chat history fits well within this; more is treated as hostile.
    static constexpr qint64 maxIncomingMessageSize = 64 * 1024 * 1024;

    explicit WebSocketSignalingChannel(const QUrl &uri, QObject *parent = nullptr);
    ~WebSocketSignalingChannel() override;

    QFuture<void> ready() const override;
    void add(const QString &text) override;

private:
    void settleReady(const QString &error);

    QWebSocket m_socket;
    std::unique_ptr<QPromise<void>> m_ready;
    bool m_readySettled = false;
};

} // namespace halvern
