#pragma once

#include "call_book.h"

namespace halvern {

class RedisBroker;

// The call book of a cluster in Redis: `call:{id}` holds "call-id caller
// callee accepted" for both parties, changed by scripts, each one step.
class RedisCallBook : public CallBook {
public:
    explicit RedisCallBook(RedisBroker &broker) : m_broker(broker) {}

    std::optional<CallRecord> callOf(const QString &id) override;
    std::optional<QString> ring(const CallRecord &call) override;
    std::optional<CallRecord> accept(const QString &callee, const QString &callId) override;
    std::optional<CallRecord> reject(const QString &callee, const QString &callId) override;
    std::optional<CallRecord> end(const QString &id, const QString &callId = QString()) override;
    void restore(const CallRecord &call) override;

private:
    std::optional<CallRecord> answer(const QString &callee, const QString &callId, const QByteArray &how);

    RedisBroker &m_broker;
};

} // namespace halvern
