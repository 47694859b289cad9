#pragma once

#include <QHostAddress>

namespace halvern {

// Bytes the kernel has received on the TCP connection so far, control
// frames and TLS records included; -1 where the system does not say.
qint64 tcpBytesReceived(qintptr descriptor);
// Makes closing the socket send a reset and free its buffers at once,
// instead of leaving the kernel to drain them towards a peer that reads nothing.
void resetOnClose(qintptr descriptor);
// The address of the peer of a connected socket; null where the system does not say.
QHostAddress peerAddressOf(qintptr descriptor);
// Writes what the kernel takes now of `size` bytes, without waiting and
// without a signal for a closed peer; 0 when it takes nothing or fails (the
// caller's buffered write then meets the error).
qint64 sendNow(qintptr descriptor, const char *data, qint64 size);
// Hands freed memory back to the system (after a large buffer went).
void releaseFreeMemory();

} // namespace halvern
