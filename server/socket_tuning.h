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
// Hands freed memory back to the system (after a large buffer went).
void releaseFreeMemory();

} // namespace halvern
