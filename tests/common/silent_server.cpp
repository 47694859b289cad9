/*
 * Plays a WebSocket server that completes the opening handshake, or in neverOpens mode never
 * answers it, and then never replies to anything. It only counts the ping frames each client
 * sends. Each accepted socket gets a Connection record holding its unparsed bytes. The record is
 * kept alive by m_connections, which keeps the raw pointer captured in the readyRead handler
 * valid.
 */
#include "common/silent_server.h"

#include <QCryptographicHash>
#include <QTcpSocket>

namespace halvern::testing {

struct SilentServer::Connection {
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    bool open = false;
    int pings = 0;
};

SilentServer::SilentServer(Mode mode) : m_mode(mode)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            m_connections.append(connection);
            connect(socket, &QTcpSocket::readyRead, this, [this, c = connection.get()] { read(*c); });
        }
    });
    m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl SilentServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_server.serverPort()));
}

int SilentServer::pings(qsizetype index) const
{
    // An index with no connection yields a null pointer from value, and so 0 pings.
    return m_connections.value(index) ? m_connections[index]->pings : 0;
}

void SilentServer::read(Connection &c)
{
    c.buffer += c.socket->readAll();
    // Bytes are still read and buffered, but no handshake reply is sent, so the client never sees
    // the socket open.
    if (m_mode == Mode::neverOpens)
        return;
    if (!c.open) {
        const qsizetype end = c.buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray request = c.buffer.left(end);
        c.buffer.remove(0, end + 4);
        const QByteArray marker = "Sec-WebSocket-Key: ";
        const qsizetype at = request.indexOf(marker);
        const QByteArray key = request.mid(at + marker.size()).split('\r').first();
        // The accept value is the base64 SHA-1 of the client key joined with the fixed GUID of RFC
        // 6455.
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        c.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: "
                        + accept + "\r\n\r\n");
        c.open = true;
    }
    // Client frames are masked: opcode, length (7, 16 or 64 bits), 4-byte mask, payload.
    while (c.buffer.size() >= 2) {
        const auto byte = [&](qsizetype i) { return quint64(quint8(c.buffer[i])); };
        quint64 length = byte(1) & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            header = 4;
            // If the 16-bit length has not arrived, length 0 still makes total exceed the buffer,
            // so the loop waits for more bytes.
            length = c.buffer.size() >= 4 ? byte(2) << 8 | byte(3) : 0;
        } else if (length == 127) {
            header = 10;
            length = 0;
            for (qsizetype i = 2; i < 10 && c.buffer.size() >= 10; ++i)
                length = length << 8 | byte(i);
        }
        // Masked client frames carry 4 mask bytes after the header; for example an empty ping,
        // 0x89 0x80 plus the mask, gives length 0, header 2 and total 6. A frame that is not yet
        // fully buffered waits for the next readyRead.
        const qsizetype total = header + 4 + qsizetype(length);
        if (c.buffer.size() < total)
            return;
        // Opcode 9 is ping; no pong is sent, so a client waiting for one sees silence.
        if ((byte(0) & 0x0F) == 0x9)
            ++c.pings;
        c.buffer.remove(0, total);
    }
}

} // namespace halvern::testing
