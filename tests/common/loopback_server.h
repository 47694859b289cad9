#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

namespace halvern::testing {

// A WebSocket server on 127.0.0.1 with an ephemeral port that records what
// each connection sends and lets a test answer by hand.
class LoopbackServer : public QObject {
    Q_OBJECT

public:
    LoopbackServer();
    ~LoopbackServer() override;

    QUrl url() const;
    quint16 port() const { return m_server.serverPort(); }
    // Every connection accepted so far, oldest first; closed ones stay listed.
    const QList<QWebSocket *> &connections() const { return m_connections; }
    QWebSocket *latest() const { return m_connections.isEmpty() ? nullptr : m_connections.last(); }
    // Text frames received on connection `index`.
    QStringList received(qsizetype index) const { return m_received.value(index); }
    // Waits for `count` connections, then for `frames` text frames on the last one.
    bool waitForFrames(qsizetype connections, qsizetype frames, int timeoutMs = 10000) const;
    void stopListening() { m_server.close(); }

private:
    QWebSocketServer m_server;
    QList<QWebSocket *> m_connections;
    QList<QStringList> m_received;
};

} // namespace halvern::testing
