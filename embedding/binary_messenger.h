#pragma once

#include "standard_method_codec.h"

#include <functional>
#include <string>

namespace halvern {

// Answers one message. The empty message means "not implemented".
using BinaryReply = std::function<void(BinaryMessage reply)>;
// Receives one message on a channel and answers it through `reply`, now or later.
using BinaryMessageHandler = std::function<void(const BinaryMessage &message, BinaryReply reply)>;

// Named channels between the host program and the application library in one
// process. No Qt types, so that every host can offer one.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // Delivers `message` to the channel's handler after the caller has
    // returned; `onReply` runs once, on the messenger's thread, with the answer.
    // A channel without handler answers with the empty message.
    virtual void send(const std::string &channel, BinaryMessage message, BinaryReply onReply) = 0;
    // Installs `handler` for `channel`; an empty handler removes it, after
    // which undelivered messages on that channel are answered as not implemented.
    virtual void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) = 0;
};

} // namespace halvern
