/*
 * Implements a small client side of the WebSocket protocol over a non-blocking TCP socket, driven
 * by an epoll set the caller owns. open() starts the connect and registers the socket under a tag;
 * handle() is then called for each event, moving the state from Connecting through Handshaking to
 * Open. readAll drains the socket, checks the upgrade answer and passes bytes to takeFrames, which
 * decodes frames and hands text messages to the caller. Every failure goes through shut(), leaving
 * the object Closed and empty, ready to be opened again.
 */
#include "plain_websocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::bench {

namespace {

constexpr int opText = 0x1;
constexpr int opContinuation = 0x0;
constexpr int opClose = 0x8;
constexpr int opPing = 0x9;
constexpr int opPong = 0xA;

// Only the status line of the answer is checked later, not its accept header.
std::string upgradeRequest(std::uint16_t port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
           + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

} // namespace

// source is an IPv4 address in host order bound as the local address. On any failure the socket is
// shut and false returned; on success the connect is normally still in progress (EINPROGRESS) and
// finishes in handle().
bool PlainWebSocket::open(std::uint32_t source, std::uint16_t port, int epoll, std::uint64_t tag)
{
    shut();
    m_port = port;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        shut();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        shut();
        return false;
    }
    epoll_event event{};
    // Edge-triggered: readiness is reported once, so flush and readAll keep going until the socket
    // reports EAGAIN.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, m_fd, &event) != 0) {
        shut();
        return false;
    }
    m_state = State::Connecting;
    return true;
}

void PlainWebSocket::shut()
{
    if (m_fd >= 0)
        ::close(m_fd); // leaves the epoll set with it
    m_fd = -1;
    m_state = State::Closed;
    m_in.clear();
    m_out.clear();
    m_fragments.clear();
}

void PlainWebSocket::queueFrame(int opcode, std::string_view payload)
{
    // Masked with a zero key: the server cannot tell, and the payload needs
    // no pass over it.
    m_out.push_back(char(0x80 | opcode));
    // The frame always has FIN set; the length takes 7 bits, 16 or 64 in network order, with the
    // mask bit set. A 300-byte payload gives 0xFE, 0x01, 0x2C.
    const std::size_t size = payload.size();
    if (size < 126) {
        m_out.push_back(char(0x80 | size));
    } else if (size < 65536) {
        m_out.push_back(char(0x80 | 126));
        m_out.push_back(char(size >> 8));
        m_out.push_back(char(size & 0xff));
    } else {
        m_out.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            m_out.push_back(char((std::uint64_t(size) >> shift) & 0xff));
    }
    m_out.append(4, '\0');
    m_out.append(payload);
}

void PlainWebSocket::sendText(std::string_view text)
{
    if (m_state != State::Open)
        return;
    queueFrame(opText, text);
    flush();
}

void PlainWebSocket::close()
{
    if (m_state != State::Open) {
        shut();
        return;
    }
    queueFrame(opClose, std::string_view("\x03\xe8", 2));
    // Closing keeps the socket until the server's close frame arrives and takeFrames shuts it;
    // sendText drops text meanwhile.
    m_state = State::Closing;
    flush();
}

bool PlainWebSocket::flush()
{
    while (!m_out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal. A partial
        // write erases what went and loops; EAGAIN returns true with the rest kept in m_out.
        const ssize_t written = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        m_out.erase(0, std::size_t(written));
    }
    return true;
}

bool PlainWebSocket::handle(std::uint32_t events, const std::function<void()> &opened,
                            const std::function<void(std::string_view)> &message)
{
    // The first writable or error event of a connect reports its outcome through SO_ERROR; on
    // success the upgrade request becomes the only pending output.
    if (m_state == State::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            shut();
            return false;
        }
        m_state = State::Handshaking;
        m_out = upgradeRequest(m_port);
    }
    if (!flush()) {
        shut();
        return false;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !readAll(opened, message)) {
        shut();
        return false;
    }
    return m_state != State::Closed;
}

bool PlainWebSocket::readAll(const std::function<void()> &opened, const std::function<void(std::string_view)> &message)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return false;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        m_in.append(buffer, std::size_t(got));
        if (m_state == State::Handshaking) {
            const std::size_t end = m_in.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            if (m_in.compare(0, 12, "HTTP/1.1 101") != 0)
                return false;
            // Bytes after the headers may already be frames, so they go to takeFrames in the same
            // pass, after opened() has run once.
            m_in.erase(0, end + 4);
            m_state = State::Open;
            opened();
        }
        if (!takeFrames(message))
            return false;
        if (m_state == State::Closed)
            return false;
    }
}

bool PlainWebSocket::takeFrames(const std::function<void(std::string_view)> &message)
{
    std::size_t at = 0;
    // Frames are taken from offset at, and only consumed bytes are erased at the end, so a partial
    // frame stays in m_in for the next read.
    while (m_in.size() - at >= 2) {
        const auto *head = reinterpret_cast<const unsigned char *>(m_in.data() + at);
        const bool fin = head[0] & 0x80;
        const int opcode = head[0] & 0x0f;
        const bool masked = head[1] & 0x80;
        std::uint64_t size = head[1] & 0x7f;
        // The header is 2 bytes, 4 with a 16-bit length, 10 with a 64-bit one, and 4 more with a
        // mask; for example 0x7E then 0x01 0x00 means a 4-byte header and a 256-byte payload.
        std::size_t headerSize = 2;
        if (size == 126) {
            headerSize = 4;
        } else if (size == 127) {
            headerSize = 10;
        }
        if (masked)
            headerSize += 4;
        if (m_in.size() - at < headerSize)
            break;
        if (size == 126) {
            size = (std::uint64_t(head[2]) << 8) | head[3];
        } else if (size == 127) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | head[2 + i];
        }
        if (m_in.size() - at - headerSize < size)
            break;
        std::string_view payload(m_in.data() + at + headerSize, std::size_t(size));
        at += headerSize + std::size_t(size);
        // The server never masks; nothing to undo.
        if (masked)
            return false;
        switch (opcode) {
        case opPing:
            queueFrame(opPong, payload);
            flush();
            break;
        case opPong:
            break;
        case opClose:
            // The close is echoed with its first two payload bytes only when this side did not
            // start the close; shut() then empties m_in, so the function returns before the erase.
            if (m_state == State::Open)
                queueFrame(opClose, payload.substr(0, 2));
            flush();
            shut();
            return true;
        case opText:
        case opContinuation:
            // Fragments and continuations are joined in m_fragments and delivered on the final
            // one; an unfragmented frame is passed as a view into m_in without copying.
            if (!fin || !m_fragments.empty() || opcode == opContinuation) {
                m_fragments.append(payload);
                if (fin) {
                    message(m_fragments);
                    m_fragments.clear();
                }
            } else {
                message(payload);
            }
            // The callback may have shut this socket, clearing m_in, so parsing stops at once.
            if (m_state == State::Closed)
                return true;
            break;
        default:
            return false;
        }
    }
    m_in.erase(0, at);
    return true;
}

} // namespace halvern::bench
