/*
 * Runs a local WebSocket server that gives each accepted socket an index into two parallel lists:
 * the sockets and the text frames received on each.
 */
#include "common/loopback_server.h"

#include "common/wait.h"

namespace halvern::testing {

LoopbackServer::LoopbackServer() : m_server(QStringLiteral("halvern-test"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal can announce several.
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            const qsizetype index = m_connections.size();
            m_connections.append(socket);
            m_received.append(QStringList());
            // The index is captured at accept time, so frames always go to that socket's list.
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, index](const QString &text) { m_received[index].append(text); });
        }
    });
    // Port 0 lets the system pick a free port, which url() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
}

LoopbackServer::~LoopbackServer()
{
    for (QWebSocket *socket : m_connections) {
        socket->abort();
        delete socket;
    }
}

QUrl LoopbackServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port()));
}

bool LoopbackServer::waitForFrames(qsizetype connections, qsizetype frames, int timeoutMs) const
{
    // Only the last of the expected connections is checked for frames.
    return waitUntil(
        [&] { return m_connections.size() >= connections && m_received[connections - 1].size() >= frames; }, timeoutMs);
}

} // namespace halvern::testing
