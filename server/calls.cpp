#include "calls.h"

#include "core/log.h"
#include "identities.h"

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");

} // namespace

const Calls::ActiveCall *Calls::callOf(const QString &id) const
{
    const auto it = m_callIdOf.constFind(id);
    if (it == m_callIdOf.cend())
        return nullptr;
    const auto call = m_calls.constFind(*it);
    return call == m_calls.cend() ? nullptr : &*call;
}

const Calls::ActiveCall *Calls::ringing(const QString &callee, const QString &callId) const
{
    const ActiveCall *call = callOf(callee);
    if (!call || call->callId != callId || call->callee != callee || call->accepted)
        return nullptr;
    return call;
}

void Calls::call(const QString &from, const Call &message)
{
    const QString &to = message.toId;
    if (to == from) {
        m_online.sendError(from, QStringLiteral("self_call"), QStringLiteral("You cannot call yourself."));
        return;
    }
    if (callOf(from)) {
        m_online.sendError(from, QStringLiteral("already_in_call"), QStringLiteral("You are already in a call."));
        return;
    }
    // Calls stay among the users of one node.
    if (!m_online.session(to)) {
        m_online.sendError(from, QStringLiteral("unknown_target"), QStringLiteral("That user is not online."));
        return;
    }
    if (callOf(to)) {
        m_online.sendError(from, QStringLiteral("target_busy"), QStringLiteral("That user is in another call."));
        return;
    }
    const ActiveCall call{randomHex(16), from, to, false};
    m_calls.insert(call.callId, call);
    m_callIdOf.insert(from, call.callId);
    m_callIdOf.insert(to, call.callId);
    log(QStringLiteral("call ringing from=") + from + QStringLiteral(" to=") + to + QStringLiteral(" call_id=")
            + call.callId,
        channel);
    m_online.send(to, Incoming{from, call.callId});
}

void Calls::accept(const QString &from, const Accept &message)
{
    const ActiveCall *found = ringing(from, message.callId);
    if (!found) {
        m_online.sendError(from, QStringLiteral("stale_call"), QStringLiteral("That call is no longer ringing."));
        return;
    }
    ActiveCall &call = m_calls[found->callId];
    call.accepted = true;
    log(QStringLiteral("call accepted call_id=") + call.callId, channel);
    m_online.send(call.caller, Accepted{call.callee});
    m_online.setBusy(call.caller, true);
    m_online.setBusy(call.callee, true);
}

void Calls::reject(const QString &from, const Reject &message)
{
    const ActiveCall *found = ringing(from, message.callId);
    if (!found) {
        m_online.sendError(from, QStringLiteral("stale_call"), QStringLiteral("That call is no longer ringing."));
        return;
    }
    const ActiveCall call = *found;
    log(QStringLiteral("call rejected call_id=") + call.callId, channel);
    m_online.send(call.caller, Rejected{call.callee});
    end(call);
}

void Calls::hangup(const QString &from)
{
    const ActiveCall *found = callOf(from);
    if (!found)
        return;
    const ActiveCall call = *found;
    log(QStringLiteral("call hung up by=") + from + QStringLiteral(" call_id=") + call.callId, channel);
    m_online.send(call.peerOf(from), Hangup{});
    end(call);
}

void Calls::relay(const QString &from, const QString &type, const QString &frame)
{
    const ActiveCall *call = callOf(from);
    if (!call || !call->accepted) {
        // Late candidates after a hang-up are normal; the sender is not told.
        log(QStringLiteral("dropped ") + type + QStringLiteral(" outside an accepted call, from=") + from, channel);
        return;
    }
    if (Session *peer = m_online.session(call->peerOf(from)))
        peer->sendText(frame);
}

void Calls::leave(const QString &id)
{
    const ActiveCall *found = callOf(id);
    if (!found)
        return;
    const ActiveCall call = *found;
    log(QStringLiteral("call ended, peer gone call_id=") + call.callId, channel);
    m_online.send(call.peerOf(id), PeerGone{id});
    end(call, id);
}

void Calls::end(const ActiveCall &call, const QString &leaving)
{
    m_calls.remove(call.callId);
    m_callIdOf.remove(call.caller);
    m_callIdOf.remove(call.callee);
    if (!call.accepted)
        return;
    for (const QString &id : {call.caller, call.callee}) {
        if (id != leaving)
            m_online.setBusy(id, false);
    }
}

} // namespace halvern
