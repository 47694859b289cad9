#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace halvern::testing {

// A WebSocket client written by hand over TCP, for what QWebSocket will not
// do: stop reading, leave pings unanswered, send frames that break the
// protocol, connect from another loopback address.
class RawClient {
public:
    struct Frame {
        int opcode = 0;
        QByteArray payload;
    };

    // Starts connecting (from `localAddress` when given); the opening
    // handshake follows by itself.
    explicit RawClient(const QUrl &url, const QHostAddress &localAddress = QHostAddress());
    bool isOpen() const { return m_open && m_socket.state() == QAbstractSocket::ConnectedState; }
    // Waits until the handshake is done or the connection failed; isOpen() then.
    bool waitOpen(int timeoutMs = 5000);
    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // True once the kernel holds the connection closed (after a reset, say),
    // whether or not this client has read anything since.
    bool isClosedByKernel() const;

    // For callers that do not wait: the handshake is done, a frame came in,
    // the connection ended (or never opened).
    std::function<void()> opened;
    std::function<void(const Frame &)> received;
    std::function<void()> closed;

    // One masked frame with its FIN bit set.
    void sendFrame(int opcode, const QByteArray &payload);
    void sendText(const QByteArray &utf8) { sendFrame(0x1, utf8); }
    void sendBytes(const QByteArray &bytes) { m_socket.write(bytes); }
    // Waits until open, sends `hello` (a new identity unless given one) and
    // waits for the `welcome` frame; its text, or empty.
    QByteArray signIn(const QByteArray &hello = R"({"type":"hello","id":null,"secret":null})");

    // Takes nothing more from the connection, so the server's frames pile up
    // in its buffers and its pings go unanswered.
    void stopReading();

    // Frames received so far.
    const QList<Frame> &frames() const { return m_frames; }
    QList<QByteArray> texts() const;
    // Pings are left unanswered until this is set; then the ones left so far
    // are answered too.
    void answerPings();

    bool waitClosed(int timeoutMs = 5000);
    bool waitForText(const QByteArray &part, int timeoutMs = 5000);

private:
    void receive();
    void keep(Frame frame);

    QTcpSocket m_socket;
    bool m_open = false;
    bool m_reading = true;
    bool m_answerPings = false;
    QList<QByteArray> m_unansweredPings;
    QByteArray m_buffer;
    QList<Frame> m_frames;
};

} // namespace halvern::testing
