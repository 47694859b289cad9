/*
 * Implements the hand-made WebSocket client. The constructor starts a QTcpSocket and sends the
 * upgrade request once it connects. receive() appends incoming bytes to a buffer, checks the reply
 * for a 101 status line, then cuts complete frames out of the buffer. Each frame goes to the
 * received callback when one is set, otherwise into m_frames, which texts(), waitForText() and
 * signIn() read, so those see nothing while a callback is set. Pings are answered at once or
 * queued until answerPings(), and a close frame makes the client disconnect.
 */
#include "raw_client.h"

#include "common/wait.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace halvern::testing {

RawClient::RawClient(const QUrl &url, const QHostAddress &localAddress)
{
    // Binding before connectToHost makes the connection come from that address.
    if (!localAddress.isNull())
        m_socket.bind(localAddress);
    QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { receive(); });
    // The URL is captured by value because the handler runs after the constructor has returned.
    QObject::connect(&m_socket, &QTcpSocket::connected, [this, url] {
        // The authority brackets an IPv6 host.
        m_socket.write("GET / HTTP/1.1\r\nHost: " + url.authority().toLatin1()
                       + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    });
    // Fires on every change to UnconnectedState, including a connect that never succeeded.
    QObject::connect(&m_socket, &QTcpSocket::stateChanged, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState && closed)
            closed();
    });
    m_socket.connectToHost(url.host(), quint16(url.port()));
}

bool RawClient::waitOpen(int timeoutMs)
{
    // The result is isOpen() whether the wait ended or timed out; a failed connection ends the
    // wait early through isClosed().
    waitUntil([this] { return isOpen() || isClosed(); }, timeoutMs);
    return isOpen();
}

// The first byte is FIN plus the opcode. The second byte is the mask bit plus a 7-bit length, or
// 126 followed by a 16-bit length, or 127 followed by a 64-bit length, all big-endian. For
// example, a 300-byte payload gives 0xFE, 0x01, 0x2C.
void RawClient::sendFrame(int opcode, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    const qsizetype size = payload.size();
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size < 65536) {
        frame.append(char(0x80 | 126));
        frame.append(char(size >> 8)).append(char(size & 0xff));
    } else {
        frame.append(char(0x80 | 127));
        char length[8];
        qToBigEndian(quint64(size), length);
        frame.append(length, 8);
    }
    // Each frame gets a fresh random mask; it follows the length, and payload byte i is XORed with
    // mask byte i % 4.
    const quint32 mask = QRandomGenerator::global()->generate();
    char maskBytes[4];
    qToBigEndian(mask, maskBytes);
    frame.append(maskBytes, 4);
    QByteArray masked = payload;
    for (qsizetype i = 0; i < masked.size(); ++i)
        masked[i] = char(masked[i] ^ maskBytes[i % 4]);
    m_socket.write(frame + masked);
}

// Reads the Linux TCP_INFO state of the socket, which can report closed while Qt still shows the
// socket connected because nothing has been read. It falls back to isClosed() when there is no
// descriptor or the call fails.
bool RawClient::isClosedByKernel() const
{
    tcp_info info{};
    socklen_t size = sizeof info;
    const qintptr descriptor = m_socket.socketDescriptor();
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return isClosed();
    return info.tcpi_state == TCP_CLOSE;
}

QByteArray RawClient::signIn(const QByteArray &hello)
{
    if (!waitOpen())
        return {};
    sendText(hello);
    // Relies on m_frames, so it finds nothing while a received callback is set.
    if (!waitForText(R"("type":"welcome")"))
        return {};
    for (const QByteArray &text : texts()) {
        if (text.contains(R"("type":"welcome")"))
            return text;
    }
    return {};
}

void RawClient::answerPings()
{
    m_answerPings = true;
    // Queued pings are answered with pongs in the order they arrived.
    for (const QByteArray &payload : std::as_const(m_unansweredPings))
        sendFrame(0xA, payload);
    m_unansweredPings.clear();
}

void RawClient::stopReading()
{
    m_reading = false;
    // Limiting Qt's read buffer and shrinking the kernel receive buffer to 4096 bytes make the
    // server's sends back up sooner.
    m_socket.setReadBufferSize(1);
    m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
}

QList<QByteArray> RawClient::texts() const
{
    QList<QByteArray> texts;
    for (const Frame &frame : m_frames) {
        if (frame.opcode == 0x1)
            texts.append(frame.payload);
    }
    return texts;
}

bool RawClient::waitClosed(int timeoutMs)
{
    return waitUntil([this] { return isClosed(); }, timeoutMs);
}

bool RawClient::waitForText(const QByteArray &part, int timeoutMs)
{
    return waitUntil(
        [&] {
            for (const Frame &frame : m_frames) {
                if (frame.opcode == 0x1 && frame.payload.contains(part))
                    return true;
            }
            return false;
        },
        timeoutMs);
}

void RawClient::receive()
{
    // While reading is stopped, the bytes stay in the socket for the kernel to hold.
    if (!m_reading)
        return;
    m_buffer += m_socket.readAll();
    if (!m_open) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Opens only on a 101 status; the header block is dropped either way, and opened fires
        // only on success.
        m_open = m_buffer.startsWith("HTTP/1.1 101");
        m_buffer.remove(0, end + 4);
        if (m_open && opened)
            opened();
    }
    // The server's frames are unmasked and never fragmented.
    while (m_buffer.size() >= 2) {
        // Only the low four bits give the opcode; the FIN bit is not checked.
        const int opcode = m_buffer[0] & 0x0f;
        qsizetype header = 2;
        quint64 size = quint8(m_buffer[1]) & 0x7f;
        if (size == 126) {
            // A partial header leaves the buffer as it is until more bytes arrive.
            if (m_buffer.size() < 4)
                return;
            size = qFromBigEndian<quint16>(m_buffer.constData() + 2);
            header = 4;
        } else if (size == 127) {
            if (m_buffer.size() < 10)
                return;
            size = qFromBigEndian<quint64>(m_buffer.constData() + 2);
            header = 10;
        }
        // With length code 126 and bytes 0x01 0x2C, the size is 300 and the header is 4, so 304
        // bytes must be buffered first.
        if (quint64(m_buffer.size()) < header + size)
            return;
        Frame frame{opcode, m_buffer.mid(header, qsizetype(size))};
        m_buffer.remove(0, header + qsizetype(size));
        // A ping is answered or queued and is still kept as a frame.
        if (frame.opcode == 0x9) {
            if (m_answerPings)
                sendFrame(0xA, frame.payload);
            else
                m_unansweredPings.append(frame.payload);
        }
        // The state check stops a second close frame from disconnecting again; the close frame is
        // kept too.
        if (frame.opcode == 0x8 && m_socket.state() == QAbstractSocket::ConnectedState)
            m_socket.disconnectFromHost();
        keep(std::move(frame));
    }
}

void RawClient::keep(Frame frame)
{
    if (received)
        received(frame);
    else
        m_frames.append(std::move(frame));
}

} // namespace halvern::testing
