#pragma once

#include "online_users.h"
#include "signaling/messages.h"

#include <QHash>
#include <QString>

namespace halvern {

// One-to-one calls: ringing, accepted, ended. A user takes part in at most one
// call at a time; set-up messages are relayed only within an accepted call.
class Calls {
public:
    explicit Calls(OnlineUsers &online) : m_online(online) {}

    void call(const QString &from, const Call &message);
    void accept(const QString &from, const Accept &message);
    void reject(const QString &from, const Reject &message);
    void hangup(const QString &from);
    // `offer`, `answer` and `ice`, as the frame's text, to the peer unchanged.
    void relay(const QString &from, const QString &type, const QString &frame);
    // The user's connection ended: the peer learns of it and the call ends.
    void leave(const QString &id);

private:
    struct ActiveCall {
        QString callId;
        QString caller;
        QString callee;
        bool accepted = false;
        QString peerOf(const QString &id) const { return id == caller ? callee : caller; }
    };

    const ActiveCall *callOf(const QString &id) const;
    // The ringing call `callId` in which `callee` is rung, or null.
    const ActiveCall *ringing(const QString &callee, const QString &callId) const;
    // Clears the busy flags, but not that of a user who is leaving anyway.
    void end(const ActiveCall &call, const QString &leaving = QString());

    OnlineUsers &m_online;
    QHash<QString, ActiveCall> m_calls; // by call id
    QHash<QString, QString> m_callIdOf; // participant to call id
};

} // namespace halvern
