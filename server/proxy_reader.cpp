/*
 * Reads a PROXY header from a raw descriptor without taking any of the client's bytes. A notifier
 * triggers each read, parse decides how many more bytes are needed, and a single-shot timer bounds
 * the wait. finish reports once and schedules the reader's deletion.
 */
#include "proxy_reader.h"

#include <cerrno>

#include <sys/socket.h>

namespace halvern {

ProxyReader::ProxyReader(qintptr descriptor, std::chrono::milliseconds timeout, Done done, QObject *parent)
    : QObject(parent),
      m_descriptor(descriptor),
      m_done(std::move(done)),
      m_notifier(descriptor, QSocketNotifier::Read)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &ProxyReader::readMore);
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this,
            [this] { finish(proxy_header::Invalid{QStringLiteral("the PROXY header took too long")}); });
    m_timeout.start(timeout);
}

void ProxyReader::readMore()
{
    // Exactly the bytes the header still lacks: its length is known from its fixed part.
    const qsizetype have = m_bytes.size();
    // Reading only up to m_wanted, which starts at 16, takes no byte past the header. The buffer
    // is grown first and then trimmed back to what actually arrived.
    m_bytes.resize(m_wanted);
    const ssize_t got = ::recv(int(m_descriptor), m_bytes.data() + have, size_t(m_wanted - have), MSG_DONTWAIT);
    // A wakeup with no data, or an interrupted call, changes nothing, and the notifier fires again
    // when data arrives.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        m_bytes.resize(have);
        return;
    }
    if (got <= 0) {
        // A return of zero means the peer closed; a close before any byte gives an empty reason.
        finish(proxy_header::Invalid{have == 0 ? QString() : QStringLiteral("closed within the PROXY header")});
        return;
    }
    m_bytes.resize(have + got);
    const proxy_header::Result result = proxy_header::parse(m_bytes);
    if (const auto *incomplete = std::get_if<proxy_header::Incomplete>(&result))
        m_wanted = incomplete->total;
    else
        finish(result);
}

void ProxyReader::finish(const proxy_header::Result &result)
{
    m_notifier.setEnabled(false);
    m_timeout.stop();
    // Clearing m_done before the call means any later finish reports nothing.
    if (const Done done = std::exchange(m_done, {}))
        done(result);
    deleteLater();
}

} // namespace halvern
