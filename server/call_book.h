#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace halvern {

// One call between two users: ringing until the callee accepts it.
struct CallRecord {
    QString callId;
    QString caller;
    QString callee;
    bool accepted = false;

    QString peerOf(const QString &id) const { return id == caller ? callee : caller; }
    friend bool operator==(const CallRecord &, const CallRecord &) = default;
};

// Who calls whom: each user takes part in at most one call. Every change is
// one step, so that two nodes of a cluster changing it at once cannot both
// win. A shared book raises BrokerError when it cannot be reached.
class CallBook {
public:
    virtual ~CallBook() = default;

    virtual std::optional<CallRecord> callOf(const QString &id) = 0;
    // Records `call`, ringing, unless a party already takes part in a call:
    // then the refusal's code ("already_in_call" for the caller,
    // "target_busy" for the callee).
    virtual std::optional<QString> ring(const CallRecord &call) = 0;
    // The call `callId` in which `callee` is rung, now accepted; none when it
    // is not ringing for `callee`.
    virtual std::optional<CallRecord> accept(const QString &callee, const QString &callId) = 0;
    // Likewise, and the call is gone.
    virtual std::optional<CallRecord> reject(const QString &callee, const QString &callId) = 0;
    // Ends the call `id` takes part in (only if it is `callId`, when given).
    virtual std::optional<CallRecord> end(const QString &id, const QString &callId = QString()) = 0;
    // Writes `call` again, as it is, unless a party already takes part in a
    // call (the book lost its data; each party's node restores it).
    virtual void restore(const CallRecord &call) = 0;
};

// The book of one server alone, in memory.
class LocalCallBook : public CallBook {
public:
    std::optional<CallRecord> callOf(const QString &id) override;
    std::optional<QString> ring(const CallRecord &call) override;
    std::optional<CallRecord> accept(const QString &callee, const QString &callId) override;
    std::optional<CallRecord> reject(const QString &callee, const QString &callId) override;
    std::optional<CallRecord> end(const QString &id, const QString &callId = QString()) override;
    void restore(const CallRecord &call) override;

private:
    // The call `callId` ringing for `callee`, or none.
    std::optional<CallRecord> ringing(const QString &callee, const QString &callId);
    void remove(const CallRecord &call);

    QHash<QString, CallRecord> m_callOf; // by participant
};

} // namespace halvern
