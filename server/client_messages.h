#pragma once

#include "signaling/messages.h"

#include <QString>

namespace halvern {

// Reads one frame from a client: one of the nine types a client sends
// (hello, call, accept, reject, hangup, offer, answer, ice, chat_send).
// Raises FormatError with the reason otherwise.
SignalingMessage parseClientMessage(const QString &text);

} // namespace halvern
