/*
 * Carries out one-to-one calls for the users signed in on this node: each step is checked and
 * recorded in the call book first, then the frame goes to the peer here, through the cluster, or,
 * when the peer is nowhere, the call ends as if the peer had left. With a cluster, m_callsHere
 * mirrors the book's calls of local users so that restore can write them back after the broker
 * lost its data; note and forget keep that mirror in step with the book. Both parties are marked
 * busy when a call is accepted and unmarked when an accepted call ends.
 */
#include "calls.h"

#include "broker.h"
#include "cluster.h"
#include "core/json.h"
#include "core/log.h"
#include "identities.h"

namespace halvern {

namespace {

const QString channel = QStringLiteral("server");

QString textOf(const SignalingMessage &message)
{
    return QString::fromStdString(dumpJsonUtf8(toJson(message)));
}

} // namespace

void Calls::call(const QString &from, const Call &message)
{
    const QString &to = message.toId;
    // Cheap local checks come first; the book's own check in ring still decides.
    if (to == from) {
        m_online.sendError(from, QStringLiteral("self_call"), QStringLiteral("You cannot call yourself."));
        return;
    }
    if (m_book.callOf(from)) {
        m_online.sendError(from, QStringLiteral("already_in_call"), QStringLiteral("You are already in a call."));
        return;
    }
    if (!m_online.isOnline(to)) {
        m_online.sendError(from, QStringLiteral("unknown_target"), QStringLiteral("That user is not online."));
        return;
    }
    const CallRecord call{randomHex(16), from, to, false};
    // The book decides: another node may have rung either of them meanwhile.
    if (const std::optional<QString> refusal = m_book.ring(call)) {
        if (*refusal == QLatin1String("target_busy"))
            m_online.sendError(from, *refusal, QStringLiteral("That user is in another call."));
        else
            m_online.sendError(from, *refusal, QStringLiteral("You are already in a call."));
        return;
    }
    log(QStringLiteral("call ringing from=") + from + QStringLiteral(" to=") + to + QStringLiteral(" call_id=")
            + call.callId,
        channel);
    // Noted before delivering: deliver may end the call through missed, whose forget must then
    // find and drop this record rather than leave it kept.
    note(call);
    deliver(to, call.callId, Incoming{from, call.callId});
}

void Calls::accept(const QString &from, const Accept &message)
{
    // The book checks that `from` is the callee of a call that still rings.
    const std::optional<CallRecord> call = m_book.accept(from, message.callId);
    if (!call) {
        m_online.sendError(from, QStringLiteral("stale_call"), QStringLiteral("That call is no longer ringing."));
        return;
    }
    log(QStringLiteral("call accepted call_id=") + call->callId, channel);
    note(*call);
    deliver(call->caller, call->callId, Accepted{call->callee});
    setBusy(call->caller, true);
    setBusy(call->callee, true);
}

void Calls::reject(const QString &from, const Reject &message)
{
    const std::optional<CallRecord> call = m_book.reject(from, message.callId);
    if (!call) {
        m_online.sendError(from, QStringLiteral("stale_call"), QStringLiteral("That call is no longer ringing."));
        return;
    }
    log(QStringLiteral("call rejected call_id=") + call->callId, channel);
    forget(*call);
    deliver(call->caller, call->callId, Rejected{call->callee});
}

void Calls::hangup(const QString &from)
{
    // Ending without a call id ends whatever call `from` is in; a hang-up with no call does
    // nothing.
    const std::optional<CallRecord> call = m_book.end(from);
    if (!call)
        return;
    log(QStringLiteral("call hung up by=") + from + QStringLiteral(" call_id=") + call->callId, channel);
    forget(*call);
    deliver(call->peerOf(from), call->callId, Hangup{});
    // No user is leaving here, so both busy flags are cleared, if the call was accepted.
    end(*call);
}

void Calls::relay(const QString &from, const QString &type, const QString &frame)
{
    const std::optional<CallRecord> call = m_book.callOf(from);
    if (!call || !call->accepted) {
        // Late candidates after a hang-up are normal; the sender is not told.
        log(QStringLiteral("dropped ") + type + QStringLiteral(" outside an accepted call, from=") + from, channel);
        return;
    }
    deliver(call->peerOf(from), call->callId, frame);
}

void Calls::leave(const QString &id)
{
    // A broker failure here is logged and dropped: the caller has no one to answer.
    try {
        if (const std::optional<CallRecord> call = m_book.end(id))
            peerGone(*call, id);
    } catch (const BrokerError &error) {
        log(QStringLiteral("broker failure (call end): ") + QString::fromStdString(error.what()), channel);
    }
}

void Calls::missed(const QString &id, const QString &callId)
{
    try {
        // The call id keeps a user who has since moved into another call from having that one
        // ended.
        if (const std::optional<CallRecord> call = m_book.end(id, callId))
            peerGone(*call, id);
    } catch (const BrokerError &error) {
        log(QStringLiteral("broker failure (call end): ") + QString::fromStdString(error.what()), channel);
    }
}

void Calls::arrived(const QString &to, const QString &text)
{
    if (Session *session = m_online.session(to))
        session->sendText(text);
    // The other node changed the call: what the book holds now is what to restore.
    try {
        if (const std::optional<CallRecord> call = m_book.callOf(to))
            note(*call);
        else
            m_callsHere.remove(to);
    } catch (const BrokerError &error) {
        log(QStringLiteral("broker failure (call): ") + QString::fromStdString(error.what()), channel);
    }
}

void Calls::restore()
{
    // A broker failure stops the pass; the entries not yet written stay kept for the next restore.
    for (auto it = m_callsHere.begin(); it != m_callsHere.end();) {
        // A session that ended without this node ending its call (its claim
        // was taken elsewhere) has nothing to restore.
        if (!m_online.session(it.key())) {
            it = m_callsHere.erase(it);
            continue;
        }
        try {
            m_book.restore(*it);
        } catch (const BrokerError &error) {
            log(QStringLiteral("broker failure (call restore): ") + QString::fromStdString(error.what()), channel);
            return;
        }
        ++it;
    }
}

void Calls::note(const CallRecord &call)
{
    // Without a cluster the mirror stays empty.
    if (!m_cluster)
        return;
    // A party signed in on another node is that node's to restore.
    for (const QString &id : {call.caller, call.callee}) {
        if (m_online.session(id))
            m_callsHere.insert(id, call);
    }
}

void Calls::forget(const CallRecord &call)
{
    m_callsHere.remove(call.caller);
    m_callsHere.remove(call.callee);
}

void Calls::peerGone(const CallRecord &call, const QString &leaving)
{
    log(QStringLiteral("call ended, peer gone call_id=") + call.callId, channel);
    forget(call);
    deliver(call.peerOf(leaving), call.callId, PeerGone{leaving});
    end(call, leaving);
}

void Calls::deliver(const QString &to, const QString &callId, const SignalingMessage &message)
{
    deliver(to, callId, textOf(message));
}

void Calls::deliver(const QString &to, const QString &callId, const QString &text)
{
    if (Session *session = m_online.session(to)) {
        session->sendText(text);
        return;
    }
    // A forward that fails, or no cluster at all, means `to` is gone: missed ends the call with
    // `to` as the one who left.
    if (!m_cluster || !m_cluster->forward(to, callId, text))
        missed(to, callId);
}

void Calls::end(const CallRecord &call, const QString &leaving)
{
    // Only accepted calls set busy flags, so a call that was still ringing has none to clear.
    if (!call.accepted)
        return;
    for (const QString &id : {call.caller, call.callee}) {
        if (id != leaving)
            setBusy(id, false);
    }
}

void Calls::setBusy(const QString &id, bool busy)
{
    m_online.setBusy(id, busy);
    if (m_cluster)
        m_cluster->busy(id, busy);
}

} // namespace halvern
