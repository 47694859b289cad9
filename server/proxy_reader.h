#pragma once

#include "proxy_header.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>

namespace halvern {

// Reads the PROXY header at the start of a balancer's connection, no byte
// beyond it: what follows stays in the socket for TLS or the WebSocket.
// Reports once, the header or why there is none (`Invalid`: malformed,
// closed, or not whole within the timeout; no reason when closed before its
// first byte), then deletes itself; the descriptor stays open.
class ProxyReader : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const proxy_header::Result &)>;

    ProxyReader(qintptr descriptor, std::chrono::milliseconds timeout, Done done, QObject *parent = nullptr);

private:
    void readMore();
    void finish(const proxy_header::Result &result);

    qintptr m_descriptor;
    Done m_done;
    QByteArray m_bytes;
    qsizetype m_wanted = proxy_header::fixedLength;
    QSocketNotifier m_notifier;
    QTimer m_timeout;
};

} // namespace halvern
