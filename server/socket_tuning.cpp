/*
 * Wraps Linux socket and allocator calls behind small functions; on other systems each does
 * nothing and returns a neutral value (-1, a null address or 0), so callers need no platform
 * checks of their own.
 */
#include "socket_tuning.h"

#ifdef Q_OS_LINUX
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace halvern {

qint64 tcpBytesReceived(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    tcp_info info{};
    socklen_t size = sizeof info;
    // The size check keeps an older kernel's shorter tcp_info, which lacks the received-bytes
    // field, from being read past what it filled in.
    if (descriptor >= 0 && ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
        && size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return qint64(info.tcpi_bytes_received);
#else
    Q_UNUSED(descriptor);
#endif
    return -1;
}

void resetOnClose(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    // l_onoff 1 with l_linger 0 makes close() send a reset.
    const linger immediately{1, 0};
    if (descriptor >= 0)
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
#else
    Q_UNUSED(descriptor);
#endif
}

QHostAddress peerAddressOf(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (descriptor >= 0 && ::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&address), &size) == 0)
        return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
#else
    Q_UNUSED(descriptor);
#endif
    return QHostAddress();
}

qint64 sendNow(qintptr descriptor, const char *data, qint64 size)
{
#ifdef Q_OS_LINUX
    if (descriptor < 0)
        return 0;
    // -1 (an error, would-block included) becomes 0.
    const ssize_t written = ::send(int(descriptor), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    return written > 0 ? qint64(written) : 0;
#else
    Q_UNUSED(descriptor);
    Q_UNUSED(data);
    Q_UNUSED(size);
    return 0;
#endif
}

void releaseFreeMemory()
{
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    // malloc_trim exists only in glibc, hence the second check; 0 asks it to keep no spare padding
    // at the top of the heap.
    malloc_trim(0);
#endif
}

} // namespace halvern
