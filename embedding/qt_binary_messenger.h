#pragma once

#include "binary_messenger.h"

#include <QObject>

#include <map>

namespace halvern {

// The messenger of the Qt embedding: messages and replies are queued events
// of the thread that owns it (the GUI thread).
class QtBinaryMessenger : public QObject, public BinaryMessenger {
    Q_OBJECT

public:
    explicit QtBinaryMessenger(QObject *parent = nullptr);

    void send(const std::string &channel, BinaryMessage message, BinaryReply onReply) override;
    void setMessageHandler(const std::string &channel, BinaryMessageHandler handler) override;

private:
    void deliver(const std::string &channel, const BinaryMessage &message, BinaryReply onReply);

    std::map<std::string, BinaryMessageHandler> m_handlers;
};

} // namespace halvern
