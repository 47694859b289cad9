#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halvern::bench {

// One client's WebSocket over a non-blocking loopback TCP socket, driven by
// the honest fleet's epoll loop: the opening handshake, masked frames out,
// whole messages in, pings answered. A thousand of these cost the bench a
// fraction of what a thousand QWebSockets in a poll() loop do, so the figures
// measure the server.
class PlainWebSocket {
public:
    enum class State { Closed, Connecting, Handshaking, Open, Closing };

    PlainWebSocket() = default;
    ~PlainWebSocket() { shut(); }
    PlainWebSocket(const PlainWebSocket &) = delete;
    PlainWebSocket &operator=(const PlainWebSocket &) = delete;

    // Starts connecting from loopback address `source` (host order) to
    // 127.0.0.1:`port` and registers with `epoll` (edge-triggered) under
    // `tag`; false when no socket could be made.
    bool open(std::uint32_t source, std::uint16_t port, int epoll, std::uint64_t tag);
    // A text message in one masked frame; ignored unless open.
    void sendText(std::string_view text);
    // Starts the closing handshake; the socket ends when the server answers.
    void close();
    // Ends the connection at once.
    void shut();

    // Handles what epoll reported. `opened` once the handshake is done;
    // `message` for every complete text message. False when the connection
    // has ended (it is then Closed).
    bool handle(std::uint32_t events, const std::function<void()> &opened,
                const std::function<void(std::string_view)> &message);

    State state() const { return m_state; }

private:
    void queueFrame(int opcode, std::string_view payload);
    bool flush();
    bool readAll(const std::function<void()> &opened, const std::function<void(std::string_view)> &message);
    // Takes the complete frames at the front of the input; false on a protocol fault.
    bool takeFrames(const std::function<void(std::string_view)> &message);

    int m_fd = -1;
    State m_state = State::Closed;
    std::uint16_t m_port = 0;
    std::string m_in;
    std::string m_out;
    // A message split over continuation frames.
    std::string m_fragments;
};

} // namespace halvern::bench
