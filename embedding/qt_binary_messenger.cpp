#include "qt_binary_messenger.h"

#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <memory>

namespace halvern {

namespace {
// The reply handed to a handler: answers once, on the messenger's thread,
// whichever thread calls it. A handler that drops it unanswered answers "not
// implemented", so the sender never waits forever.
class PendingReply {
public:
    PendingReply(QtBinaryMessenger *messenger, BinaryReply onReply)
        : m_messenger(messenger),
          m_onReply(std::move(onReply))
    {
    }
    ~PendingReply() { answer({}); }
    PendingReply(const PendingReply &) = delete;
    PendingReply &operator=(const PendingReply &) = delete;

    void answer(BinaryMessage reply)
    {
        if (m_answered.exchange(true))
            return;
        QPointer<QtBinaryMessenger> messenger = m_messenger;
        if (!messenger)
            return;
        QMetaObject::invokeMethod(
            messenger,
            [onReply = std::move(m_onReply), reply = std::move(reply)]() mutable { onReply(std::move(reply)); },
            Qt::QueuedConnection);
    }

private:
    QPointer<QtBinaryMessenger> m_messenger;
    BinaryReply m_onReply;
    std::atomic<bool> m_answered = false;
};
} // namespace

QtBinaryMessenger::QtBinaryMessenger(QObject *parent) : QObject(parent)
{
}

void QtBinaryMessenger::send(const std::string &channel, BinaryMessage message, BinaryReply onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            deliver(channel, message, std::move(onReply));
        },
        Qt::QueuedConnection);
}

void QtBinaryMessenger::setMessageHandler(const std::string &channel, BinaryMessageHandler handler)
{
    if (handler)
        m_handlers[channel] = std::move(handler);
    else
        m_handlers.erase(channel);
}

void QtBinaryMessenger::deliver(const std::string &channel, const BinaryMessage &message, BinaryReply onReply)
{
    auto pending = std::make_shared<PendingReply>(this, std::move(onReply));
    const auto found = m_handlers.find(channel);
    if (found == m_handlers.end())
        return; // `pending` answers "not implemented" as it goes
    // A copy, so that a handler may replace itself while it runs.
    BinaryMessageHandler handler = found->second;
    handler(message, [pending](BinaryMessage reply) { pending->answer(std::move(reply)); });
}

} // namespace halvern
