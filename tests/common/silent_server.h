#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <memory>

namespace halvern::testing {

// A server on 127.0.0.1 that hangs the way a broken network or server does:
// it accepts TCP connections and then either never answers the WebSocket
// opening handshake or completes it and ignores everything after, pings
// included (it only counts them).
class SilentServer : public QObject {
    Q_OBJECT

public:
    enum class Mode { neverOpens, opensThenSilent };
    Q_ENUM(Mode)

    explicit SilentServer(Mode mode);

    QUrl url() const;
    qsizetype connections() const { return m_connections.size(); }
    // Pings received on connection `index`.
    int pings(qsizetype index) const;

private:
    struct Connection;
    void read(Connection &connection);

    Mode m_mode;
    QTcpServer m_server;
    QList<std::shared_ptr<Connection>> m_connections;
};

} // namespace halvern::testing
